/*
 * Maps the control pipe's Windows-style name to a socket path, tests whether a socket is there,
 * and checks which user is at the far end of a connection.
 */
#include "services/platform/ControlPipeClient.h"

#include "apo/platform/ControlPipe.h"
#include "common/FolderRootsQt.h"

#include <QFile>

#include <sys/stat.h>

namespace kavo::services::pipe {

QString controlPipePath() {
    return roots::qt::namedObjectPath(QStringLiteral("\\\\.\\pipe\\") + QLatin1String(kControlPipeName));
}

bool isControlPipeAvailable(const QString& path) {
    if (path.isEmpty()) return false;
    struct stat st {};
    // lstat() judges the entry itself, so a symbolic link to a socket does not count.
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool serverIsSameUser(qintptr socketDescriptor) {
    return socketDescriptor >= 0 && apo::pipe::sameUserPeer(static_cast<int>(socketDescriptor));
}

}  // namespace kavo::services::pipe
