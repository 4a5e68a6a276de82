// KavoStudio as a program, offscreen, in a copied program folder with the real KavoAgent: the
// start of a missing agent, the hand-over of a second start, the agent's Quit, the watchdog's
// following of a restarted agent and its bound, and the exit codes.
#include "StagedProgram.h"

#include <gtest/gtest.h>

#include "UiShellLauncher.h"

#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

using kavo::test::EndpointValues;
using kavo::test::q;
using kavo::test::readText;
using kavo::test::StagedProgram;
using kavo::test::waitFor;
namespace fs = std::filesystem;

class Studio : public ::testing::Test {
protected:
    QString shellLog() const { return program.log("cefui"); }
    bool shown() const { return shellLog().contains("window shown (first frame ready)"); }

    // Says `request` on KavoStudio's single-instance socket, as the agent and a second start do.
    bool tell(const QByteArray& request) const {
        QLocalSocket socket;
        socket.connectToServer(q(program.roots.runtime() / "KavoStudioUiSingleton"));
        if (!socket.waitForConnected(2000)) return false;
        socket.write(request);
        socket.waitForBytesWritten(2000);
        socket.disconnectFromServer();
        return true;
    }

    // The agent's Quit: its termination request takes the same road.
    static void quitAgent(pid_t pid) {
        ::kill(pid, SIGTERM);
        waitFor([&] { return ::kill(pid, 0) != 0; }, 10000);
    }

    // The shell log's line for a page of this agent, with the agent's port and the token masked.
    static QString loaded(const EndpointValues& agent, const char* page) {
        return QStringLiteral("loadEnd status=200 url=%1%2#kavoWsPort=%3&kavoToken=***")
            .arg(QString::fromStdString(agent.httpBase), page)
            .arg(agent.wsPort);
    }
    // The agent opens its picker only for a page that connected with the right token.
    bool onPicker(const EndpointValues& agent) const {
        return shellLog().contains(loaded(agent, "plugins/devices/Shell/ui/index.html"));
    }

    StagedProgram program;
};

TEST_F(Studio, StartsTheAgentShowsItsPageAndClosesOnTheAgentsQuit) {
    QProcess& studio = program.start("KavoStudio");
    const EndpointValues agent = program.waitForEndpoint();
    ASSERT_EQ(program.detachedAgents(), std::vector<pid_t>{pid_t(agent.pid)});
    ASSERT_TRUE(waitFor([&] { return shown() && onPicker(agent); }, 60000)) << shellLog().toStdString();
    const QString log = shellLog();
    EXPECT_TRUE(log.contains("boot url: " + QString::fromStdString(agent.httpBase) + "ui/loading.html#kavoWsPort="));
    EXPECT_TRUE(log.contains(loaded(agent, "ui/loading.html"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromStdString(agent.token)));
    EXPECT_TRUE(fs::exists(program.dir / "log/cefui/chromium.log"));
    EXPECT_TRUE(fs::is_directory(program.roots.local() / "KavoStudio/cef-cache"));

    // The agent's Quit closes the window, and nothing starts the agent again.
    quitAgent(pid_t(agent.pid));
    ASSERT_TRUE(StagedProgram::ended(studio, 20000));
    EXPECT_EQ(studio.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(studio.exitCode(), 0);
    EXPECT_TRUE(shellLog().contains("browser closed -> quit message loop"));
    EXPECT_TRUE(program.detachedAgents().empty());
}

TEST_F(Studio, ASecondStartShowsTheFirstWindowAndEnds) {
    program.start("KavoAgent");
    const EndpointValues agent = program.waitForEndpoint();
    QProcess& first = program.start("KavoStudio");
    ASSERT_TRUE(waitFor([&] { return shown() && onPicker(agent); }, 60000)) << shellLog().toStdString();

    QProcess& second = program.start("KavoStudio");
    ASSERT_TRUE(StagedProgram::ended(second, 20000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return shellLog().contains("window shown from tray"); }));
    EXPECT_EQ(shellLog().count("=== CefUiClient start ==="), 1);

    // Only the exact requests count.
    for (const QByteArray& request : {QByteArray("close\n"), QByteArray("CLOSE"), QByteArray("closed"), QByteArray("x")})
        EXPECT_TRUE(tell(request)) << request.toStdString();
    EXPECT_FALSE(first.waitForFinished(1500));
    EXPECT_TRUE(tell("close"));
    ASSERT_TRUE(StagedProgram::ended(first, 20000));
    EXPECT_EQ(first.exitCode(), 0);
}

// The tray's Open, its icon and Check for updates all start the program folder's KavoStudio.
TEST_F(Studio, TheAgentsOpenStartsTheWindowAndShowsItAgainLater) {
    program.start("KavoAgent");
    const EndpointValues agent = program.waitForEndpoint();
    // The launched window inherits this process's environment: give it the copy's.
    const QProcessEnvironment env = program.environment();
    std::vector<std::pair<QByteArray, QByteArray>> saved;
    for (const char* name : {"QT_QPA_PLATFORM", "KAVO_DEVICE_FIXTURE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        saved.emplace_back(name, qgetenv(name));
        qputenv(name, env.value(name).toUtf8());
    }
    kavo::agent::launchUiShell(q(program.dir));
    ASSERT_TRUE(waitFor([&] { return shown() && onPicker(agent); }, 60000)) << shellLog().toStdString();
    ASSERT_EQ(program.detachedStudios().size(), 1u);
    kavo::agent::launchUiShell(q(program.dir));
    EXPECT_TRUE(waitFor([&] { return shellLog().contains("window shown from tray"); }));
    EXPECT_TRUE(waitFor([&] { return program.detachedStudios().size() == 1; }));  // the second one ended
    quitAgent(pid_t(agent.pid));
    EXPECT_TRUE(waitFor([&] { return program.detachedStudios().empty(); }));
    for (const auto& [name, value] : saved) value.isNull() ? qunsetenv(name) : qputenv(name, value);
}

// A debugging port would open the page and its token to every local process.
TEST_F(Studio, OpensARemoteDebuggingPortOnlyWhenTheSettingAsksForOne) {
    program.start("KavoAgent");
    const EndpointValues agent = program.waitForEndpoint();
    for (const bool asked : {false, true}) {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        QProcessEnvironment env = program.environment();
        env.insert("QTWEBENGINE_REMOTE_DEBUGGING", QStringLiteral("127.0.0.1:%1").arg(port));  // inherited, not ours
        if (asked) env.insert("KAVO_REMOTE_DEBUGGING_PORT", QString::number(port));
        const int before = shellLog().count("window shown (first frame ready)");
        QProcess& studio = program.start("KavoStudio", {}, env);
        ASSERT_TRUE(waitFor([&] { return shellLog().count("window shown (first frame ready)") > before; }, 60000));
        const auto connects = [port] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(1000);
        };
        if (asked)
            EXPECT_TRUE(waitFor(connects, 10000));
        else
            EXPECT_FALSE(connects());
        EXPECT_TRUE(tell("close"));
        ASSERT_TRUE(StagedProgram::ended(studio, 20000));
    }
}

TEST_F(Studio, FollowsARestartedAgentToItsNewToken) {
    QProcess& studio = program.start("KavoStudio");
    const EndpointValues before = program.waitForEndpoint();
    ASSERT_TRUE(waitFor([&] { return shown(); }, 60000)) << shellLog().toStdString();

    ASSERT_TRUE(waitFor([&] { return onPicker(before); }, 60000));

    // The agent dies; the watchdog starts it again and the page follows its new port and token
    // (a new HTTP port too) up to the new agent's picker.
    ::kill(pid_t(before.pid), SIGKILL);
    const EndpointValues after = program.waitForEndpoint(before.pid, 30000);
    ASSERT_NE(after.token, before.token);
    EXPECT_TRUE(waitFor([&] { return onPicker(after); }, 30000)) << shellLog().toStdString();
    EXPECT_TRUE(shellLog().contains(loaded(after, "ui/loading.html")));
    EXPECT_EQ(program.detachedAgents(), std::vector<pid_t>{pid_t(after.pid)});
    quitAgent(pid_t(after.pid));
    ASSERT_TRUE(StagedProgram::ended(studio, 20000));
    EXPECT_EQ(studio.exitCode(), 0);
}

TEST_F(Studio, StopsStartingAnAgentThatNeverComesBack) {
    QProcess& studio = program.start("KavoStudio");
    const EndpointValues agent = program.waitForEndpoint();
    ASSERT_TRUE(waitFor([&] { return shown(); }, 60000));

    // From now on every start of KavoAgent only leaves a mark: the agent never comes back.
    const fs::path starts = program.roots.base() / "starts.txt";
    fs::remove(program.dir / "KavoAgent");
    std::ofstream(program.dir / "KavoAgent") << "#!/bin/sh\necho start >> '" << starts.string() << "'\n";
    fs::permissions(program.dir / "KavoAgent", fs::perms::owner_all);
    ::kill(pid_t(agent.pid), SIGKILL);

    const auto count = [&] { return readText(q(starts)).count("start"); };
    // Once at once, then every 10 s: five starts in about 40 s, then no more.
    EXPECT_TRUE(waitFor([&] { return count() == 5; }, 70000)) << count();
    waitFor([] { return false; }, 14000);
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(studio.state(), QProcess::Running);  // the window stays
    EXPECT_TRUE(tell("close"));
    ASSERT_TRUE(StagedProgram::ended(studio, 20000));
    EXPECT_EQ(studio.exitCode(), 0);
}

TEST_F(Studio, WithoutAnAgentEndsWithOne) {
    fs::remove(program.dir / "KavoAgent");
    QProcess& studio = program.start("KavoStudio");
    ASSERT_TRUE(StagedProgram::ended(studio, 30000));  // about 10 s of polling
    EXPECT_EQ(studio.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(studio.readAllStandardError()).contains("无法连接 KavoAgent（端点文件缺失）"));
    EXPECT_FALSE(fs::exists(program.roots.local() / "KavoStudio/cef-cache"));
}

TEST_F(Studio, AStartThatFindsTheFirstStillStartingEndsWithoutItsWindow) {
    // The first start holds the mutex but has no window yet.
    const fs::path mutex = program.roots.runtime() / "KavoStudioUiSingleton_Mutex";
    const int fd = ::open(mutex.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    QProcess& studio = program.start("KavoStudio");
    ASSERT_TRUE(StagedProgram::ended(studio, 30000));  // 12 attempts 500 ms apart
    EXPECT_EQ(studio.exitCode(), 0);
    EXPECT_TRUE(program.detachedAgents().empty());
    EXPECT_FALSE(fs::exists(program.roots.local() / "KavoStudio/cef-cache"));
    ::close(fd);
}

}  // namespace
