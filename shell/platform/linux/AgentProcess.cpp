// Liveness from /proc: the process's state (a zombie has ended) and its executable link, which
// a recycled pid cannot fake.
#include "platform/AgentProcess.h"

#include <QProcess>
#include <QString>

#include <filesystem>
#include <fstream>
#include <signal.h>

namespace kavo::shell::platform {

namespace {

std::filesystem::path canonical(const std::filesystem::path& path) {
    std::error_code ec;
    auto result = std::filesystem::canonical(path, ec);
    return ec ? std::filesystem::path() : result;
}

// The state letter follows the command name, which is in parentheses and may hold blanks.
char processState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

}  // namespace

bool isProcessOf(int pid, const std::string& program) {
    if (pid < 1 || ::kill(pid, 0) != 0) return false;
    const char state = processState(pid);
    if (state == '\0' || state == 'Z' || state == 'X') return false;
    const auto expected = canonical(program);
    return !expected.empty() && canonical("/proc/" + std::to_string(pid) + "/exe") == expected;
}

bool startDetached(const std::string& program, const std::string& workingDir) {
    return QProcess::startDetached(QString::fromStdString(program), {}, QString::fromStdString(workingDir));
}

}  // namespace kavo::shell::platform
