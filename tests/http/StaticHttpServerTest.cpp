/*
 * Tests the static file server from the client's side: the fixture builds temporary folders and a
 * server on a free port, and the tests send raw requests and compare status, headers and body.
 * Waiting means running an event loop, through waitFor, the HTTP client or a local loop, which
 * also lets a server in the same thread accept and answer. Files may be added and limits or mounts
 * changed after the start, and the tests rely on this taking effect for the requests that follow.
 * A few tests at the end of the range need no fixture and build their own server or listener.
 */
#include "http/StaticHttpServer.h"

#include "http/HttpConnection.h"
#include "http/platform/LoopbackPeer.h"

#include "EventLoopWait.h"
#include "HttpTestClient.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QEventLoop>
#include <QTimer>

#include <filesystem>
#include <sys/stat.h>

namespace {

using kavo::http::StaticHttpServer;
using kavo::test::HttpReply;
using kavo::test::httpExchange;
using kavo::test::httpRequest;
namespace fs = std::filesystem;

// A failed assertion returns from this helper only: the test is marked as failed, but the caller
// carries on. The content is flushed when the file object is destroyed on return, so it is on disk
// before a request asks for it.
void writeFile(const fs::path& path, const QByteArray& content) {
    fs::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Spells out the whole head, so comparing it with the raw reply also catches a header that is
// added, missing or out of order.
QByteArray expectedHead(int code, const char* reason, const QByteArray& type, qint64 length) {
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\nConnection: close\r\nCache-Control: no-cache\r\n"
        + "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

// A program folder with pages, a mic-test folder mounted at "/mictest/", and a folder beside
// them whose file must never be served.
class StaticHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The three folders are siblings, so "../outside/secret.txt" leads from the root and from
        // the mount to a file that exists. A refusal therefore cannot be explained by the file
        // being absent.
        root = dir.path() / "program";
        mictest = dir.path() / "mictest";
        outside = dir.path() / "outside";
        writeFile(root / "ui/loading.html", "<html>loading</html>");
        writeFile(root / "assets/app.js", "console.log(1)");
        writeFile(root / "ui/dir.v1/README", "plain");
        writeFile(root / "ui/my page.html", "spaced");
        writeFile(mictest / "cap1/take.wav", "RIFFdata");
        writeFile(outside / "secret.txt", "secret");
        // These links have harmless paths inside the served folders; only resolving them shows
        // that they lead outside.
        fs::create_symlink(outside / "secret.txt", root / "leak.txt");
        fs::create_symlink(outside / "secret.txt", mictest / "cap1/leak.wav");
        server = std::make_unique<StaticHttpServer>(QString::fromStdString(root.string()));
        server->addMount("mictest", QString::fromStdString(mictest.string()));
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        ASSERT_TRUE(server->start(0));
    }

    // The root starts without an index page, so an unmatched path gives 404 until a test calls
    // this.
    void addIndex() { writeFile(root / "index.html", "<html>index</html>"); }
    HttpReply get(const QByteArray& target) { return httpRequest(server->port(), "GET", target); }

    // Declared before the server and so destroyed after it: the server is gone before the folder
    // it serves from.
    kavo::test::TempDir dir;
    fs::path root, mictest, outside;
    std::unique_ptr<StaticHttpServer> server;
};

TEST_F(StaticHttpServerTest, ServesAFileWithTheFixedHeadersInOrder) {
    const HttpReply reply = get("/ui/loading.html");
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.raw, expectedHead(200, "OK", "text/html; charset=utf-8", 20) + "<html>loading</html>");
}

TEST_F(StaticHttpServerTest, HeadSendsTheHeaderAloneAndCloses) {
    const HttpReply reply = httpRequest(server->port(), "HEAD", "/ui/loading.html");
    EXPECT_TRUE(reply.closed);
    // The length stays 20, the size of the page a GET would bring, although no body follows. In
    // the 404 below, 9 is the length of "not found".
    EXPECT_EQ(reply.raw, expectedHead(200, "OK", "text/html; charset=utf-8", 20));
    const HttpReply missing = httpRequest(server->port(), "HEAD", "/mictest/cap1/none.wav");
    EXPECT_EQ(missing.raw, expectedHead(404, "Not Found", "text/plain; charset=utf-8", 9));
}

TEST_F(StaticHttpServerTest, ErrorStatusesCarryTheirPlainTextBodies) {
    struct Case {
        const char* request;
        int status;
        const char* reason;
        QByteArray body;
    };
    // The second row has no HTTP version and still gets as far as the file lookup. "get" is
    // refused because methods are case-sensitive. The last row has neither a request line nor a
    // Host header and gives 400, not 403, so the request line is judged first.
    const Case cases[] = {
        {"GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "Not Found", "not found"},  // no index.html
        {"GET /\r\nHost: localhost\r\n\r\n", 404, "Not Found", "not found"},
        {"POST /ui/loading.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "Method Not Allowed", "method not allowed"},
        {"get /ui/loading.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "Method Not Allowed", "method not allowed"},
        {"GET\r\nHost: 127.0.0.1\r\n\r\n", 400, "Bad Request", "bad request"},
        {"\r\n\r\n", 400, "Bad Request", "bad request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const HttpReply reply = httpExchange(server->port(), {c.request});
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.raw, expectedHead(c.status, c.reason, "text/plain; charset=utf-8", c.body.size()) + c.body);
    }
}

TEST_F(StaticHttpServerTest, ContentTypeFollowsTheFileSuffix) {
    // The suffix is what follows the last dot of the file name, whatever its case: "a.HTML" counts
    // as html, "archive.tar.gz" as gz. In "dir.v1/README" the dot belongs to the folder, so the
    // file has no suffix. Unlisted suffixes, "htm" among them, get the generic binary type.
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.html", "text/html; charset=utf-8"},       {"a.HTML", "text/html; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"},   {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},         {"a.json", "application/json; charset=utf-8"},
        {"a.map", "application/json; charset=utf-8"}, {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},                       {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},                     {"a.webp", "image/webp"},
        {"a.woff", "font/woff"},                      {"a.woff2", "font/woff2"},
        {"a.ttf", "font/ttf"},                        {"a.otf", "font/otf"},
        {"a.wav", "audio/wav"},                       {"a.htm", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"}, {"dir.v1/README", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(root / "ui/types" / c.name, "x");
        const HttpReply reply = get(QByteArray("/ui/types/") + c.name);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
    }
}

TEST_F(StaticHttpServerTest, MissingFilesFallBackToIndexExceptUnderAssetsAndMounts) {
    addIndex();
    // The fallback answers 200 with the index page itself, not a redirect. "/assets/app.js" is
    // refused although SetUp wrote that file. In the last row the query and fragment are cut off
    // and "%20" is decoded before the file is looked up.
    const struct {
        const char* target;
        int status;
        QByteArray body;
    } cases[] = {
        {"/", 200, "<html>index</html>"},
        {"/devices/x/page", 200, "<html>index</html>"},
        {"/assets/app.js", 404, "not found"},  // no page folder, and "/assets/" never falls back
        {"/assets/missing.js", 404, "not found"},
        {"/mictest/cap1/missing.wav", 404, "not found"},
        {"/ui/my%20page.html?x=1#frag", 200, "spaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(StaticHttpServerTest, MountServesItsFolder) {
    const HttpReply reply = get("/mictest/cap1/take.wav");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "audio/wav");
    EXPECT_EQ(reply.body, "RIFFdata");
    EXPECT_EQ(server->resolveMountedPath("/mictest/cap1/take.wav"),
              QString::fromStdString((mictest / "cap1/take.wav").string()));
    // After the "/mictest/" prefix the rest is "/etc/passwd", an absolute path that must not take
    // the place of the mount's folder. An empty result means the path is refused or belongs to no
    // mount.
    EXPECT_EQ(server->resolveMountedPath("/mictest//etc/passwd"), QString());
    EXPECT_EQ(server->resolveMountedPath("/mictest/../secret"), QString());
    EXPECT_EQ(server->resolveMountedPath("/other/file"), QString());
}

// Whatever the form, a path that leads out of the root or a mount never yields that file.
TEST_F(StaticHttpServerTest, PathsLeadingOutOfTheFoldersAreRefused) {
    // The path starts with a slash, which mid(1) drops so that each row can supply its own form of
    // it. For "/tmp/x" the row with "/%2F" sends "/%2Ftmp/x", which decodes to "//tmp/x".
    const QByteArray outsideAbs = QByteArray::fromStdString((outside / "secret.txt").string());
    const QByteArray targets[] = {
        "/../outside/secret.txt",
        "/ui/../../outside/secret.txt",
        "/%2E%2E/outside/secret.txt",
        "/%2F" + outsideAbs.mid(1),
        "//" + outsideAbs.mid(1),
        "/mictest//" + outsideAbs.mid(1),
        "/mictest/%2E%2E/outside/secret.txt",
        "/C:/outside/secret.txt",
        "/leak.txt",
        "/mictest/cap1/leak.wav",
    };
    // The order matters: once written, index.html stays for the rest of the test, so the pass
    // without it has to come first.
    for (bool withIndex : {false, true}) {
        if (withIndex) addIndex();
        for (const QByteArray& target : targets) {
            SCOPED_TRACE((withIndex ? "index " : "") + target.toStdString());
            const HttpReply reply = get(target);
            EXPECT_TRUE(reply.closed);
            EXPECT_FALSE(reply.body.contains("secret"));
            // Both outcomes count as a refusal, since with an index page a path under the root may
            // fall back to it while one under the mount stays 404.
            EXPECT_TRUE(reply.status == 404 || reply.body == "<html>index</html>") << reply.status;
        }
    }
}

// The program folder holds logs, the manifest and libraries beside the pages: only the root's
// index.html, the UI folder and the plug-ins' page folders are served, whatever the path's form.
TEST_F(StaticHttpServerTest, OnlyThePageFoldersOfTheProgramFolderAreServed) {
    // Each file that must stay hidden contains the word "secret" and no served page does, so a
    // single check on the body reveals a leak.
    writeFile(root / "Manifest.json", "{\"secret\": 1}");
    writeFile(root / "log/agent/20261227.log", "secret log");
    writeFile(root / "KavoAgent", "secret program");
    writeFile(root / "plugins/devices/talumam1/manifest.json", "{\"secret\": 2}");
    writeFile(root / "plugins/devices/talumam1/talumam1.so", "secret library");
    writeFile(root / "plugins/devices/talumam1/ui/index.html", "<html>device</html>");
    writeFile(root / "plugins/devices/talumam1/ui/device.js", "device()");
    writeFile(root / "ui/kavo-page.js", "page()");
    // Both links stay inside the program folder, so checking the resolved path against the root
    // would let them through. It has to lie in one of the page folders.
    fs::create_symlink(root / "log/agent/20261227.log", root / "ui/log.txt");
    fs::create_symlink(root / "plugins/devices/talumam1", root / "ui/plugin");
    // Dots alone are no reason to refuse: four steps up from "talumam1/ui" reach the root, and
    // "ui/kavo-page.js" below it is served. The path is judged by where it ends, so
    // "ui/../talumam1.so" fails. "/plugins/devices/ui/x" has no plug-in name before "ui", and
    // "/ui" names a folder, not a file.
    const struct {
        const char* target;
        const char* body;  // nullptr: refused
    } cases[] = {
        {"/ui/kavo-page.js", "page()"},
        {"/plugins/devices/talumam1/ui/index.html", "<html>device</html>"},
        {"/plugins/devices/talumam1/ui/../../../../ui/kavo-page.js", "page()"},  // what the plug-in pages reference
        {"/Manifest.json", nullptr},
        {"/log/agent/20261227.log", nullptr},
        {"/KavoAgent", nullptr},
        {"/plugins/devices/talumam1/manifest.json", nullptr},
        {"/plugins/devices/talumam1/talumam1.so", nullptr},
        {"/plugins/devices/talumam1/ui/../talumam1.so", nullptr},
        {"/plugins/devices/ui/x", nullptr},
        {"/ui/log.txt", nullptr},            // a link out of the page folder
        {"/ui/plugin/talumam1.so", nullptr},
        {"/ui/../Manifest.json", nullptr},
        {"/ui", nullptr},
    };
    for (bool withIndex : {false, true}) {
        if (withIndex) addIndex();
        for (const auto& c : cases) {
            SCOPED_TRACE((withIndex ? "index " : "") + std::string(c.target));
            const HttpReply reply = get(c.target);
            EXPECT_FALSE(reply.body.contains("secret"));
            if (c.body) {
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.body, c.body);
            } else if (withIndex) {
                // None of the refused paths is under "/assets/" or a mount, so here the fallback
                // is certain and can be checked exactly.
                EXPECT_EQ(reply.body, "<html>index</html>");
            } else {
                EXPECT_EQ(reply.status, 404);
            }
        }
    }
}

// The user's recordings go only to a page of this agent: the per-start token, as the cookie the
// pages set or as a query item.
TEST_F(StaticHttpServerTest, TokenMountNeedsThePerStartToken) {
    // Mounting the same prefix again puts a token on the folder that SetUp mounted openly.
    server->addMount("mictest", QString::fromStdString(mictest.string()), "0f1e2d3c-token");
    // Name and value must match as a whole: a wrong last letter, extra text after the token and a
    // longer cookie name all fail. The cookie value is percent-decoded first, so "%2D" stands for
    // the hyphen.
    const struct {
        QByteArray target;
        QByteArray cookie;
        int status;
    } cases[] = {
        {"/mictest/cap1/take.wav", "", 403},
        {"/mictest/cap1/take.wav", "kavoToken=0f1e2d3c-token", 200},
        {"/mictest/cap1/take.wav", "theme=dark; kavoToken=0f1e2d3c-token", 200},
        {"/mictest/cap1/take.wav", "kavoToken=0f1e2d3c%2Dtoken", 200},
        {"/mictest/cap1/take.wav?token=0f1e2d3c-token", "", 200},
        {"/mictest/cap1/take.wav", "kavoToken=0f1e2d3c-tokem", 403},
        {"/mictest/cap1/take.wav", "kavoToken=0f1e2d3c-token-and-more", 403},
        {"/mictest/cap1/take.wav", "xkavoToken=0f1e2d3c-token", 403},
        {"/mictest/cap1/take.wav?token=wrong", "", 403},
        {"/mictest/cap1/none.wav", "", 403},  // nothing is told without the token, not even absence
        {"/mictest/cap1/none.wav?token=0f1e2d3c-token", "", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.toStdString() + " cookie " + c.cookie.toStdString());
        const QByteArray cookieLine = c.cookie.isEmpty() ? QByteArray() : "Cookie: " + c.cookie + "\r\n";
        const HttpReply reply =
            httpExchange(server->port(), {"GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieLine + "\r\n"});
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "RIFFdata");
        }
    }
    EXPECT_EQ(get("/ui/loading.html").status, 200);  // pages need no token
}

// Connected, with the server's event loop running meanwhile, so the server has taken it.
std::unique_ptr<QTcpSocket> connectedSocket(quint16 port) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    // ASSERT_TRUE needs a function returning void, so a failure here is recorded and the socket is
    // returned all the same.
    EXPECT_TRUE(kavo::test::waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    // The condition never holds, so this simply runs the event loop for 5 ms.
    kavo::test::waitFor([] { return false; }, 5);  // lets the server accept it
    return socket;
}

// Connections that never send a request are capped for each local user and in all; at a cap the
// newest is served and the oldest idle one is closed, so idle connections never refuse a request.
TEST_F(StaticHttpServerTest, AtACapTheOldestIdleConnectionMakesRoomForTheNewest) {
    // Both rows leave three places, set once by the limit for each user and once by the total. The
    // three idle connections fill them, and the request is the fourth. The 60000 ms head deadline
    // lies far beyond the test, so a close can only come from a cap.
    const struct {
        int perPeer;
        int total;
    } cases[] = {{3, 10}, {10, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.perPeer) + "/" + std::to_string(c.total));
        StaticHttpServer capped(QString::fromStdString(root.string()));
        capped.setLimits({c.perPeer, c.total, 60000});
        ASSERT_TRUE(capped.start(0));
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 3; ++i) idle.push_back(connectedSocket(capped.port()));
        bool oldestClosed = false;
        // Connected before the request is sent, because the close may already arrive while
        // httpRequest runs its own loops.
        QObject::connect(idle.front().get(), &QTcpSocket::disconnected, [&] { oldestClosed = true; });
        EXPECT_EQ(httpRequest(capped.port(), "GET", "/ui/loading.html").status, 200);
        EXPECT_TRUE(kavo::test::waitFor([&] { return oldestClosed; }));
        // One new connection costs one idle connection, no more: the two younger ones stay open.
        for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(idle[i]->state(), QAbstractSocket::ConnectedState);
    }
}

// The page loads its files while 64 connections of the same user sit idle with the default caps.
TEST_F(StaticHttpServerTest, SixtyFourIdleConnectionsDoNotKeepThePageFromItsFiles) {
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // The vector keeps all 64 sockets open until the test ends, while the requests below compete
    // with them for places.
    for (int i = 0; i < 64; ++i) idle.push_back(connectedSocket(server->port()));
    for (const QByteArray target : {"/ui/loading.html", "/ui/my%20page.html", "/ui/dir.v1/README"}) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_EQ(get(target).status, 200);
    }
}

// A connection being answered keeps its place: when every place of the user is sending a file,
// a new connection is closed at once, and is served again once a place is free.
TEST_F(StaticHttpServerTest, ConnectionsBeingAnsweredKeepTheirPlaces) {
    // Far more than the socket buffers hold, so a client that does not read stays being answered.
    writeFile(root / "ui/big.bin", QByteArray(48 * 1024 * 1024, 'b'));
    // Two places for this user, with the total far out of reach, so the limit for each user
    // decides.
    server->setLimits({2, 128, 60000});
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(connectedSocket(server->port()));
        // Without this bound Qt would go on reading into memory whenever the event loop runs, the
        // answer would finish and the place would become free.
        slow.back()->setReadBufferSize(64 * 1024);
        slow.back()->write("GET /ui/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The first bytes prove that the connection is being answered and no longer counts as
        // idle, which must hold before the next one is opened.
        ASSERT_TRUE(kavo::test::waitFor([&] { return slow.back()->bytesAvailable() > 0; }));
    }
    QTcpSocket refused;
    bool refusedClosed = false;
    QObject::connect(&refused, &QTcpSocket::disconnected, [&] { refusedClosed = true; });
    refused.connectToHost(QHostAddress::LocalHost, server->port());
    EXPECT_TRUE(kavo::test::waitFor([&] { return refusedClosed; }));
    // The surplus connection is closed without a reply, not even an error status.
    EXPECT_TRUE(refused.readAll().isEmpty());
    for (const auto& socket : slow) EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);

    slow.front()->abort();
    // The server learns of the abort only when its event loop runs. A request made too early is
    // closed unanswered and has status 0, hence the repeated attempts.
    EXPECT_TRUE(kavo::test::waitFor([&] { return get("/ui/loading.html").status == 200; }));
}

// A request head has a fixed time to arrive: bytes that trickle in do not keep the connection.
TEST_F(StaticHttpServerTest, TricklingHeadIsDroppedAtItsDeadline) {
    // The third limit is the time for the whole head, here 300 ms.
    server->setLimits({32, 128, 300});
    QTcpSocket socket;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    // No blank line ends this head, so it never becomes a request and only the deadline can end
    // the connection. At one byte every 20 ms about 15 bytes go out in 300 ms; a deadline renewed
    // by each byte would never pass.
    const QByteArray head = "GET /ui/loading.html HTTP/1.1\r\nX-Slow: " + QByteArray(400, 'a');
    // Far longer than the deadline in all: one byte every 20 ms for 8 s.
    for (qsizetype i = 0; i < head.size() && !closed; ++i) {
        socket.write(head.mid(i, 1));
        socket.flush();
        // Sets the pace of the bytes and returns early once the server has closed.
        kavo::test::waitFor([&] { return closed; }, 20);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(socket.readAll().isEmpty());
}

TEST_F(StaticHttpServerTest, OnlyLoopbackHostNamesAreAnswered) {
    const struct {
        QByteArray hostLine;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: 127.0.0.1:8080\r\n", 200},
        {"host: LOCALHOST:1\r\n", 200},
        {"Host: [::1]:9\r\n", 200},
        {"Host: evil.example\r\n", 403},
        {"Host: evil.example:80\r\n", 403},
        {"Host: 127.0.0.1.evil.example\r\n", 403},
        {"Host: 127.0.0.1:80x\r\n", 403},
        {"", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostLine.toStdString());
        // Each host line brings its own line end, so the empty one leaves the header out
        // altogether.
        const HttpReply reply = httpExchange(server->port(), {"GET /ui/loading.html HTTP/1.1\r\n" + c.hostLine + "\r\n"});
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "forbidden");
        }
    }
}

TEST_F(StaticHttpServerTest, HeadSplitOverSegmentsIsAnsweredOnceComplete) {
    // The cuts fall inside the path, inside a header name and before the final blank line, and the
    // client pauses after each piece so that the server meets the unfinished head.
    const HttpReply reply = httpExchange(server->port(), {"GET /ui/load", "ing.html HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n", "\r\n"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<html>loading</html>");
}

TEST_F(StaticHttpServerTest, OverlongHeadIsRefusedWithoutWaitingForItsEnd) {
    // The value alone fills the limit, so the head is over it, and the blank line never comes. The
    // server has to refuse by size, not wait for the end.
    const QByteArray filler = "X-Filler: " + QByteArray(kavo::http::HttpConnection::kMaxHeadBytes, 'a') + "\r\n";
    const HttpReply reply = httpExchange(server->port(), {"GET / HTTP/1.1\r\n", filler});
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status, 400);
}

TEST_F(StaticHttpServerTest, UnreadableFileIsForbidden) {
    // Permission bits do not stop root, so the file would be served and the test would fail for no
    // fault of the server.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    writeFile(root / "ui/locked.html", "x");
    // The file exists but cannot be opened, which must give 403 and not the 404 of a missing file.
    // It can still be deleted afterwards, as that depends on the folder's permissions.
    chmod((root / "ui/locked.html").c_str(), 0);
    EXPECT_EQ(get("/ui/locked.html").status, 403);
}

TEST(LoopbackPeer, NamesTheUserOwningTheClientEnd) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(kavo::test::waitFor([&] { return listener.hasPendingConnections(); }));
    // The listener is the parent of this socket. Being declared later, the pointer deletes the
    // socket first, which takes it off the parent's list and avoids a second delete.
    const std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
    // The function is given the server's end and names the owner of the other one. This process
    // holds both, so its own user id is expected.
    EXPECT_EQ(kavo::http::loopbackPeerKey(*accepted), QString("uid:%1").arg(getuid()));
}

TEST(StaticHttpServerStart, FailsWithoutRootOrPort) {
    kavo::test::TempDir dir;
    StaticHttpServer missingRoot(QString::fromStdString((dir.path() / "none").string()));
    EXPECT_FALSE(missingRoot.start(0));
    // A failed start leaves the port at 0.
    EXPECT_EQ(missingRoot.port(), 0);

    StaticHttpServer first(QString::fromStdString(dir.str()));
    ASSERT_TRUE(first.start(0));
    EXPECT_EQ(first.baseUrl().toString(), QString("http://127.0.0.1:%1/").arg(first.port()));
    StaticHttpServer second(QString::fromStdString(dir.str()));
    // The first server still listens on that port, so the second cannot bind it.
    EXPECT_FALSE(second.start(first.port()));
}

// A large file goes out whole to a reader, and a client that stops reading does not hold the
// event loop: a second request is answered while the first one is stalled.
TEST_F(StaticHttpServerTest, LargeFilesStreamWithoutBlockingOtherClients) {
    QByteArray big(8 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes, which fits no power-of-two buffer size, so a chunk that
    // is lost, repeated or out of order changes the content.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char(i * 31 % 251);
    writeFile(mictest / "cap1/big.wav", big);

    QTcpSocket stalled;
    // Qt then holds one unread byte at most, the system's socket buffers fill up and the server's
    // sending stalls.
    stalled.setReadBufferSize(1);
    stalled.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(stalled.waitForConnected(5000));
    stalled.write("GET /mictest/cap1/big.wav HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    stalled.flush();
    QEventLoop pause;
    // Gives the server 100 ms to take up the first request and run into the full buffers before
    // the second one is sent.
    QTimer::singleShot(100, &pause, &QEventLoop::quit);
    pause.exec();

    const HttpReply small = get("/ui/loading.html");
    EXPECT_EQ(small.status, 200);

    // Asks for the same file while the stalled client is still partway through it, so each answer
    // needs its own reading position.
    const HttpReply full = get("/mictest/cap1/big.wav");
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.header("Content-Length"), QByteArray::number(big.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 8 MiB.
    EXPECT_TRUE(full.body == big);
}

}  // namespace
