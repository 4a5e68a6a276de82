// One KavoStudio per user: the claim, the hand-over to a running window, and what the window's
// socket listens to.
#include "platform/UiSingleInstance.h"

#include "EventLoopWait.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QLocalSocket>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kavo::shell::platform::UiSingleInstance;
using kavo::test::waitFor;
using Claim = UiSingleInstance::Claim;

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        QObject::connect(first.get(), &UiSingleInstance::showRequested, [this] { heard << "show"; });
        QObject::connect(first.get(), &UiSingleInstance::closeRequested, [this] { heard << "close"; });
        ASSERT_EQ(first->claim(noSleep), Claim::First);
    }
    QString socketPath() const { return QString::fromStdString((roots.runtime() / "KavoStudioUiSingleton").string()); }
    // Writes the pieces one by one, each sent before the next, then hangs up.
    void say(const QList<QByteArray>& pieces) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        ASSERT_TRUE(socket.waitForConnected(2000));
        for (const QByteArray& piece : pieces) {
            socket.write(piece);
            socket.waitForBytesWritten(2000);
            waitFor([] { return false; }, 50);
        }
        socket.disconnectFromServer();
        waitFor([] { return false; }, 100);
    }

    kavo::test::TempRoots roots;
    std::function<void(int)> noSleep = [](int) {};
    std::unique_ptr<UiSingleInstance> first = std::make_unique<UiSingleInstance>();
    QStringList heard;
};

TEST_F(SingleInstance, ALaterStartWaitsForTheWindowThenHandsOver) {
    std::vector<int> sleeps;
    UiSingleInstance second;
    EXPECT_EQ(second.claim([&](int ms) { sleeps.push_back(ms); }), Claim::NoWindow);  // no window yet
    EXPECT_EQ(sleeps, std::vector<int>(UiSingleInstance::kAttempts - 1, 500));

    ASSERT_TRUE(first->listen());
    UiSingleInstance third;
    EXPECT_EQ(third.claim(noSleep), Claim::HandedOver);
    EXPECT_TRUE(waitFor([&] { return heard == QStringList{"show"}; }));
}

TEST_F(SingleInstance, TheRoleGoesToTheNextStartOnceTheFirstHasEnded) {
    ASSERT_TRUE(first->listen());
    first.reset();  // the first start ends
    UiSingleInstance next;
    EXPECT_EQ(next.claim(noSleep), Claim::First);
    EXPECT_TRUE(next.listen());
}

TEST_F(SingleInstance, HearsOnlyTheExactRequestsEvenInPieces) {
    ASSERT_TRUE(first->listen());
    say({"sh", "ow"});
    say({"close\n"});
    say({"CLOSE"});
    say({"clo"});  // hung up half-way
    say({"x"});
    say({"close"});
    EXPECT_EQ(heard, (QStringList{"show", "close"}));
}

TEST_F(SingleInstance, IgnoresPeersOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(first->listen());
    // Open the way to the socket, as a careless folder mode would; the peer check still holds.
    chmod(roots.base().c_str(), 0755);
    chmod(roots.runtime().c_str(), 0755);
    chmod(socketPath().toLocal8Bit().constData(), 0777);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (!socket.waitForConnected(2000)) _exit(3);
        socket.write("close");
        socket.waitForBytesWritten(2000);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) waitFor([] { return false; }, 20);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);  // it got through to the socket...
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(heard.isEmpty());  // ...and was not heard
    say({"close"});
    EXPECT_EQ(heard, QStringList{"close"});
}

}  // namespace
