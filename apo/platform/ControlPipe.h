#pragma once
// The named control pipe on Linux: a Unix domain stream socket in the runtime folder.
// Pipe instances of one name become one listening socket shared by every server of the
// process, so any waiting server may take a connecting client, as with pipe instances.
// Each server waits on its own wake-up descriptor beside the socket, so stopping one
// server never depends on which server accepts a connection.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kavo::apo::pipe {

// Decides whether the peer of an accepted connection is served.
using PeerCheck = std::function<bool(int fd)>;
// The peer runs as this process's effective user (SO_PEERCRED).
bool sameUserPeer(int fd);

// A wake-up flag that poll can wait on (an eventfd). Signalling never blocks.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    void signal() noexcept;
    // Whether it was signalled; clears it, so it can be signalled again.
    bool consume() noexcept;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class PipeListener {
public:
    // The process's listening socket at `path`, made on first use; null with `error` when
    // the socket cannot be made (for instance another process serves that path).
    static std::shared_ptr<PipeListener> acquire(const std::filesystem::path& path, std::string* error);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;
    int fd() const { return fd_; }

    enum class Wait { Client, Woken, Failed };
    // Blocks until a client is accepted (its descriptor in `client`) or `wake` is signalled.
    Wait accept(const WakeSignal& wake, int& client) const;

private:
    PipeListener(int fd, std::filesystem::path path, unsigned long long inode);
    int fd_;
    std::filesystem::path path_;
    unsigned long long inode_;
};

// One accepted client; closes the descriptor when destroyed.
class PipeConnection {
public:
    explicit PipeConnection(int fd) : fd_(fd) {}
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;
    int fd() const { return fd_; }

    // Waits up to `timeoutMs` for bytes, `wake` or `alert`; reads at most `capacity` bytes.
    // Returns the count, 0 when nothing arrived (or `wake` was signalled), -1 when the client
    // is gone or failed. `alert` only ends the wait: the caller consumes it.
    long read(char* buffer, std::size_t capacity, int timeoutMs, const WakeSignal& wake,
              const WakeSignal* alert = nullptr);
    // Writes all of `text` without ever blocking longer than `deadlineMs` in all, and not
    // beyond `wake`: a client that stops reading must not hold the server thread (and with it
    // the effect's release or the engine's exit). False on a failed or empty write, at the
    // deadline and on the wake-up; after a false the connection is broken.
    bool writeAll(const std::string& text, int deadlineMs, const WakeSignal& wake);
    // A write failed or timed out: the client is to be dropped.
    bool broken() const { return broken_; }

private:
    int fd_;
    bool broken_ = false;
};

// Sleeps up to `ms`, returning early when `wake` is signalled.
void waitOrWake(const WakeSignal& wake, int ms);

}  // namespace kavo::apo::pipe
