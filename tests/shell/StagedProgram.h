#pragma once
// A copy of the staged program folder in temporary folder roots, and the real KavoAgent (and
// KavoStudio) started from it. Every process started here, and every KavoAgent the copy's
// KavoStudio starts, is ended with the fixture.

#include "AgentEndpoint.h"

#include "EventLoopWait.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

namespace kavo::test {

namespace fs = std::filesystem;

inline QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

inline QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

struct EndpointValues {
    std::string httpBase;
    int wsPort = 0;
    std::string token;
    int pid = 0;
    QUrl startUrl() const { return QUrl(QString::fromStdString(shell::startUrl(httpBase, wsPort, token))); }
};

class StagedProgram {
public:
    StagedProgram() {
        const fs::path staged = qEnvironmentVariable("KAVO_PROGRAM_DIR").toStdString();
        // A copy, not a link: the programs find their folder through their own executable.
        fs::create_directories(dir);
        for (const char* item : {"KavoAgent", "KavoStudio", "Manifest.json", "ui", "plugins", "devices"})
            if (fs::exists(staged / item)) fs::copy(staged / item, dir / item, fs::copy_options::recursive);
    }
    ~StagedProgram() {
        for (auto& process : processes_) {
            if (::testing::Test::HasFailure())
                std::cerr << process->program().toStdString() << " stderr:\n"
                          << process->readAllStandardError().toStdString();
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        endDetached();
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // The browser engine creates its profile under the data and cache homes before the
        // window moves its storage to <LOCALAPPDATA>/KavoStudio.
        env.insert("XDG_CONFIG_HOME", q(roots.base() / "config"));
        env.insert("XDG_DATA_HOME", q(roots.base() / "data"));
        env.insert("XDG_CACHE_HOME", q(roots.base() / "cache"));
        // The simulated Taluma M1, so the picker shows one microphone on any machine.
        env.insert("KAVO_DEVICE_FIXTURE", q(dir / "devices/taluma-m1-demo.json"));
        return env;
    }

    QProcess& start(const char* program, const QStringList& args = {}, QProcessEnvironment env = {}) {
        processes_.push_back(std::make_unique<QProcess>());
        QProcess& process = *processes_.back();
        process.setProcessEnvironment(env.isEmpty() ? environment() : env);
        process.setWorkingDirectory(q(dir));
        process.start(q(dir / program), args);
        EXPECT_TRUE(process.waitForStarted(5000));
        return process;
    }

    // QProcess says "not finished" for a process whose end the event loop already took in.
    static bool ended(QProcess& process, int milliseconds = 20000) {
        return process.state() == QProcess::NotRunning || process.waitForFinished(milliseconds);
    }

    fs::path endpointFile() const { return roots.local() / "KavoStudio/agent-endpoint.json"; }

    // The endpoint of an agent that has written its file and whose pid is not `previousPid`.
    EndpointValues waitForEndpoint(int previousPid = 0, int milliseconds = 20000) {
        EndpointValues values;
        waitFor(
            [&] {
                const std::string text = shell::readEndpointText();
                values = {shell::readJsonStringField(text, "httpBase"), shell::readJsonIntField(text, "wsPort"),
                          shell::readJsonStringField(text, "token"), shell::readJsonIntField(text, "pid")};
                return values.wsPort > 0 && values.pid > 0 && values.pid != previousPid;
            },
            milliseconds);
        EXPECT_GT(values.wsPort, 0) << "no endpoint file from the agent";
        return values;
    }

    // The page the agent opens once the start page has connected with the right token.
    static constexpr const char* kPickerPath = "/plugins/devices/Shell/ui/index.html";
    static constexpr const char* kDevicePath = "/plugins/devices/talumam1/ui/index.html";

    // Everything the copy's programs logged, per folder under log/ ("agent", "cefui").
    QString log(const QString& folder) const {
        QString all;
        QDirIterator it(q(dir / "log") + "/" + folder, {"*.log"}, QDir::Files);
        while (it.hasNext()) all += readText(it.next());
        return all;
    }

    // Programs of this copy that were started detached (KavoAgents by KavoStudio, KavoStudio by
    // the agent's launcher), found by their executable.
    std::vector<pid_t> detachedAgents() const { return running("KavoAgent"); }
    std::vector<pid_t> detachedStudios() const { return running("KavoStudio"); }

    std::vector<pid_t> running(const char* program) const {
        std::vector<pid_t> pids;
        std::error_code missing;
        const fs::path exe = fs::canonical(dir / program, missing);
        if (missing) return pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == exe) pids.push_back(pid_t(std::stoi(name)));
        }
        return pids;
    }

    void endDetached() const {
        for (const char* program : {"KavoStudio", "KavoAgent"})
            for (pid_t pid : running(program)) ::kill(pid, SIGKILL);
    }

    TempRoots roots;
    fs::path dir = roots.base() / "program";

private:
    std::vector<std::unique_ptr<QProcess>> processes_;
};

}  // namespace kavo::test
