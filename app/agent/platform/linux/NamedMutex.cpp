// The mutex is a lock file in the runtime folder held with flock; the kernel drops the lock
// with the last descriptor, also when the process is killed.
#include "platform/NamedMutex.h"

#include "common/FolderRoots.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kavo::agent::platform {

NamedMutex::NamedMutex(const QString& name) {
    const auto path = roots::namedObjectPath(name.toStdString());
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::Owned;
        return;
    }
    state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    ::close(fd_);
    fd_ = -1;
}

// The file stays: removing it would let a newcomer lock a fresh file while another process
// still waits on the old one.
NamedMutex::~NamedMutex() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kavo::agent::platform
