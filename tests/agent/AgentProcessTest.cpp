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
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/stat.h>

namespace {

// A log line of the level with the message, whatever source field stands between them.
bool hasLine(const QString& log, const char* level, const QString& message) {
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

class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path staged = qEnvironmentVariable("KAVO_PROGRAM_DIR").toStdString();
        program = roots.base() / "program";
        // A copy, not a link: the agent finds its folder through its own executable.
        fs::create_directories(program / "ui");
        fs::create_directories(program / "plugins/devices");
        fs::copy_file(staged / "KavoAgent", program / "KavoAgent");
        fs::copy_file(staged / "Manifest.json", program / "Manifest.json");
        fs::copy_file(staged / "ui/loading.html", program / "ui/loading.html");
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", q(roots.base() / "config").toUtf8());
    }
    void TearDown() override {
        for (auto& process : processes_) {
            if (HasFailure()) std::cerr << "agent stderr:\n" << process->readAllStandardError().toStdString();
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        qputenv("XDG_CONFIG_HOME", saved_);
    }

    QProcess& start(const QStringList& args = {}) {
        processes_.push_back(std::make_unique<QProcess>());
        QProcess& process = *processes_.back();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.start(q(program / "KavoAgent"), args);
        EXPECT_TRUE(process.waitForStarted(5000));
        return process;
    }

    // Waits for the endpoint file of a started agent and reads it as KavoStudio would.
    Endpoint waitForEndpoint() {
        Endpoint endpoint;
        EXPECT_TRUE(waitFor([&] { return fs::exists(endpointFile()); }, 15000));
        const QString text = QString::fromUtf8(readAll(endpointFile()));
        const QRegularExpression layout(
            "^\\{\n    \"httpBase\": \"http://127\\.0\\.0\\.1:(\\d+)/\",\n    \"pid\": (\\d+),\n"
            "    \"token\": \"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\",\n"
            "    \"wsPort\": (\\d+)\n\\}\n$");
        const auto match = layout.match(text);
        EXPECT_TRUE(match.hasMatch()) << text.toStdString();
        endpoint.httpPort = match.captured(1).toUShort();
        endpoint.pid = match.captured(2).toLongLong();
        endpoint.token = match.captured(3);
        endpoint.wsPort = match.captured(4).toUShort();
        return endpoint;
    }

    int terminate(QProcess& process) {
        ::kill(pid_t(process.processId()), SIGTERM);
        EXPECT_TRUE(process.waitForFinished(10000));
        return process.exitCode();
    }

    fs::path endpointFile() const { return roots.local() / "KavoStudio/agent-endpoint.json"; }

    QString log() const {
        QString all;
        QDirIterator it(q(program / "log/agent"), {"*.log"}, QDir::Files);
        while (it.hasNext()) all += QString::fromUtf8(readAll(it.next().toStdString()));
        return all;
    }

    QStringList logFiles() const { return QDir(q(program / "log/agent")).entryList(QDir::Files); }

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
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // HTTP: the program folder's page folders are served, the mic-test folder is mounted behind
    // the per-start token.
    fs::create_directories(roots.local() / "KavoStudio/mictest/cap1");
    std::ofstream(roots.local() / "KavoStudio/mictest/cap1/take.wav") << "RIFF";
    std::ofstream(roots.base() / "secret.txt") << "secret";
    const qint64 pageSize = qint64(fs::file_size(program / "ui/loading.html"));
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
    EXPECT_TRUE(httpRequest(endpoint.httpPort, "HEAD", "/ui/loading.html").body.isEmpty());
    EXPECT_EQ(httpExchange(endpoint.httpPort, {"GET\r\n\r\n"}).status, 400);
    EXPECT_EQ(httpExchange(endpoint.httpPort, {"GET /ui/loading.html HTTP/1.1\r\nHost: rebound.example\r\n\r\n"}).status, 403);
    std::ofstream(program / "index.html") << "<html>index</html>";
    EXPECT_EQ(httpRequest(endpoint.httpPort, "GET", "/no/such/page").body, "<html>index</html>");

    // WebSocket: a wrong token is refused, the right one connects, a second one takes over.
    WsTestClient intruder;
    intruder.open(QString("ws://127.0.0.1:%1/?token=wrong").arg(endpoint.wsPort));
    ASSERT_TRUE(intruder.waitClosed());
    EXPECT_EQ(intruder.closeCode, 1008);
    WsTestClient first;
    ASSERT_TRUE(first.open(QString("ws://127.0.0.1:%1/?token=%2").arg(endpoint.wsPort).arg(endpoint.token)));
    kavo::test::spin(100);
    EXPECT_FALSE(first.closed);
    WsTestClient second;
    ASSERT_TRUE(second.open(QString("ws://127.0.0.1:%1/?token=%2").arg(endpoint.wsPort).arg(endpoint.token)));
    ASSERT_TRUE(first.waitClosed());
    EXPECT_EQ(first.closeCode, 1000);

    EXPECT_EQ(terminate(agent), 0);
    EXPECT_FALSE(fs::exists(endpointFile()));

    const QString text = log();
    for (const QString& line : QStringList{"KavoAgent starting, appVersion=0.1.0",
                               QString("HTTP baseUrl: http://127.0.0.1:%1/").arg(endpoint.httpPort),
                               QString("endpoint file written: ") + q(endpointFile()),
                               QString("[WS] rejected connection with bad token from 127.0.0.1"),
                               QString("[WS] replacing existing UI connection")}) {
        EXPECT_TRUE(text.contains(line)) << line.toStdString();
    }
    EXPECT_FALSE(text.contains(endpoint.token));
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
    EXPECT_EQ(shell.exitCode(), 0);
}

TEST_F(AgentProcess, SecondStartExitsZeroAndLeavesTheFirstAlone) {
    QProcess& first = start();
    waitForEndpoint();
    const QByteArray endpointBefore = readAll(endpointFile());
    ASSERT_TRUE(waitFor([&] { return log().contains("endpoint file written"); }));
    const QStringList filesBefore = logFiles();
    const QString logBefore = log();

    QProcess& second = start();
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(logFiles(), filesBefore);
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
        fs::remove_all(program / c.remove);
        QProcess& agent = start();
        ASSERT_TRUE(agent.waitForFinished(10000));
        EXPECT_EQ(agent.exitCode(), 1);
        const QString path = q(program / c.relative);
        EXPECT_TRUE(hasLine(log(), "ERROR", QString("%1 not found. manifest=%2 fallback=%2").arg(c.label, path))) << log().toStdString();
        EXPECT_FALSE(fs::exists(endpointFile()));
    }
}

TEST_F(AgentProcess, StartsWithoutManifestAndFallsBackFromABusyPreferredPort) {
    fs::remove(program / "Manifest.json");
    // Another test's agent may hold 17655 for a moment; wait until this test holds it. A port
    // that never comes free is held for good by someone else, which serves as well.
    QTcpServer holder;
    waitFor([&] { return holder.listen(QHostAddress::LocalHost, 17655); }, 20000);
    QProcess& agent = start();
    const Endpoint endpoint = waitForEndpoint();
    EXPECT_NE(endpoint.wsPort, 17655);
    WsTestClient client;
    EXPECT_TRUE(client.open(QString("ws://127.0.0.1:%1/?token=%2").arg(endpoint.wsPort).arg(endpoint.token)));
    EXPECT_EQ(terminate(agent), 0);
    const QString text = log();
    EXPECT_TRUE(hasLine(text, "WARN", "Runtime manifest not found, using defaults: " + q(program / "Manifest.json")));
    EXPECT_TRUE(text.contains("KavoAgent starting, appVersion=\n") || text.contains("KavoAgent starting, appVersion=\r\n"));
    EXPECT_TRUE(hasLine(text, "WARN", QString("preferred WS port busy, using %1").arg(endpoint.wsPort)));
}

}  // namespace
