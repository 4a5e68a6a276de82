#include "platform/UiShellWindows.h"

#include "TempRoots.h"
#include "WsTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>

#include <filesystem>

namespace {

using kavo::agent::closeUiShellWindows;
using kavo::test::TempRoots;
using kavo::test::waitFor;
namespace fs = std::filesystem;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Copies the stand-in into `folder` as that folder's KavoStudio and starts it.
std::unique_ptr<QProcess> startUiShellIn(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(QCoreApplication::applicationDirPath().toStdString() + "/kavo_fake_ui_shell", folder / "KavoStudio");
    auto process = std::make_unique<QProcess>();
    process->start(q(folder / "KavoStudio"), {});
    EXPECT_TRUE(process->waitForStarted(5000));
    return process;
}

class UiShellWindows : public ::testing::Test {
protected:
    // The socket file appears when it is bound, a moment before it accepts: wait for a connection.
    void waitListening() {
        EXPECT_TRUE(waitFor(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(q(roots.runtime() / "KavoStudioUiSingleton"));
                const bool accepted = probe.waitForConnected(100);
                probe.abort();
                return accepted;
            },
            15000));
    }
    TempRoots roots;
};

TEST_F(UiShellWindows, TheProgramFoldersKavoStudioIsToldToClose) {
    auto shell = startUiShellIn(roots.base() / "program");
    waitListening();
    closeUiShellWindows(q(roots.base() / "program"));
    ASSERT_TRUE(shell->waitForFinished(5000));
    // Only a received "close" gives exit code 0.
    EXPECT_EQ(shell->exitCode(), 0);
}

TEST_F(UiShellWindows, AKavoStudioOfAnotherFolderIsLeftAlone) {
    auto shell = startUiShellIn(roots.base() / "elsewhere");
    waitListening();
    fs::create_directories(roots.base() / "program");
    // The program folder gets the same file under the same name, so the running copy differs from
    // it by its folder alone.
    fs::copy_file(roots.base() / "elsewhere/KavoStudio", roots.base() / "program/KavoStudio");
    closeUiShellWindows(q(roots.base() / "program"));
    EXPECT_FALSE(shell->waitForFinished(300));
    // Waits after the kill so that the process has ended before its QProcess is destroyed.
    shell->kill();
    shell->waitForFinished(5000);
}

TEST_F(UiShellWindows, ThisProcessIsNeverAsked) {
    fs::create_directories(roots.base() / "program");
    // Through the link, the program folder's KavoStudio resolves to this very test binary.
    fs::create_symlink(QCoreApplication::applicationFilePath().toStdString(), roots.base() / "program/KavoStudio");
    QLocalServer server;
    ASSERT_TRUE(server.listen(q(roots.runtime() / "KavoStudioUiSingleton")));
    QByteArray received;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, [&, socket] { received += socket->readAll(); });
    });
    closeUiShellWindows(q(roots.base() / "program"));
    // The server's signals need the event loop; without this wait the buffer would be empty even
    // if a message had been sent.
    kavo::test::spin(100);
    EXPECT_TRUE(received.isEmpty());
}

}  // namespace
