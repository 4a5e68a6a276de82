#pragma once
// The staged audio engine stand-in (KavoAudioEngine) as a child process of a test or a
// benchmark, on a simulated microphone: started with the caller's arguments, ended by pid.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavo::test {

class AudioEngineProcess {
public:
    AudioEngineProcess() = default;
    AudioEngineProcess(const AudioEngineProcess&) = delete;
    AudioEngineProcess& operator=(const AudioEngineProcess&) = delete;
    ~AudioEngineProcess() { stop(); }

    // The staged program folder: $KAVO_PROGRAM_DIR (CTest sets it), else build/program beside
    // the folder of the running program.
    static std::filesystem::path programDir() {
        if (const char* dir = std::getenv("KAVO_PROGRAM_DIR")) return dir;
        return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "program";
    }

    // A device fixture with one active simulated capture endpoint, named by KAVO_DEVICE_FIXTURE
    // for the engine started next.
    static void useSimulatedEndpoint(const std::filesystem::path& fixture, const std::string& endpointId) {
        std::ofstream(fixture) << R"J({"captureEndpoints": [{"id": ")J" << endpointId
                               << R"J(", "state": "active", "friendlyName": "Microphone (Taluma M1)"}]})J";
        setenv("KAVO_DEVICE_FIXTURE", fixture.c_str(), 1);
    }

    bool start(std::vector<std::string> args) {
        stop();
        const std::string program = (programDir() / "KavoAudioEngine").string();
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    }
    // Ends the engine (SIGKILL: as a crash would) and waits for it.
    void stop(int signal = SIGKILL) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace kavo::test
