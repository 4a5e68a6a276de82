// KavoStudio's windows are asked to close with a "close" message on its single-instance socket.
// The socket's peer is checked first: its executable must be the program folder's KavoStudio.
#include "platform/UiShellWindows.h"

#include "UiShellLauncher.h"

#include "common/FolderRootsQt.h"

#include <QDebug>
#include <QFileInfo>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace kavo::agent {

namespace {

constexpr int kConnectTimeoutMs = 500;

pid_t peerPid(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.uid == getuid() ? cred.pid : -1;
}

}  // namespace

void closeUiShellWindows(const QString& programDir) {
    const QString target = QFileInfo(uiShellProgram(programDir)).canonicalFilePath();
    if (target.isEmpty()) return;
    QLocalSocket socket;
    socket.connectToServer(roots::qt::namedObjectPath("KavoStudioUiSingleton"));
    if (!socket.waitForConnected(kConnectTimeoutMs)) return;
    const pid_t pid = peerPid(socket);
    const QString image = pid > 0 ? QFileInfo(QString("/proc/%1/exe").arg(pid)).canonicalFilePath() : QString();
    if (pid > 0 && pid != getpid() && image == target) {
        socket.write("close");
        socket.waitForBytesWritten(kConnectTimeoutMs);
        qInfo().noquote() << QStringLiteral("asked KavoStudio (pid %1) to close its windows").arg(pid);
    }
    socket.disconnectFromServer();
}

}  // namespace kavo::agent
