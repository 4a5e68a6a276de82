#pragma once
// Where capture clients reach the engine stand-in: a Unix stream socket in the runtime
// folder ("KavoAudioEngine.capture"). A client of the same user sends one line,
//   open <endpoint id>\n      -> "ok <endpoint id>\n" or "error <text>\n"
//   list\n                    -> "endpoint <id> <name>\n" per endpoint, then "end\n"
// and keeps the connection while it captures; closing it ends that client's stream.

#include "apo/host/AudioEngine.h"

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

private:
    struct Client {
        std::string buffer;
        std::string endpoint;  // set once a stream is open
    };
    void handleLine(int fd, Client& client, const std::string& line);
    void drop(int fd);

    AudioEngine& engine_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    std::filesystem::path path_;
    std::map<int, Client> clients_;
};

}  // namespace kavo::host
