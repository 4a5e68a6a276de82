#pragma once
// A small control-pipe client for tests: connects to the socket, writes raw bytes or JSON
// lines, and reads the server's lines back (waiting at most a few seconds for each).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavo::test {

class PipeTestClient {
public:
    // Retries while the server is still making its socket.
    bool connect(const std::filesystem::path& path) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~PipeTestClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void sendRaw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const nlohmann::json& message) { sendRaw(message.dump() + "\n"); }

    // The next line, or nothing when none arrives within `timeoutMs` or the server closed.
    std::optional<std::string> readLine(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::optional<nlohmann::json> read(int timeoutMs = 5000) {
        auto line = readLine(timeoutMs);
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }
    // Skips events until a message that is not an event arrives.
    std::optional<nlohmann::json> readReply(int timeoutMs = 5000) {
        for (;;) {
            auto message = read(timeoutMs);
            if (!message || (*message)["type"] != "event") return message;
        }
    }
    bool closedByServer() const { return closed_; }

private:
    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace kavo::test
