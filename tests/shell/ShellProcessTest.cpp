// KavoStudio as a program, offscreen, in a copied program folder with the real KavoAgent: the
// start of a missing agent, the hand-over of a second start, the agent's Quit, the watchdog's
// following of a restarted agent and its bound, and the exit codes.
#include "StagedProgram.h"

#include <gtest/gtest.h>

#include <QLocalSocket>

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

    // The agent's log is written in blocks; it is complete once the agent has ended.
    QString agentLogAfterEnding(pid_t pid) {
        ::kill(pid, SIGTERM);
        waitFor([&] { return ::kill(pid, 0) != 0; }, 10000);
        return program.log("agent");
    }

    QString loadedUrl(const EndpointValues& agent) const {
        return QStringLiteral("loadEnd status=200 url=%1ui/loading.html#kavoWsPort=%2&kavoToken=***")
            .arg(QString::fromStdString(agent.httpBase))
            .arg(agent.wsPort);
    }

    StagedProgram program;
};

TEST_F(Studio, StartsTheAgentShowsItsPageAndClosesOnTheAgentsQuit) {
    QProcess& studio = program.start("KavoStudio");
    const qint64 studioPid = studio.processId();
    const EndpointValues agent = program.waitForEndpoint();
    ASSERT_EQ(program.detachedAgents(), std::vector<pid_t>{pid_t(agent.pid)});
    ASSERT_TRUE(waitFor([&] { return shown(); }, 60000)) << shellLog().toStdString();
    const QString log = shellLog();
    EXPECT_TRUE(log.contains("boot url: " + QString::fromStdString(agent.httpBase) + "ui/loading.html#kavoWsPort="));
    EXPECT_TRUE(log.contains(loadedUrl(agent))) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromStdString(agent.token)));
    EXPECT_TRUE(fs::exists(program.dir / "log/cefui/chromium.log"));
    EXPECT_TRUE(fs::is_directory(program.roots.local() / "KavoStudio/cef-cache"));

    // The agent's Quit (its termination request takes the same road) closes the window.
    const QString agentLog = agentLogAfterEnding(pid_t(agent.pid));
    ASSERT_TRUE(StagedProgram::ended(studio, 20000));
    EXPECT_EQ(studio.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(studio.exitCode(), 0);
    EXPECT_TRUE(shellLog().contains("browser closed -> quit message loop"));
    EXPECT_TRUE(agentLog.contains("[WS] UI connected")) << agentLog.toStdString();  // the token was right
    EXPECT_TRUE(agentLog.contains("asked KavoStudio (pid " + QString::number(studioPid) + ") to close"));
}

TEST_F(Studio, ASecondStartShowsTheFirstWindowAndEnds) {
    program.start("KavoAgent");
    program.waitForEndpoint();
    QProcess& first = program.start("KavoStudio");
    ASSERT_TRUE(waitFor([&] { return shown(); }, 60000)) << shellLog().toStdString();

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

TEST_F(Studio, FollowsARestartedAgentToItsNewToken) {
    QProcess& studio = program.start("KavoStudio");
    const EndpointValues before = program.waitForEndpoint();
    ASSERT_TRUE(waitFor([&] { return shown(); }, 60000)) << shellLog().toStdString();

    // The agent dies; the watchdog starts it again and the page follows its new token.
    ::kill(pid_t(before.pid), SIGKILL);
    const EndpointValues after = program.waitForEndpoint(before.pid, 30000);
    ASSERT_NE(after.token, before.token);
    EXPECT_TRUE(waitFor([&] { return shellLog().count("loadEnd status=200") == 2; }, 30000)) << shellLog().toStdString();
    EXPECT_TRUE(shellLog().contains(loadedUrl(after)));
    // The page's new connection was accepted with the new token.
    const QString agentLog = agentLogAfterEnding(pid_t(after.pid));
    EXPECT_TRUE(agentLog.contains("[WS] UI connected")) << agentLog.toStdString();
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
