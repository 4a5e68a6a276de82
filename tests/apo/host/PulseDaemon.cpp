/*
 * Finds a pulseaudio program on PATH, runs it as a child process with its runtime folder, home and
 * log under base_, and reports success once a connection to its socket goes through. pid_ ties the
 * methods together: start() sets it from fork(), and stop() signals and reaps that child, then
 * puts it back to -1. A stopped daemon can be started again on the same folders, but a running one
 * has to be stopped first, since start() overwrites pid_.
 */
#include "PulseDaemon.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavo::test {

namespace fs = std::filesystem;

std::string PulseDaemon::program() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    // The first match wins, as in a shell. Empty entries are skipped rather than read as the
    // current directory.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / "pulseaudio").c_str(), X_OK) == 0) return fs::path(dir) / "pulseaudio";
    return {};
}

namespace {

// Connects instead of looking for the socket file, because a daemon ended by SIGKILL leaves its
// file behind and a restart would otherwise seem ready at once.
bool accepts(const fs::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool PulseDaemon::start(std::string* why) {
    const std::string binary = program();
    if (binary.empty()) {
        *why = "pulseaudio is not installed";
        return false;
    }
    const fs::path runtime = base_ / "runtime", home = base_ / "pulse-home";
    fs::create_directories(runtime / "pulse");
    fs::create_directories(home);
    ::chmod((runtime / "pulse").c_str(), 0700);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        // Whole names are compared, so HOMEPAGE stays while HOME goes. Three of these are set anew
        // below; PULSE_SERVER, which a test may have set for its clients, is left out.
        if (name != "PULSE_RUNTIME_PATH" && name != "XDG_RUNTIME_DIR" && name != "HOME" && name != "PULSE_SERVER")
            env.push_back(entry);
    }
    env.push_back("PULSE_RUNTIME_PATH=" + (runtime / "pulse").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("HOME=" + home.string());
    std::vector<std::string> args{binary, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                  "--realtime=no", "--high-priority=no", "--disable-shm=yes", "--log-target=stderr",
                                  "-L", "module-native-protocol-unix auth-anonymous=1",
                                  // As on a desktop: a dummy output whenever no other sink exists.
                                  "-L", "module-always-sink"};
    // These arrays point into the strings of args and env, so neither vector may change from here
    // on. Building them before fork() spares the child any allocation.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // Appending keeps the output of an earlier start in the same log. The descriptor itself closes
    // on exec, but its dup2() copy on stderr stays open for the daemon.
    const int logFd = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        // The daemon never outlives the test, even one that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(logFd, 2);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    if (pid_ < 0) {
        *why = "cannot start pulseaudio: " + std::string(std::strerror(errno));
        return false;
    }
    // Up to 500 tries with 20 ms between them, so about 10 s of waiting. A daemon that exits early
    // ends the loop sooner.
    for (int i = 0; i < 500; ++i) {
        if (accepts(socket())) return true;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // waitpid() has already reaped the child, so its number may be reused; with -1 the
            // stop() below sends no signal.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *why = "pulseaudio did not come up; see " + log().string();
    stop(SIGKILL);
    return false;
}

void PulseDaemon::stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace kavo::test
