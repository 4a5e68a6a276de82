/*
 * Runs one poll loop that turns lines read from local socket connections into open and close calls
 * on the engine. Received bytes collect in the client's buffer, readFrom cuts them into lines,
 * handleLine puts the answers in the outbox and flush sends what the socket takes. A waiting
 * outbox switches that client from reading to writing. Each client leaves through drop, which also
 * ends its engine stream. listen has to succeed before run, because run polls the socket that
 * listen creates.
 */
#include "apo/host/CaptureClientServer.h"

#include "apo/host/HostLog.h"
#include "apo/platform/ControlPipe.h"
#include "common/FolderRoots.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kavo::host {

CaptureClientServer::CaptureClientServer(AudioEngine& engine) : engine_(engine) {}

CaptureClientServer::~CaptureClientServer() {
    // drop erases the entry, so the iterator moves on before the call.
    for (auto it = clients_.begin(); it != clients_.end();) drop((it++)->first);
    // listenFd_ is set only after the lock was won, so an instance refused by the lock never
    // unlinks the running engine's socket. The lock is let go last, once the socket file is gone.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::filesystem::path CaptureClientServer::socketPath() { return roots::namedObjectPath("KavoAudioEngine.capture"); }

bool CaptureClientServer::listen(std::string* error) {
    // One engine per user: the lock is held for the life of the process (the kernel drops
    // it when the process dies), so a live engine's socket is never taken over.
    const auto lockPath = roots::namedObjectPath("KavoAudioEngine.lock");
    if (lockPath.empty()) {
        if (error) *error = "no usable runtime folder for the capture socket";
        return false;
    }
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        // A missing or unwritable runtime folder, not a second engine.
        if (error) *error = lockPath.string() + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB makes a second engine fail at once instead of waiting. Holding the lock is also what
    // makes the later unlink of the socket path harmless to a live engine.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = "another engine is already running (" + lockPath.string() + ")";
        return false;
    }
    path_ = socketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, or the strcpy below would overrun
    // sun_path: with its 108 bytes on Linux, 107 characters is the longest path that passes.
    if (path_.empty() || path_.native().size() >= sizeof addr.sun_path) {
        if (error) *error = "no usable runtime folder for the capture socket";
        return false;
    }
    std::strcpy(addr.sun_path, path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());  // a socket left by an engine that died
    // The mode is narrowed between bind and listen, so no client can connect before it is in
    // force.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, 16) != 0) {
        if (error) *error = path_.string() + ": " + std::strerror(errno);
        return false;
    }
    KAVO_HOST_LOG("capture clients connect to %s", path_.c_str());
    return true;
}

void CaptureClientServer::run(int stopFd) {
    for (;;) {
        std::vector<pollfd> fds{{stopFd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // A client is not read while its answers wait: its next requests stay in its socket
        // instead of growing the queue.
        for (const auto& [fd, client] : clients_)
            fds.push_back({fd, static_cast<short>(client.outbox.empty() ? POLLIN : POLLOUT), 0});
        if (::poll(fds.data(), fds.size(), nextDeadlineMs(Clock::now())) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on stopFd ends the loop, a hang-up or an error included.
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && apo::pipe::sameUserPeer(fd)) clients_[fd] = {};
            else if (fd >= 0) ::close(fd);
        }
        // Clients start at index 2, after the two fixed entries. One accepted just above is not in
        // fds yet and is first polled in the next round.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            const int fd = fds[i].fd;
            const auto it = clients_.find(fd);
            if (!fds[i].revents || it == clients_.end()) continue;
            if (fds[i].revents & POLLOUT) {
                if (!flush(fd, it->second)) drop(fd);
            } else if (fds[i].revents & POLLIN) {
                readFrom(fd, it->second);
            } else {
                drop(fd);  // hung up or failed while its answers waited
            }
        }
        const auto now = Clock::now();
        for (auto it = clients_.begin(); it != clients_.end();) {
            const int fd = it->first;
            const bool late = !it->second.outbox.empty() && now >= it->second.sendBy;
            ++it;
            if (!late) continue;
            KAVO_HOST_LOG("capture client dropped: answers not read within %d ms", kSendDeadlineMs);
            drop(fd);
        }
    }
}

void CaptureClientServer::readFrom(int fd, Client& client) {
    char chunk[512];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero means the peer closed its end. drop destroys the Client behind the reference, so
    // nothing may touch it afterwards.
    if (n <= 0) {
        drop(fd);
        return;
    }
    client.buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = client.buffer.find('\n')) != std::string::npos;) {
        std::string line = client.buffer.substr(0, eol);
        client.buffer.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handleLine(client, line);
    }
    // Only the unfinished rest is measured, since complete lines are already consumed. For
    // example, 1000 bytes held plus a full chunk of 512 without a newline make 1512, which is over
    // the limit.
    if (client.buffer.size() > kMaxLine) {
        queue(client, "error line too long\n");
        flush(fd, client);
        drop(fd);
        return;
    }
    if (!flush(fd, client)) drop(fd);
}

void CaptureClientServer::handleLine(Client& client, const std::string& line) {
    if (line == "list") {
        for (const auto& e : engine_.endpoints()) queue(client, "endpoint " + e.id + " " + e.friendlyName + "\n");
        queue(client, "end\n");
    } else if (line.rfind("open ", 0) == 0 && client.endpoint.empty()) {
        const std::string id = line.substr(5);
        std::string error;
        if (engine_.openClient(id, &error)) {
            client.endpoint = id;
            queue(client, "ok " + id + "\n");
        } else {
            KAVO_HOST_LOG("capture client refused: %s", error.c_str());
            queue(client, "error " + error + "\n");
        }
    } else {
        queue(client, "error unknown request\n");
    }
}

void CaptureClientServer::queue(Client& client, const std::string& text) {
    // The deadline counts from the first text put in an empty outbox. Neither later answers nor
    // partial sends extend it.
    if (client.outbox.empty()) client.sendBy = Clock::now() + std::chrono::milliseconds(kSendDeadlineMs);
    client.outbox += text;
}

bool CaptureClientServer::flush(int fd, Client& client) {
    while (!client.outbox.empty()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(fd, client.outbox.data(), client.outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.outbox.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A full socket counts as success: the rest stays in the outbox until poll reports
            // room.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

int CaptureClientServer::nextDeadlineMs(Clock::time_point now) const {
    int wait = -1;
    for (const auto& [fd, client] : clients_) {
        if (client.outbox.empty()) continue;
        // Rounding up keeps poll from waking early and spinning: 0.4 ms left gives a wait of 1,
        // not 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(client.sendBy - now).count();
        const int ms = left < 0 ? 0 : static_cast<int>(left);
        if (wait < 0 || ms < wait) wait = ms;
    }
    return wait;
}

void CaptureClientServer::drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    if (!it->second.endpoint.empty()) engine_.closeClient(it->second.endpoint);
    ::close(fd);
    clients_.erase(it);
}

}  // namespace kavo::host
