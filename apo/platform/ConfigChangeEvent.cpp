/*
 * Lets a listener thread sleep in one poll on two descriptors, a stop eventfd and an inotify
 * watch, and tells it which one woke it. createStop and watch come before wait, which polls the
 * descriptors they left; without a watch it waits for stop alone. Signalling is a plain write to
 * the file, whose closing raises the event that wait looks for.
 */
#include "apo/platform/ConfigChangeEvent.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kavo::apo {

ConfigChangeEvent::ConfigChangeEvent() = default;

ConfigChangeEvent::~ConfigChangeEvent() {
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (stopFd_ >= 0) close(stopFd_);
}

bool ConfigChangeEvent::createStop() {
    if (stopFd_ < 0) stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) lastError_ = errno;
    return stopFd_ >= 0;
}

bool ConfigChangeEvent::watch(const std::filesystem::path& file) {
    // Opened for reading only, so making the file wakes no other listener.
    const int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) close(fd);
    // Non-blocking, because wait reads until the queue is empty and the last read must fail rather
    // than hang.
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd_ < 0) {
        lastError_ = errno;
        return false;
    }
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    watchFd_ = inotify_add_watch(inotifyFd_, folder.c_str(), IN_CLOSE_WRITE);
    if (watchFd_ < 0) {
        lastError_ = errno;
        close(inotifyFd_);
        inotifyFd_ = -1;
        return false;
    }
    name_ = file.filename().string();
    return true;
}

ConfigChangeEvent::Wake ConfigChangeEvent::wait() {
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
        const int n = poll(fds, inotifyFd_ >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            return Wake::Failed;
        }
        // Stop is looked at first, so it wins when both are ready; nothing reads the eventfd, so
        // later waits return Stop too.
        if (fds[0].revents) return Wake::Stop;
        if (!(fds[1].revents & POLLIN)) continue;
        bool changed = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Other files in the folder raise events too; a batch without this name leads back
                // to poll.
                if (e->len && name_ == e->name) changed = true;
                // Records vary in length: a 16-byte header plus len bytes of padded name, so with
                // len 16 the next starts 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (changed) return Wake::Changed;
    }
}

void ConfigChangeEvent::stop() {
    const uint64_t one = 1;
    if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
}

bool signalConfigChange(const std::filesystem::path& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The content does not matter; keep the file from growing without bound.
    const bool ok = ftruncate(fd, 0) == 0 && write(fd, "1", 1) == 1;
    close(fd);
    return ok;
}

}  // namespace kavo::apo
