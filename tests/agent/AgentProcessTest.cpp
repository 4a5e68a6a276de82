// Starts the staged KavoAgent in a copied program folder with temporary folder roots and
// checks it from outside: start-up and exit codes, its log, the endpoint file, HTTP and
// WebSocket on loopback, and the clean-up after SIGTERM.
#include "HttpTestClient.h"
#include "TempRoots.h"
#include "WsTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <sys/stat.h>

namespace {

// A log line of the level with the message, whatever source field stands between them.
bool hasLine(const QString& log, const char* level, const QString& message) {
    // For WARN and "[WS] listen failed" this matches "[WARN] [WS] listen failed" with or without a
    // bracketed source field in between. The message is escaped because brackets and the dots of
    // paths would otherwise act as pattern characters. Nothing anchors the end, so a message may
    // be just the beginning of the logged one.
    const QRegularExpression line(QStringLiteral("\\[%1\\] (\\[[^\\]]+\\] )?%2")
                                      .arg(QLatin1String(level), QRegularExpression::escape(message)));
    return line.match(log).hasMatch();
}

using kavo::test::httpExchange;
using kavo::test::HttpReply;
using kavo::test::httpRequest;
using kavo::test::TempRoots;
using kavo::test::waitFor;
using kavo::test::WsTestClient;
namespace fs = std::filesystem;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A file that cannot be opened reads as empty, so callers see a missing file as empty text or an
// empty JSON object rather than as an error.
QByteArray readAll(const fs::path& path) {
    QFile file(q(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Endpoint {
    quint16 httpPort = 0;
    quint16 wsPort = 0;
    QString token;
    qint64 pid = 0;
};

// Each test gets its own program folder and folder roots, so agents of different tests share no
// files. The usual order is start(), waitForEndpoint(), the checks, then terminate(); files and
// settings must be changed before start() if the agent is to see them while starting.
class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The staged build is only read; tests remove and rewrite files in the copy.
        const fs::path staged = qEnvironmentVariable("KAVO_PROGRAM_DIR").toStdString();
        program = roots.base() / "program";
        // A copy, not a link: the agent finds its folder through its own executable.
        fs::create_directories(program / "ui");
        fs::create_directories(program / "plugins/devices");
        fs::copy_file(staged / "KavoAgent", program / "KavoAgent");
        fs::copy_file(staged / "Manifest.json", program / "Manifest.json");
        fs::copy_file(staged / "ui/loading.html", program / "ui/loading.html");
        fs::copy_file(staged / "ui/kavo-page.js", program / "ui/kavo-page.js");
        // Shell is required, since an agent without it ends with exit code 1 before it writes an
        // endpoint file.
        for (const char* plugin : {"Shell", "talumam1"})
            fs::copy(staged / "plugins/devices" / plugin, program / "plugins/devices" / plugin, fs::copy_options::recursive);
        // The shell document sets the debug level and leaves the autostart entry alone.
        writeShellDocument({{"version", "1.0.0"},
                            {"global", QJsonObject{{"logLevel", 3}, {"enableQtLog", true}, {"launchOnStart", false}}}});
        // Changed in the test's own environment, which start() copies for the agent. Without it, a
        // test that switches autostart on would write into the real user's configuration.
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", q(roots.base() / "config").toUtf8());
    }
    void TearDown() override {
        for (auto& process : processes_) {
            // Standard error is printed only for a failed test, and before the kill, so that the
            // output of a hanging agent is seen as well.
            if (HasFailure()) std::cerr << "agent stderr:\n" << process->readAllStandardError().toStdString();
            if (process->state() != QProcess::NotRunning) {
                // Catches agents that a failed assertion left running. This happens before the
                // members are destroyed, so no agent outlives the folders it works in.
                process->kill();
                process->waitForFinished(5000);
            }
        }
        qputenv("XDG_CONFIG_HOME", saved_);
    }

    QProcess& start(const QStringList& args = {}) {
        // Each process sits behind its own pointer, so a reference returned earlier stays valid
        // when a second start() makes the vector grow.
        processes_.push_back(std::make_unique<QProcess>());
        QProcess& process = *processes_.back();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets the Qt application run on a machine without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.start(q(program / "KavoAgent"), args);
        EXPECT_TRUE(process.waitForStarted(5000));
        return process;
    }

    // Waits for the endpoint file of a started agent and reads it as KavoStudio would.
    Endpoint waitForEndpoint() {
        Endpoint endpoint;
        // The file's appearance is the sign that the agent is up. The long limit allows for a slow
        // machine; the wait ends as soon as the file exists.
        EXPECT_TRUE(waitFor([&] { return fs::exists(endpointFile()); }, 15000));
        const QString text = QString::fromUtf8(readAll(endpointFile()));
        // The layout is checked to the character, including the four-space indent and the keys in
        // alphabetical order. The capture groups follow that order: HTTP port, pid, token,
        // WebSocket port.
        const QRegularExpression layout(
            "^\\{\n    \"httpBase\": \"http://127\\.0\\.0\\.1:(\\d+)/\",\n    \"pid\": (\\d+),\n"
            "    \"token\": \"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\",\n"
            "    \"wsPort\": (\\d+)\n\\}\n$");
        const auto match = layout.match(text);
        EXPECT_TRUE(match.hasMatch()) << text.toStdString();
        // Without a match the captures are empty and the numbers become 0, so later connections
        // fail as well, after the failure already recorded above.
        endpoint.httpPort = match.captured(1).toUShort();
        endpoint.pid = match.captured(2).toLongLong();
        endpoint.token = match.captured(3);
        endpoint.wsPort = match.captured(4).toUShort();
        return endpoint;
    }

    // Ends the agent in the orderly way, unlike the kill in TearDown, and gives it time to clean
    // up and save. The process must still be running: processId() is 0 once it has ended, and
    // signal number and pid 0 would address the test's own process group.
    int terminate(QProcess& process) {
        ::kill(pid_t(process.processId()), SIGTERM);
        EXPECT_TRUE(process.waitForFinished(10000));
        return process.exitCode();
    }

    // Replaces the whole document. SetUp calls it before any agent runs, so the agent finds these
    // settings at its start.
    void writeShellDocument(const QJsonObject& document) {
        fs::create_directories(shellDocumentPath().parent_path());
        std::ofstream(shellDocumentPath()) << QJsonDocument(document).toJson().toStdString();
    }
    fs::path shellDocumentPath() const { return roots.roaming() / "KavoStudio/shell/__shell__.json"; }
    QJsonObject shellDocument() const { return QJsonDocument::fromJson(readAll(shellDocumentPath())).object(); }

    fs::path endpointFile() const { return roots.local() / "KavoStudio/agent-endpoint.json"; }

    // Joins all log files of this program folder, in no promised order, so tests look for single
    // lines and not for their sequence. Lines from earlier agents of the same test are included.
    QString log() const {
        QString all;
        QDirIterator it(q(program / "log/agent"), {"*.log"}, QDir::Files);
        while (it.hasNext()) all += QString::fromUtf8(readAll(it.next().toStdString()));
        return all;
    }

    // Names only; compared before and after a second start to show that it created no log file.
    QStringList logFiles() const { return QDir(q(program / "log/agent")).entryList(QDir::Files); }

    // Declared before processes_, so the process objects are destroyed first and the folders last.
    TempRoots roots;
    fs::path program;

private:
    std::vector<std::unique_ptr<QProcess>> processes_;
    QByteArray saved_;
};

TEST_F(AgentProcess, ServesLoopbackAndRemovesItsEndpointFileOnSigterm) {
    QProcess& agent = start({"--console"});
    const Endpoint endpoint = waitForEndpoint();
    EXPECT_EQ(endpoint.pid, agent.processId());
    struct stat st {};
    ASSERT_EQ(stat(endpointFile().c_str(), &st), 0);
    // Only the owner may read or write the file, because it holds the token that opens both the
    // WebSocket and the mic-test folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // HTTP: the program folder's page folders are served, the mic-test folder is mounted behind
    // the per-start token.
    fs::create_directories(roots.local() / "KavoStudio/mictest/cap1");
    std::ofstream(roots.local() / "KavoStudio/mictest/cap1/take.wav") << "RIFF";
    // Lies next to the program folder, outside everything that is served; the table tries to reach
    // it by several spellings.
    std::ofstream(roots.base() / "secret.txt") << "secret";
    const qint64 pageSize = qint64(fs::file_size(program / "ui/loading.html"));
    // Without the token the mic-test file answers 403; with it, a missing file answers 404. For
    // the two absolute spellings, mid(1) drops the leading slash of the path, which then comes
    // back as "%2F" or as the second slash after "/mictest/". Existing files in the program folder
    // outside the page folders, such as Manifest.json, answer 404 like missing ones.
    const struct {
        QByteArray method, target;
        int status;
        QByteArray type;
    } cases[] = {
        {"GET", "/ui/loading.html", 200, "text/html; charset=utf-8"},
        {"HEAD", "/ui/loading.html", 200, "text/html; charset=utf-8"},
        {"GET", "/mictest/cap1/take.wav?token=" + endpoint.token.toUtf8(), 200, "audio/wav"},
        {"GET", "/mictest/cap1/take.wav", 403, "text/plain; charset=utf-8"},
        {"GET", "/mictest/cap1/none.wav?token=" + endpoint.token.toUtf8(), 404, "text/plain; charset=utf-8"},
        {"GET", "/Manifest.json", 404, "text/plain; charset=utf-8"},
        {"GET", "/KavoAgent", 404, "text/plain; charset=utf-8"},
        {"GET", "/", 404, "text/plain; charset=utf-8"},
        {"GET", "/%2F" + QByteArray::fromStdString((roots.base() / "secret.txt").string()).mid(1), 404, "text/plain; charset=utf-8"},
        {"GET", "/mictest//" + QByteArray::fromStdString((roots.base() / "secret.txt").string()).mid(1), 404, "text/plain; charset=utf-8"},
        {"GET", "/../secret.txt", 404, "text/plain; charset=utf-8"},
        {"POST", "/ui/loading.html", 405, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.method + ' ' + c.target).toStdString());
        const HttpReply reply = httpRequest(endpoint.httpPort, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_FALSE(reply.body.contains("secret"));
    }
    EXPECT_EQ(httpRequest(endpoint.httpPort, "GET", "/ui/loading.html").body.size(), pageSize);
    // HEAD answers with the same status and type as GET in the table, but must send no body.
    EXPECT_TRUE(httpRequest(endpoint.httpPort, "HEAD", "/ui/loading.html").body.isEmpty());
    // A request line without target and version is malformed and gets 400. The next request is
    // well formed but names a foreign host, and is refused although its target exists.
    EXPECT_EQ(httpExchange(endpoint.httpPort, {"GET\r\n\r\n"}).status, 400);
    EXPECT_EQ(httpExchange(endpoint.httpPort, {"GET /ui/loading.html HTTP/1.1\r\nHost: rebound.example\r\n\r\n"}).status, 403);
    // Written only after the table has run: with an index.html in place, an unknown path such as
    // /no/such/page gets its content instead of 404.
    std::ofstream(program / "index.html") << "<html>index</html>";
    EXPECT_EQ(httpRequest(endpoint.httpPort, "GET", "/no/such/page").body, "<html>index</html>");

    // WebSocket: a wrong token is refused, the right one connects, a second one takes over.
    WsTestClient intruder;
    intruder.open(QString("ws://127.0.0.1:%1/?token=wrong").arg(endpoint.wsPort));
    ASSERT_TRUE(intruder.waitClosed());
    // 1008 is the WebSocket code for a policy violation. It travels in a close frame, so the
    // server completes the handshake before it turns the client away.
    EXPECT_EQ(intruder.closeCode, 1008);
    WsTestClient first;
    ASSERT_TRUE(first.open(QString("ws://127.0.0.1:%1/?token=%2").arg(endpoint.wsPort).arg(endpoint.token)));
    // Leaves time for a refusal to arrive; without the pause, the check that the connection is
    // still open would prove little.
    kavo::test::spin(100);
    EXPECT_FALSE(first.closed);
    WsTestClient second;
    ASSERT_TRUE(second.open(QString("ws://127.0.0.1:%1/?token=%2").arg(endpoint.wsPort).arg(endpoint.token)));
    ASSERT_TRUE(first.waitClosed());
    // The replaced page is closed with 1000, a normal closure, which sets a takeover apart from
    // the refusal above.
    EXPECT_EQ(first.closeCode, 1000);

    EXPECT_EQ(terminate(agent), 0);
    EXPECT_FALSE(fs::exists(endpointFile()));

    // Read after the agent has ended, so no line can still be on its way to the file.
    const QString text = log();
    for (const QString& line : QStringList{"KavoAgent starting, appVersion=0.1.0",
                               QString("HTTP baseUrl: http://127.0.0.1:%1/").arg(endpoint.httpPort),
                               QString("endpoint file written: ") + q(endpointFile()),
                               QString("[WS] rejected connection with bad token from 127.0.0.1"),
                               QString("[WS] replacing existing UI connection")}) {
        EXPECT_TRUE(text.contains(line)) << line.toStdString();
    }
    // The log may be passed on to others, so the token must not show up in it, not even in the
    // lines about connections or the endpoint file.
    EXPECT_FALSE(text.contains(endpoint.token));
    // With --console the log also goes to standard error.
    EXPECT_TRUE(QString::fromUtf8(agent.readAllStandardError()).contains("KavoAgent starting"));
}

TEST_F(AgentProcess, EndingTheAgentAsksTheProgramFoldersKavoStudioToClose) {
    fs::copy_file(QCoreApplication::applicationDirPath().toStdString() + "/kavo_fake_ui_shell", program / "KavoStudio");
    QProcess shell;
    shell.start(q(program / "KavoStudio"), {});
    ASSERT_TRUE(shell.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return fs::exists(roots.runtime() / "KavoStudioUiSingleton"); }));
    QProcess& agent = start();
    waitForEndpoint();
    EXPECT_EQ(terminate(agent), 0);
    ASSERT_TRUE(shell.waitForFinished(5000));
    // Exit code 0 shows that it closed on request; nothing in this test kills it.
    EXPECT_EQ(shell.exitCode(), 0);
}

TEST_F(AgentProcess, SecondStartExitsZeroAndLeavesTheFirstAlone) {
    QProcess& first = start();
    waitForEndpoint();
    const QByteArray endpointBefore = readAll(endpointFile());
    // The endpoint file can be visible before its log line is. Waiting for the line keeps it from
    // landing between the two log snapshots and looking like the second agent's doing.
    ASSERT_TRUE(waitFor([&] { return log().contains("endpoint file written"); }));
    const QStringList filesBefore = logFiles();
    const QString logBefore = log();

    QProcess& second = start();
    ASSERT_TRUE(second.waitForFinished(10000));
    // A crash is no orderly exit, so the exit status is checked along with the code.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(logFiles(), filesBefore);
    // The second start must notice the first before it opens a log or writes an endpoint file;
    // otherwise one of these comparisons would differ.
    EXPECT_EQ(log(), logBefore);
    EXPECT_EQ(readAll(endpointFile()), endpointBefore);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(terminate(first), 0);
}

TEST_F(AgentProcess, MissingStartEntryOrPluginFolderEndsWithOne) {
    const struct {
        const char* remove;
        const char* label;
        const char* relative;
    } cases[] = {
        {"plugins/devices", "plugin devices root", "plugins/devices"},
        {"ui/loading.html", "loading entry", "ui/loading.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        // Nothing is put back between the rounds: in the second one plugins/devices is missing as
        // well, and the agent must still report the loading entry.
        fs::remove_all(program / c.remove);
        QProcess& agent = start();
        ASSERT_TRUE(agent.waitForFinished(10000));
        EXPECT_EQ(agent.exitCode(), 1);
        const QString path = q(program / c.relative);
        // Both fields take the second argument, so the manifest path and the fallback must be the
        // same absolute path.
        EXPECT_TRUE(hasLine(log(), "ERROR", QString("%1 not found. manifest=%2 fallback=%2").arg(c.label, path))) << log().toStdString();
        // No endpoint file may appear, since a client would take it for a running agent.
        EXPECT_FALSE(fs::exists(endpointFile()));
    }
}

TEST_F(AgentProcess, StartsWithoutManifestAndFallsBackFromABusyPreferredPort) {
    fs::remove(program / "Manifest.json");
    // Another test's agent may hold 17655 for a moment; wait until this test holds it. A port
    // that never comes free is held for good by someone else, which serves as well.
    QTcpServer holder;
    // Each failed listen() is tried again until the limit. The result is ignored because the port
    // is busy either way, and that is all the test needs.
    waitFor([&] { return holder.listen(QHostAddress::LocalHost, 17655); }, 20000);
    QProcess& agent = start();
    const Endpoint endpoint = waitForEndpoint();
    // The agent must have moved to another port and must publish that one, not the preferred one.
    EXPECT_NE(endpoint.wsPort, 17655);
    WsTestClient client;
    EXPECT_TRUE(client.open(QString("ws://127.0.0.1:%1/?token=%2").arg(endpoint.wsPort).arg(endpoint.token)));
    EXPECT_EQ(terminate(agent), 0);
    const QString text = log();
    EXPECT_TRUE(hasLine(text, "WARN", "Runtime manifest not found, using defaults: " + q(program / "Manifest.json")));
    // The line break directly after the equals sign shows that the version is empty; the check
    // allows for both kinds of line ending.
    EXPECT_TRUE(text.contains("KavoAgent starting, appVersion=\n") || text.contains("KavoAgent starting, appVersion=\r\n"));
    EXPECT_TRUE(hasLine(text, "WARN", QString("preferred WS port busy, using %1").arg(endpoint.wsPort)));
}

}  // namespace

namespace {

// The flush sends the frame on its way at once instead of at the next turn of the event loop.
void sendFrame(WsTestClient& client, const QJsonObject& frame) {
    client.socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    client.socket.flush();
}

// Searches everything received since the client connected, so an older answer counts too. A test
// that sends several requests of one kind needs a distinct requestId for each; an empty one
// accepts any.
bool received(const WsTestClient& client, const QString& op, const QString& requestId = {}) {
    for (const QString& text : client.messages) {
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        if (frame.value("op").toString() == op && (requestId.isEmpty() || frame.value("requestId").toString() == requestId))
            return true;
    }
    return false;
}

// Connects as the picker would and waits until the Shell plug-in has answered its "uiReady".
void openShellPage(WsTestClient& page, const Endpoint& endpoint) {
    // A failed assertion here returns from this helper only, so each caller checks
    // HasFatalFailure() afterwards and stops by itself.
    ASSERT_TRUE(page.open(QString("ws://127.0.0.1:%1/?token=%2").arg(endpoint.wsPort).arg(endpoint.token)));
    sendFrame(page, {{"op", "uiReady"}, {"page", "shell"}});
    // The state frame shows that the page's messages now reach the plug-in, so the caller can send
    // its requests.
    ASSERT_TRUE(waitFor([&] { return received(page, "shellState"); }, 15000));
}

TEST_F(AgentProcess, WithoutAShellPlugInWithAPageTheAgentEndsWithOne) {
    const struct {
        const char* name;
        std::function<void(const fs::path& shell)> damage;
    } cases[] = {
        {"no Shell plug-in", [](const fs::path& shell) { fs::remove_all(shell); }},
        {"Shell without a page", [](const fs::path& shell) {
             QFile manifest(q(shell / "manifest.json"));
             ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
             QJsonObject object = QJsonDocument::fromJson(manifest.readAll()).object();
             manifest.close();
             // value() returns a copy, so removing the entry has no effect on the manifest until
             // the changed object is inserted again.
             QJsonObject ui = object.value("ui").toObject();
             ui.remove("entry");
             object.insert("ui", ui);
             // Truncating matters because the new text may be shorter than the old one, and a
             // leftover tail would make the manifest invalid JSON, which is a different case from
             // a missing entry.
             ASSERT_TRUE(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
             manifest.write(QJsonDocument(object).toJson());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path shell = program / "plugins/devices/Shell";
        // Every round starts from an intact Shell folder, so the damage of one case does not carry
        // over into the next.
        fs::remove_all(shell);
        fs::copy(fs::path(qEnvironmentVariable("KAVO_PROGRAM_DIR").toStdString()) / "plugins/devices/Shell", shell,
                 fs::copy_options::recursive);
        c.damage(shell);
        QProcess& agent = start();
        ASSERT_TRUE(agent.waitForFinished(10000));
        EXPECT_EQ(agent.exitCode(), 1);
        EXPECT_TRUE(hasLine(log(), "ERROR", "Shell plugin metadata missing or uiUrl empty")) << log().toStdString();
        EXPECT_FALSE(fs::exists(endpointFile()));
    }
}

TEST_F(AgentProcess, ShellSettingsDriveTheAutostartEntryAndAChangeSurvivesSigterm) {
    const fs::path entry = roots.base() / "config/autostart/KavoStudio.desktop";
    QProcess& agent = start();
    const Endpoint endpoint = waitForEndpoint();
    WsTestClient page;
    openShellPage(page, endpoint);
    if (HasFatalFailure()) return;
    // The document from SetUp has launchOnStart off, and starting alone must not create the entry.
    EXPECT_FALSE(fs::exists(entry));

    sendFrame(page, {{"op", "set"}, {"page", "shell"}, {"path", "/global/launchOnStart"}, {"value", true}, {"requestId", "on"}});
    // The file itself is awaited, not the answer, because the entry is what the setting is meant
    // to change. It must exist before the next request can show its removal.
    ASSERT_TRUE(waitFor([&] { return fs::exists(entry); }, 15000));
    EXPECT_TRUE(QString::fromUtf8(readAll(entry)).contains("\" --autostart\n"));
    sendFrame(page, {{"op", "set"}, {"page", "shell"}, {"path", "/global/launchOnStart"}, {"value", false}, {"requestId", "off"}});
    ASSERT_TRUE(waitFor([&] { return !fs::exists(entry); }, 15000));

    // The last change is still inside the save window when the agent is told to end.
    sendFrame(page, {{"op", "set"}, {"page", "shell"}, {"path", "/global/language"}, {"value", "Español"}, {"requestId", "lang"}});
    // Waits only for the acknowledgement, not for the file, so that the change can still be
    // unsaved when the signal arrives.
    ASSERT_TRUE(waitFor([&] { return received(page, "setAck", "lang"); }, 15000));
    EXPECT_EQ(terminate(agent), 0);
    // A change already acknowledged must be written on the way out, even if its delayed save had
    // not come yet.
    EXPECT_EQ(shellDocument().value("global").toObject().value("language").toString(), "Español");
    // The two messages mention the registry although the entry here is a desktop file; the test
    // matches them as they are logged.
    EXPECT_TRUE(hasLine(log(), "INFO", "autostart enabled (registry Run -> KavoAgent)"));
    EXPECT_TRUE(hasLine(log(), "INFO", "autostart disabled (registry Run -> KavoAgent)"));
}

// As written, a bundle took only "*.log" files lying directly in log/, so it never held a line
// of the agent that made it.
TEST_F(AgentProcess, ABundleFromTheShellPageHoldsTheAgentsLogLines) {
    const QByteArray savedPulse = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", q(roots.runtime() / "pulse" / "native").toUtf8());  // never the desktop's server
    QProcess& agent = start();
    // The agent received its copy of the environment at start, so the test's own value can be
    // restored right away. A null value means the variable was not set, and it is then removed
    // rather than set to an empty string.
    if (savedPulse.isNull()) qunsetenv("PULSE_SERVER");
    else qputenv("PULSE_SERVER", savedPulse);
    const Endpoint endpoint = waitForEndpoint();
    WsTestClient page;
    openShellPage(page, endpoint);
    if (HasFatalFailure()) return;

    sendFrame(page, {{"op", "exportDiagnostics"}, {"page", "shell"}, {"requestId", "bundle"}});
    // Collecting the diagnostics and packing them can take long, hence the generous limit.
    ASSERT_TRUE(waitFor([&] { return received(page, "diagnosticsBundle", "bundle"); }, 120000));
    QJsonObject bundle;
    for (const QString& text : page.messages) {
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        // Only one bundle is requested, so keeping the last matching frame finds the right one.
        if (frame.value("op").toString() == "diagnosticsBundle") bundle = frame;
    }
    EXPECT_TRUE(bundle.value("zipOk").toBool()) << QJsonDocument(bundle).toJson().toStdString();
    const QString zip = bundle.value("zipPath").toString();

    QProcess unzip;
    // Lists the names in the archive, one per line, without header or totals.
    unzip.start("/usr/bin/unzip", {"-Z1", zip});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    const QStringList names = QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QStringList agentLogs = names.filter(QRegularExpression("/logs/agent/\\d{8}-\\d{6}\\.log$"));
    // Exactly one log is expected because a single agent has run in this program folder. The
    // pattern wants a name of eight digits, a hyphen and six digits, below logs/agent.
    ASSERT_EQ(agentLogs.size(), 1) << names.join('\n').toStdString();
    // Prints the content of that one entry to standard output, so nothing has to be unpacked to
    // disk.
    unzip.start("/usr/bin/unzip", {"-p", zip, agentLogs[0]});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    const QString lines = QString::fromUtf8(unzip.readAllStandardOutput());
    EXPECT_TRUE(hasLine(lines, "INFO", "KavoAgent starting")) << lines.toStdString();
    EXPECT_TRUE(lines.contains(QString("HTTP baseUrl: http://127.0.0.1:%1/").arg(endpoint.httpPort))) << lines.toStdString();
    // A bundle is made to be handed on, so the token must be absent from it just as from the log.
    EXPECT_FALSE(lines.contains(endpoint.token));
    EXPECT_FALSE(names.filter("/summary.json").isEmpty()) << names.join('\n').toStdString();
    // The sound server's question is asked wherever its client is installed (none answers here).
    if (QFileInfo("/usr/bin/pactl").isExecutable()) {
        // The file must be there even though the question got no answer; it depends on the
        // installed client, not on a running server.
        EXPECT_FALSE(names.filter("/system/sound-server.txt").isEmpty()) << names.join('\n').toStdString();
    }
    EXPECT_EQ(terminate(agent), 0);
}

TEST_F(AgentProcess, AFirstStartKeepsWarningsInItsLogAndWritesNoAutostartEntry) {
    fs::remove(shellDocumentPath());  // the Shell plug-in's shipped defaults seed it
    const fs::path entry = roots.base() / "config/autostart/KavoStudio.desktop";
    QTcpServer holder;  // as above: the preferred port is busy, whoever holds it
    waitFor([&] { return holder.listen(QHostAddress::LocalHost, 17655); }, 20000);
    QProcess& agent = start();
    const Endpoint endpoint = waitForEndpoint();
    WsTestClient page;
    openShellPage(page, endpoint);
    if (HasFatalFailure()) return;

    // A warning well after start-up, once the shell document's log settings apply.
    WsTestClient intruder;
    // Provokes a warning through a refused connection. The page opened before is connected all the
    // while, so the shell settings are already in force.
    intruder.open(QString("ws://127.0.0.1:%1/?token=wrong").arg(endpoint.wsPort));
    ASSERT_TRUE(intruder.waitClosed());
    EXPECT_EQ(terminate(agent), 0);

    const QString text = log();
    EXPECT_TRUE(hasLine(text, "WARN", "[WS] rejected connection with bad token from 127.0.0.1")) << text.toStdString();
    // Failing on the preferred port is only a warning while another port can be tried, which is
    // why the whole log may hold no error line.
    EXPECT_TRUE(hasLine(text, "WARN", "[WS] listen failed port=17655")) << text.toStdString();
    EXPECT_TRUE(hasLine(text, "WARN", QString("preferred WS port busy, using %1").arg(endpoint.wsPort)));
    EXPECT_FALSE(text.contains("[ERROR]")) << text.toStdString();
    EXPECT_FALSE(fs::exists(entry));
    // Not even the autostart folder may be created when there is no entry to write.
    EXPECT_FALSE(fs::exists(entry.parent_path()));
    const QJsonObject global = shellDocument().value("global").toObject();
    // The document was deleted before the start, so these values come from the newly seeded one. A
    // missing key would be undefined, which does not equal false, so the check also proves that
    // the key is there.
    EXPECT_EQ(global.value("launchOnStart"), false);
    EXPECT_EQ(global.value("enableQtLog"), true);
}

}  // namespace

namespace {

// Every settings document below the roaming root, parsed.
QList<QJsonObject> roamingDocuments(const fs::path& root, QStringList* broken) {
    // Only .json files count, so a file with another ending is ignored. Text that parses but is
    // not an object is reported as broken too, and the caller must pass a valid list for those
    // paths.
    QList<QJsonObject> documents;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(readAll(entry.path()), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) *broken << q(entry.path());
        else documents << document.object();
    }
    return documents;
}

TEST_F(AgentProcess, AKillDuringABurstOfChangesLeavesEveryDocumentWhole) {
    QProcess& agent = start();
    const Endpoint endpoint = waitForEndpoint();
    WsTestClient page;
    openShellPage(page, endpoint);
    if (HasFatalFailure()) return;
    const QStringList languages{"Español", "简体中文", "繁體中文", "English"};
    for (int i = 0; i < 400; ++i) {
        sendFrame(page, {{"op", "set"}, {"page", "shell"}, {"path", "/global/language"},
                         {"value", languages.at(i % languages.size())}, {"requestId", QString::number(i)}});
        // Pauses at 0, 20 and so on up to 380, 20 times 25 ms, which spreads the burst over at
        // least half a second. Saves can then fall between the changes, and the kill may hit one
        // of them.
        if (i % 20 == 0) kavo::test::spin(25);  // across several save windows
    }
    ::kill(pid_t(agent.processId()), SIGKILL);
    // SIGKILL cannot be caught, so there is no final save as with terminate(); the disk holds
    // whatever the last write left.
    ASSERT_TRUE(agent.waitForFinished(10000));

    QStringList broken;
    const QList<QJsonObject> documents = roamingDocuments(roots.roaming(), &broken);
    // A document may be out of date after the kill, but never cut off or half written.
    EXPECT_TRUE(broken.isEmpty()) << broken.join('\n').toStdString();
    const QString stored = shellDocument().value("global").toObject().value("language").toString();
    // Which of the four it is depends on timing. SetUp writes no language, so a document left as
    // it was would give an empty string and fail here.
    EXPECT_TRUE(languages.contains(stored)) << stored.toStdString();
    // Keeps the check for broken files from passing just because no document was found.
    EXPECT_FALSE(documents.isEmpty());
}

}  // namespace
