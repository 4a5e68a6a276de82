/*
 * Runs a local socket server whose waits for clients, bytes and buffer space end early on a
 * WakeSignal. PipeListener::acquire gives callers of one path the same listener, accept hands out
 * a client descriptor, and PipeConnection owns one descriptor and moves bytes over it. The waits
 * see a signal but leave it set; only consume clears it, so a server told to stop leaves its later
 * waits at once as well. Checking the peer is up to the caller: accept does not call sameUserPeer.
 */
#include "apo/platform/ControlPipe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavo::apo::pipe {

bool sameUserPeer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
}

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeSignal::~WakeSignal() {
    if (fd_ >= 0) close(fd_);
}
void WakeSignal::signal() noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = write(fd_, &one, sizeof one);
}
// One read returns the whole eventfd count and resets it to 0, so three signals before it make one
// wake-up; with nothing signalled the non-blocking read fails and gives false.
bool WakeSignal::consume() noexcept {
    uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count != 0;
}

namespace {

bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for its terminating zero: sun_path holds 108 bytes on Linux, so 107 is
    // the longest text, and a longer one is turned away rather than cut.
    if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// A socket file whose server still answers is someone else's; one that refuses is stale.
bool socketIsLive(const sockaddr_un& addr) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    return live;
}

std::mutex g_listenersLock;
// Weak pointers, so the map never keeps a socket open; once the last server lets go, the next
// acquire makes a new one under the same key.
std::map<std::string, std::weak_ptr<PipeListener>> g_listeners;

std::string errnoText(const char* what) { return std::string(what) + " errno=" + std::to_string(errno) + " (" + std::strerror(errno) + ")"; }

}  // namespace

std::shared_ptr<PipeListener> PipeListener::acquire(const std::filesystem::path& path, std::string* error) {
    std::lock_guard lock(g_listenersLock);
    if (auto existing = g_listeners[path.string()].lock()) return existing;

    sockaddr_un addr{};
    if (!fillAddress(path, addr)) {
        if (error) *error = "pipe path unusable: " + path.string();
        return nullptr;
    }
    if (socketIsLive(addr)) {
        if (error) *error = "pipe served by another process: " + path.string();
        return nullptr;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return nullptr;
    }
    // bind fails on a path that exists, so a leftover file goes first, but only after the probe
    // above got no answer.
    unlink(addr.sun_path);
    // Only the owner may connect; the peer check below holds the same line.
    const mode_t oldMask = umask(0177);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    umask(oldMask);
    struct stat st{};
    if (!bound || listen(fd, SOMAXCONN) != 0 || stat(addr.sun_path, &st) != 0) {
        if (error) *error = errnoText(bound ? "listen" : "bind");
        close(fd);
        return nullptr;
    }
    std::shared_ptr<PipeListener> listener(new PipeListener(fd, path, st.st_ino));
    g_listeners[path.string()] = listener;
    return listener;
}

PipeListener::PipeListener(int fd, std::filesystem::path path, unsigned long long inode)
    : fd_(fd), path_(std::move(path)), inode_(inode) {}

PipeListener::~PipeListener() {
    // Remove the socket file only while it is still ours.
    struct stat st{};
    if (stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
    close(fd_);
}

PipeListener::Wait PipeListener::accept(const WakeSignal& wake, int& client) const {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        // Checked before the client, so a wake-up wins when both are ready and the client stays
        // queued.
        if (fds[1].revents) return Wait::Woken;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents) return Wait::Failed;
            continue;
        }
        // Another server of the process may have taken this client first.
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            client = fd;
            return Wait::Client;
        }
        // The listening socket is non-blocking, so losing that race gives EAGAIN and a new wait,
        // not a blocked thread.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return Wait::Failed;
    }
}

PipeConnection::~PipeConnection() {
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
    }
}

long PipeConnection::read(char* buffer, std::size_t capacity, int timeoutMs, const WakeSignal& wake,
                          const WakeSignal* alert) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}, {alert ? alert->fd() : -1, POLLIN, 0}};
    const int ready = poll(fds, alert ? 3 : 2, timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (fds[1].revents || !fds[0].revents) return 0;
    const ssize_t n = recv(fd_, buffer, capacity, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // recv gives 0 when the peer has closed; that becomes -1, because 0 already means that nothing
    // arrived. capacity must therefore be above 0.
    return n > 0 ? n : -1;
}

bool PipeConnection::writeAll(const std::string& text, int deadlineMs, const WakeSignal& wake) {
    if (fd_ < 0 || broken_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking, which leaves
        // the waiting to poll with its time limit; MSG_NOSIGNAL turns a vanished client into an
        // error instead of SIGPIPE.
        const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
        // Only the time still left is waited for: with a deadline of 200 ms and 150 gone, 50.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
    }
    // A part already sent cannot be taken back, so a cut-off message spoils the stream and later
    // calls fail at once.
    broken_ = done < text.size();
    return !broken_;
}

void waitOrWake(const WakeSignal& wake, int ms) {
    pollfd fd{wake.fd(), POLLIN, 0};
    poll(&fd, 1, ms);
}

}  // namespace kavo::apo::pipe
