#include "updater/StateFileLock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavo::updater {

StateFileLock::StateFileLock(const QString& filePath, int waitMs) : lockPath_(filePath + QStringLiteral(".lock")) {
    const QByteArray path = QFile::encodeName(lockPath_);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno != EWOULDBLOCK || deadline.hasExpired()) break;
        QThread::msleep(20);
    }
    ::close(fd);
}

// The lock file stays: removing it would let a newcomer lock a fresh file while another
// process still holds the old one.
StateFileLock::~StateFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kavo::updater
