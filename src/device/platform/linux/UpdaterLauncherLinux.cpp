/*
 * Starts the updater as a detached process, directly when the effective user owns the working
 * directory and through pkexec otherwise.
 */
#include "device/UpdaterLauncher.h"

#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace kavo::device {
namespace {

class LinuxUpdaterLauncher : public IUpdaterLauncher {
public:
    bool start(const QString& program, const QStringList& arguments, const QString& workingDir, QString* error) override {
        // An install folder the user owns is updated with the user's own rights.
        const bool own = QFileInfo(workingDir).ownerId() == ::geteuid();
        const QString launcher = own ? program : QStringLiteral("/usr/bin/pkexec");
        // pkexec takes the program as its first argument, so updater with --x becomes pkexec
        // updater --x.
        const QStringList launcherArguments = own ? arguments : QStringList{program} + arguments;
        // Success means only that the launcher process started; a refusal at the pkexec prompt is
        // not reported here.
        if (QProcess::startDetached(launcher, launcherArguments, workingDir)) return true;
        if (error)
            *error = QStringLiteral("Failed to start elevated updater: %1").arg(own ? program : QStringLiteral("pkexec ") + program);
        return false;
    }
};

}  // namespace

std::unique_ptr<IUpdaterLauncher> createUpdaterLauncher() { return std::make_unique<LinuxUpdaterLauncher>(); }

}  // namespace kavo::device
