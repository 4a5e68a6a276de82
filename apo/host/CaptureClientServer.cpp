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

namespace {

void sendText(int fd, const std::string& text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

CaptureClientServer::CaptureClientServer(AudioEngine& engine) : engine_(engine) {}

CaptureClientServer::~CaptureClientServer() {
    for (auto it = clients_.begin(); it != clients_.end();) drop((it++)->first);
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
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = "another engine is already running (" + lockPath.string() + ")";
        return false;
    }
    path_ = socketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.native().size() >= sizeof addr.sun_path) {
        if (error) *error = "no usable runtime folder for the capture socket";
        return false;
    }
    std::strcpy(addr.sun_path, path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());  // a socket left by an engine that died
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
        for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && apo::pipe::sameUserPeer(fd)) clients_[fd] = {};
            else if (fd >= 0) ::close(fd);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            const int fd = fds[i].fd;
            char chunk[512];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                drop(fd);
                continue;
            }
            Client& client = clients_[fd];
            client.buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = client.buffer.find('\n')) != std::string::npos;) {
                std::string line = client.buffer.substr(0, eol);
                client.buffer.erase(0, eol + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                handleLine(fd, client, line);
            }
            if (client.buffer.size() > kMaxLine) {
                sendText(fd, "error line too long\n");
                drop(fd);
            }
        }
    }
}

void CaptureClientServer::handleLine(int fd, Client& client, const std::string& line) {
    if (line == "list") {
        for (const auto& e : engine_.endpoints()) sendText(fd, "endpoint " + e.id + " " + e.friendlyName + "\n");
        sendText(fd, "end\n");
    } else if (line.rfind("open ", 0) == 0 && client.endpoint.empty()) {
        const std::string id = line.substr(5);
        std::string error;
        if (engine_.openClient(id, &error)) {
            client.endpoint = id;
            sendText(fd, "ok " + id + "\n");
        } else {
            KAVO_HOST_LOG("capture client refused: %s", error.c_str());
            sendText(fd, "error " + error + "\n");
        }
    } else {
        sendText(fd, "error unknown request\n");
    }
}

void CaptureClientServer::drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    if (!it->second.endpoint.empty()) engine_.closeClient(it->second.endpoint);
    ::close(fd);
    clients_.erase(it);
}

}  // namespace kavo::host
