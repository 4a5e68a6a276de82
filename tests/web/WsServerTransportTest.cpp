#include "web/WsServerTransport.h"

#include "common/JsonDepth.h"

#include "DeepJson.h"
#include "LogCapture.h"
#include "WsTestSupport.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDir>
#include <QTcpServer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kavo::test::LogCapture;
using kavo::test::spin;
using kavo::test::waitFor;
using kavo::test::WsTestClient;
using kavo::web::WsServerTransport;

const QString kToken = "3f2b8c1e-5d4a-4e7b-9c6d-0a1b2c3d4e5f";

// TCP_NODELAY of every accepted socket of this process on the given local port, read from the
// kernel: the server side's sockets are the connected ones whose own port is the server's.
QList<int> acceptedSocketsNoDelay(quint16 localPort) {
    QList<int> found;
    for (const QString& name : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        const int fd = name.toInt();
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != localPort) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;  // the listener
        int on = -1;
        socklen_t onLen = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLen) == 0) found << on;
    }
    return found;
}

// Raw TCP clients that connect and say nothing (or what they are told); closed with the object.
class SilentClients {
public:
    ~SilentClients() {
        for (int fd : fds_) ::close(fd);
    }
    // Starts a connection without waiting for it; false when no descriptor is left.
    bool connect(quint16 port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fds_.push_back(fd);
        return true;
    }
    void send(std::size_t i, const QByteArray& bytes) { (void)::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Whether the server has closed client `i` (end of stream or reset).
    bool closedByServer(std::size_t i) const {
        char byte;
        const ssize_t n = ::recv(fds_[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    std::vector<int> fds_;
};

int openDescriptors() { return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size(); }

// The soft limit on descriptors lowered for a scope, so the server runs out as an agent would.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { restore(); }
    void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// CPU time of this thread (the event loop's), in ms.
double threadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

class WsServerTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(transport.listen());
        QObject::connect(&transport, &WsServerTransport::messageFromUi, [this](const QJsonObject& m) { fromUi << m; });
        QObject::connect(&transport, &WsServerTransport::navigated, [this](const QString& page, const QString& id, bool ok) {
            navigations << QStringList{page, id, ok ? "true" : "false"};
        });
        QObject::connect(&transport, &WsServerTransport::uiConnected, [this] { ++connects; });
        QObject::connect(&transport, &WsServerTransport::uiDisconnected, [this] { ++disconnects; });
    }

    QString url(const QString& query) const { return QString("ws://127.0.0.1:%1/%2").arg(transport.port()).arg(query); }
    QString goodUrl() const { return url("?token=" + kToken); }

    // Opens a client with the token and waits until the transport has taken it.
    std::unique_ptr<WsTestClient> connectUi(const QString& origin = {}) {
        auto client = std::make_unique<WsTestClient>(origin);
        const int before = connects;
        EXPECT_TRUE(client->open(goodUrl()));
        EXPECT_TRUE(waitFor([&] { return connects > before; }));
        return client;
    }

    static QString frame(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

    LogCapture log;
    WsServerTransport transport{0, kToken};
    QList<QJsonObject> fromUi;
    QList<QStringList> navigations;
    int connects = 0;
    int disconnects = 0;
};

TEST_F(WsServerTransportTest, WrongMissingTokenOrForeignOriginIsClosedWithPolicyViolation) {
    auto ui = connectUi();
    const struct {
        QString query;
        QString origin;
    } cases[] = {
        {"", ""},
        {"?token=", ""},
        {"?token=" + QString(kToken).replace(0, 1, "0"), ""},
        {"?token=" + kToken + "x", ""},
        {"?other=" + kToken, ""},
        {"?token=" + kToken, "http://evil.example"},
        {"?token=" + kToken, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.query + " " + c.origin).toStdString());
        WsTestClient intruder(c.origin);
        intruder.open(url(c.query));
        ASSERT_TRUE(intruder.waitClosed());
        EXPECT_EQ(intruder.closeCode, 1008);
    }
    EXPECT_TRUE(log.contains("[WS] rejected connection with bad token from 127.0.0.1"));
    EXPECT_TRUE(log.contains("[WS] rejected connection with foreign origin http://evil.example from 127.0.0.1"));
    EXPECT_EQ(connects, 1);
    EXPECT_FALSE(ui->closed);
    ui->socket.sendTextMessage(R"({"op":"still"})");
    EXPECT_TRUE(waitFor([&] { return fromUi.size() == 1; }));
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(kToken)) << line.toStdString();
}

// Several small frames answer one page message; without low delay the later ones wait for the
// page's delayed ACK.
TEST_F(WsServerTransportTest, AcceptedPageConnectionHasLowDelay) {
    ASSERT_TRUE(acceptedSocketsNoDelay(transport.port()).isEmpty());
    auto first = connectUi();
    auto second = connectUi();  // a takeover is accepted the same way
    const QList<int> noDelay = acceptedSocketsNoDelay(transport.port());
    ASSERT_FALSE(noDelay.isEmpty());
    for (int on : noDelay) EXPECT_NE(on, 0);
}

TEST_F(WsServerTransportTest, LoopbackPageOriginsAreAdmitted) {
    for (const QString origin : {"http://127.0.0.1:4567", "http://localhost:80", "http://[::1]:1"}) {
        SCOPED_TRACE(origin.toStdString());
        auto ui = connectUi(origin);
        EXPECT_FALSE(ui->closed);
    }
}

TEST_F(WsServerTransportTest, NavigationIsReplayedToEachNewConnection) {
    transport.requestNavigate("picker", QUrl("http://127.0.0.1:1/plugins/devices/Shell/index.html"), "__shell__");
    const QString expected =
        R"({"deviceId":"__shell__","op":"__navigate","page":"picker","url":"http://127.0.0.1:1/plugins/devices/Shell/index.html"})";
    auto ui = connectUi();
    ASSERT_TRUE(ui->waitMessages(1));
    EXPECT_EQ(ui->messages, QStringList{expected});
    EXPECT_TRUE(log.contains("[WS] replay last navigate page=picker"));
    EXPECT_TRUE(log.contains("[WS] navigate page=picker deviceId=__shell__ url=http://127.0.0.1:1/plugins/devices/Shell/index.html"));
}

TEST_F(WsServerTransportTest, TakeoverClosesTheOlderClientNormallyAndReplaysToTheNewOne) {
    EXPECT_FALSE(transport.pageConnected());
    auto first = connectUi();
    EXPECT_TRUE(transport.pageConnected());
    transport.requestNavigate("device", QUrl("http://127.0.0.1:1/d.html"), "dev-1");
    ASSERT_TRUE(first->waitMessages(1));
    auto second = connectUi();
    ASSERT_TRUE(first->waitClosed());
    EXPECT_EQ(first->closeCode, 1000);
    ASSERT_TRUE(second->waitMessages(1));
    EXPECT_EQ(second->messages, first->messages);
    spin(50);
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(transport.pageConnected());
    EXPECT_TRUE(log.contains("[WS] replacing existing UI connection"));

    // Only the current client's messages and disconnect count.
    second->socket.close();
    EXPECT_TRUE(waitFor([&] { return disconnects == 1; }));
    EXPECT_FALSE(transport.pageConnected());
}

TEST_F(WsServerTransportTest, QueueKeepsTheNewest256UntilReady) {
    auto ui = connectUi();
    for (int i = 0; i < 300; ++i) transport.send({{"op", "n"}, {"i", i}});
    spin(50);
    EXPECT_TRUE(ui->messages.isEmpty());
    transport.setUiReady(true);
    ASSERT_TRUE(ui->waitMessages(256));
    spin(50);
    ASSERT_EQ(ui->messages.size(), 256);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(ui->messages[k], frame({{"op", "n"}, {"i", 44 + k}}));
    EXPECT_TRUE(log.contains("[WS] flush pending count=256"));

    transport.send({{"op", "live"}});  // ready: goes out at once
    EXPECT_TRUE(ui->waitMessages(257));
}

TEST_F(WsServerTransportTest, NavigationDropsWhatWasQueuedForTheOldPage) {
    auto ui = connectUi();
    transport.send({{"op", "old"}});
    transport.requestNavigate("device", QUrl("http://127.0.0.1:1/d.html"), "dev-1");
    transport.send({{"op", "new"}});
    transport.setUiReady(true);
    ASSERT_TRUE(ui->waitMessages(2));
    spin(50);
    ASSERT_EQ(ui->messages.size(), 2);
    EXPECT_TRUE(ui->messages[0].contains("\"op\":\"__navigate\""));
    EXPECT_EQ(ui->messages[1], frame({{"op", "new"}}));
}

TEST_F(WsServerTransportTest, NotReadyQueuesAgainAndTheQueueOutlivesTheConnection) {
    auto ui = connectUi();
    transport.setUiReady(true);
    transport.setUiReady(false);
    transport.send({{"op", "a"}});
    spin(50);
    EXPECT_TRUE(ui->messages.isEmpty());

    ui->socket.close();
    ASSERT_TRUE(waitFor([&] { return disconnects == 1; }));
    EXPECT_TRUE(log.contains("[WS] UI disconnected"));
    transport.send({{"op", "b"}});

    auto again = connectUi();
    transport.setUiReady(true);
    ASSERT_TRUE(again->waitMessages(2));
    EXPECT_EQ(again->messages, (QStringList{frame({{"op", "a"}}), frame({{"op", "b"}})}));
}

TEST_F(WsServerTransportTest, IncomingFramesAreSortedIntoNavigatedAndMessages) {
    auto ui = connectUi();
    const QString texts[] = {
        R"([1,2])",
        R"(42)",
        R"({"op": )",
        R"({"op":"__navigated","page":"device","deviceId":"d1"})",
        R"({"op":"__navigated","page":"picker","ok":false})",
        R"({"op":"__navigated","deviceId":"d2","ok":"no"})",
        R"({"op":"uiReady","page":"shell","extra":{"x":1}})",
        QString::fromStdString(R"({"op":"deep","v":)" + kavo::test::nestedJsonArrays(kavo::kMaxJsonDepth) + "}"),
    };
    for (const QString& text : texts) ui->socket.sendTextMessage(text);
    ui->socket.sendBinaryMessage(R"({"op":"binary"})");
    ASSERT_TRUE(waitFor([&] { return fromUi.size() == 1 && navigations.size() == 3; }));
    spin(50);
    EXPECT_EQ(navigations, (QList<QStringList>{{"device", "d1", "true"}, {"picker", "", "false"}, {"", "d2", "true"}}));
    ASSERT_EQ(fromUi.size(), 1);
    EXPECT_EQ(fromUi[0], QJsonDocument::fromJson(texts[6].toUtf8()).object());
    int dropped = 0;
    for (const QString& line : log.lines()) dropped += line.startsWith("[WS] drop malformed frame: ");
    EXPECT_EQ(dropped, 4);
    EXPECT_FALSE(log.contains("no error occurred"));
    EXPECT_TRUE(log.lines().contains("[WS] drop malformed frame: not a JSON object but an array"));
    EXPECT_TRUE(log.contains("[WS] drop malformed frame: too deeply nested document"));
    EXPECT_FALSE(ui->closed);
}

// A client with the token still cannot make the agent buffer without bound: a message beyond the
// limit, whole or in fragments, closes the connection; one below it is delivered.
TEST_F(WsServerTransportTest, OversizedMessagesCloseTheConnection) {
    const auto bigFrame = [](qsizetype bytes) {
        return QString(R"({"op":"big","pad":")") + QString(bytes, 'x') + R"("})";
    };
    auto ui = connectUi();
    ui->socket.sendTextMessage(bigFrame(WsServerTransport::kMaxIncomingMessageBytes / 2));
    ASSERT_TRUE(waitFor([&] { return fromUi.size() == 1; }));
    EXPECT_FALSE(ui->closed);

    for (const quint64 fragment : {quint64(0), quint64(64 * 1024)}) {
        SCOPED_TRACE(fragment);
        auto client = connectUi();
        if (fragment) client->socket.setOutgoingFrameSize(fragment);
        client->socket.sendTextMessage(bigFrame(WsServerTransport::kMaxIncomingMessageBytes + 1));
        ASSERT_TRUE(client->waitClosed());
        EXPECT_EQ(client->closeCode, 1009);
    }
    EXPECT_EQ(fromUi.size(), 1);
}

TEST_F(WsServerTransportTest, SendWithoutClientIsKeptAndNavigateWithoutClientIsOnlyRemembered) {
    transport.send({{"op", "early"}});
    transport.requestNavigate("device", QUrl("http://127.0.0.1:1/d.html"), "dev-1");
    transport.send({{"op", "late"}});
    auto ui = connectUi();
    transport.setUiReady(true);
    ASSERT_TRUE(ui->waitMessages(2));
    spin(50);
    ASSERT_EQ(ui->messages.size(), 2);
    EXPECT_EQ(ui->messages[1], frame({{"op", "late"}}));
}

// A connection has a fixed time to finish its handshake: silence and a trickle both end there,
// and the page connects as before.
TEST_F(WsServerTransportTest, SilentAndTricklingHandshakesEndAtTheirDeadline) {
    transport.setHandshakeLimits({300, 16});
    SilentClients clients;
    ASSERT_TRUE(clients.connect(transport.port()));
    ASSERT_TRUE(clients.connect(transport.port()));
    const QByteArray head = "GET /?token=" + kToken.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + QByteArray(400, 'a');
    // Far longer than the deadline in all: one byte every 20 ms for 8 s.
    for (qsizetype i = 0; i < head.size() && !clients.closedByServer(1); ++i) {
        clients.send(1, head.mid(i, 1));
        spin(20);
    }
    EXPECT_TRUE(clients.closedByServer(0));
    EXPECT_TRUE(clients.closedByServer(1));
    auto ui = connectUi();
    spin(400);  // past the deadline: an upgraded connection keeps going
    EXPECT_FALSE(ui->closed);
}

// 2,000 connections that say nothing, with descriptors as scarce as an agent's: the waiting
// handshakes stay bounded (the oldest make room), so the page still connects and gets its answer,
// and the event loop stays idle.
TEST_F(WsServerTransportTest, TwoThousandSilentConnectionsLeaveThePageAnsweredAndTheLoopIdle) {
    constexpr int kSilent = 2000;
    // Room for the test's own ends and about a hundred of the server's.
    DescriptorLimit limit(openDescriptors() + kSilent + 100);
    transport.requestNavigate("picker", QUrl("http://127.0.0.1:1/p.html"), "__shell__");
    SilentClients clients;
    for (int i = 0; i < kSilent; ++i) {
        ASSERT_TRUE(clients.connect(transport.port())) << i;
        if (i % 50 == 49) spin(5);  // the listener's backlog drains meanwhile
    }
    spin(200);
    auto ui = connectUi();
    ASSERT_TRUE(ui->waitMessages(1));
    EXPECT_TRUE(ui->messages.front().contains("__navigate"));

    const double before = threadCpuMs();
    spin(1000);
    EXPECT_LT(threadCpuMs() - before, 200.0);  // a spinning loop takes the whole second
    EXPECT_FALSE(ui->closed);
}

// With no descriptor left an accept fails; the transport pauses accepting instead of retrying
// at once (which spins the loop), and takes the waiting connections once descriptors are free.
TEST_F(WsServerTransportTest, AFailedAcceptPausesInsteadOfSpinningAndAcceptingResumes) {
    constexpr int kWaiting = 8;
    SilentClients clients;
    DescriptorLimit limit(openDescriptors() + kWaiting);
    for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(clients.connect(transport.port()));
    const double before = threadCpuMs();
    spin(1000);
    EXPECT_LT(threadCpuMs() - before, 200.0);
    EXPECT_TRUE(log.contains("[WS] accept failed"));

    limit.restore();
    auto ui = connectUi();
    EXPECT_FALSE(ui->closed);
}

TEST(WsServerTransportListen, BusyPortFailsWithAnErrorOrWithAWarningBeforeAFallback) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const QString line = QString("[WS] listen failed port=%1 err=").arg(holder.serverPort());
    for (const auto& [onFailure, level] : {std::pair{WsServerTransport::OnFailure::Error, QtCriticalMsg},
                                           std::pair{WsServerTransport::OnFailure::FallBack, QtWarningMsg}}) {
        LogCapture log;
        WsServerTransport transport(holder.serverPort(), kToken);
        EXPECT_FALSE(transport.listen(onFailure));
        EXPECT_TRUE(log.has(level, line)) << log.dump().toStdString();
        EXPECT_EQ(log.count(line), 1);
    }
}

}  // namespace
