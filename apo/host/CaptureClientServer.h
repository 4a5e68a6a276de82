#pragma once
// Where capture clients reach the engine stand-in: a Unix stream socket in the runtime
// folder ("KavoAudioEngine.capture"). A client of the same user sends one line,
//   open <endpoint id>\n      -> "ok <endpoint id>\n" or "error <text>\n"
//   list\n                    -> "endpoint <id> <name>\n" per endpoint, then "end\n"
// and keeps the connection while it captures; closing it ends that client's stream.
// The server runs on one thread and never blocks on a client: answers wait in the client's
// own queue, its further requests wait until the queue is sent, and a client that leaves an
// answer unread for kSendDeadlineMs is dropped.

#include "apo/host/AudioEngine.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace kavo::host {

class CaptureClientServer {
public:
    explicit CaptureClientServer(AudioEngine& engine);
    ~CaptureClientServer();

    static std::filesystem::path socketPath();
    bool listen(std::string* error);
    // Serves clients until `stopFd` becomes readable.
    void run(int stopFd);

    static constexpr std::size_t kMaxLine = 1024;
    static constexpr int kSendDeadlineMs = 2000;

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        std::string buffer;
        std::string endpoint;  // set once a stream is open
        std::string outbox;    // answers the socket has not taken yet
        Clock::time_point sendBy{};  // when the outbox must be empty
        bool closeWhenSent = false;
    };
    void readFrom(int fd, Client& client);
    void handleLine(Client& client, const std::string& line);
    static void queue(Client& client, const std::string& text);
    // Sends what the socket takes now; false when the client is to be dropped.
    static bool flush(int fd, Client& client);
    // Milliseconds until the nearest send deadline, -1 when none is pending.
    int nextDeadlineMs(Clock::time_point now) const;
    void drop(int fd);

    AudioEngine& engine_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    std::filesystem::path path_;
    std::map<int, Client> clients_;
};

}  // namespace kavo::host
