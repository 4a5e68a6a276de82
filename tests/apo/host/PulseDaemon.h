#pragma once
// A private PulseAudio daemon for a test: no configuration script, only the native protocol on
// a socket in the test's runtime folder and the dummy output of a server without sinks (anonymous, so the engine needs no cookie), its state in
// a folder of the test's own. Ended (and waited for) by stop() or the destructor.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kavo::test {

class PulseDaemon {
public:
    explicit PulseDaemon(std::filesystem::path base) : base_(std::move(base)) {}
    ~PulseDaemon() { stop(); }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // The pulseaudio program on PATH, or empty when it is not installed.
    static std::string program();
    // Starts the daemon and waits (boundedly) until its socket accepts connections.
    bool start(std::string* why);
    // Ends it: SIGTERM as on a normal exit, SIGKILL as in a crash.
    void stop(int signal = 15);
    std::filesystem::path socket() const { return base_ / "runtime" / "pulse" / "native"; }
    std::filesystem::path log() const { return base_ / "pulseaudio.log"; }

private:
    std::filesystem::path base_;
    pid_t pid_ = -1;
};

}  // namespace kavo::test
