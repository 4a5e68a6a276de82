/*
 * Runs one updater replacement from its arguments to its exit code: runBootstrapper checks the
 * paths, waits for the old process, swaps the file and then starts the application. The wait has
 * to come before the swap. Each attempt prepares the new file beside the target and moves the old
 * one to a backup name, so a failed attempt can try to put it back and be repeated. Errors travel
 * up as text and end in the log, while the caller sees the exit code.
 */
#include "UpdateBootstrapper.h"
#include "updater/UpdaterError.h"

#include "updater/platform/Processes.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavo::bootstrapper {

using updater::setError;

void appendBootstrapLog(const QString& logPath, const QString& message) {
    const QByteArray line = QStringLiteral("[%1] %2\n")
                                .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), message)
                                .toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
    if (logPath.isEmpty()) return;
    // The file is opened and closed for each line, so earlier lines are already written if the
    // process ends abruptly. A log that cannot be opened costs its lines but does not stop the
    // replacement.
    QFile file(logPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) file.write(line);
}

bool waitForProcessExit(qint64 pid, int timeoutMs, const QString& logPath) {
    // A missing or unreadable --wait-pid arrives as 0, and the run then goes straight on to the
    // replacement.
    if (pid <= 0) return true;
    // A process descriptor, so a recycled process id can never be mistaken for the updater.
    const int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0) {
        appendBootstrapLog(logPath, QStringLiteral("wait-pid %1 is not running or cannot be opened").arg(pid));
        return true;
    }
    appendBootstrapLog(logPath, QStringLiteral("waiting for process pid=%1").arg(pid));
    // A process descriptor becomes readable when its process ends, so poll returns 1 for an exit
    // and 0 after the time-out. The loop keeps an interrupting signal from being taken for either.
    pollfd entry{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    close(fd);
    if (ready > 0) {
        appendBootstrapLog(logPath, QStringLiteral("process exited pid=%1").arg(pid));
        return true;
    }
    appendBootstrapLog(logPath, QStringLiteral("wait for process timed out pid=%1").arg(pid));
    return false;
}

// For the target /opt/kavo/KavoUpdater the helper files are KavoUpdater.bootstrap.new and
// KavoUpdater.bootstrap.bak in the same folder. Until the target is renamed to the backup, a
// failure leaves the installed file untouched.
bool replaceExecutableOnce(const QString& source, const QString& target, QString* error) {
    if (!QFileInfo(source).isFile()) {
        setError(error, QStringLiteral("source does not exist: %1").arg(source));
        return false;
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QString prepared = target + QStringLiteral(".bootstrap.new");
    const QString backup = target + QStringLiteral(".bootstrap.bak");
    // QFile::copy does not overwrite, so a file left by an attempt that was cut off would make
    // every later copy fail.
    if (QFileInfo::exists(prepared) && !QFile::remove(prepared)) {
        setError(error, QStringLiteral("failed to remove stale prepared file: %1").arg(prepared));
        return false;
    }
    if (!QFile::copy(source, prepared)) {
        setError(error, QStringLiteral("failed to prepare replacement: %1 -> %2").arg(source, prepared));
        return false;
    }
    // QFile::rename refuses an existing destination too. That is also why the target is moved
    // aside before the new file takes its name.
    if (QFileInfo::exists(backup) && !QFile::remove(backup)) {
        QFile::remove(prepared);
        setError(error, QStringLiteral("failed to remove stale backup: %1").arg(backup));
        return false;
    }
    // On a first installation there is no target: nothing is moved aside, and nothing has to be
    // put back on failure.
    const bool movedAside = QFileInfo::exists(target);
    if (movedAside && !QFile::rename(target, backup)) {
        QFile::remove(prepared);
        setError(error, QStringLiteral("failed to move current target to backup: %1").arg(target));
        return false;
    }
    if (QFile::rename(prepared, target)) {
        QFile::remove(backup);
        return true;
    }
    QFile::remove(prepared);
    // Tries to give the old updater its name back, so the installation is not left without one
    // between attempts.
    if (movedAside && QFileInfo::exists(backup)) QFile::rename(backup, target);
    setError(error, QStringLiteral("failed to move prepared replacement into place: %1").arg(target));
    return false;
}

bool replaceWithRetries(const QString& source, const QString& target, int attempts, int delayMs, const QString& logPath,
                        QString* error) {
    // With the default limits this is 180 attempts with a second after each failure, so about
    // three minutes plus the time of the attempts. With zero attempts it returns false and leaves
    // the error text as it was.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        QString attemptError;
        if (replaceExecutableOnce(source, target, &attemptError)) {
            appendBootstrapLog(logPath, QStringLiteral("replacement succeeded on attempt %1").arg(attempt));
            return true;
        }
        // Each failure overwrites the one before, so the caller gets the reason of the last
        // attempt.
        setError(error, attemptError);
        appendBootstrapLog(logPath, QStringLiteral("replacement attempt %1/%2 failed: %3").arg(attempt).arg(attempts).arg(attemptError));
        QThread::msleep(delayMs);
    }
    return false;
}

namespace {

// As the user the update was for, never with the elevation the updater may have had.
bool restartApplication(const BootstrapperOptions& options) {
    appendBootstrapLog(options.log, QStringLiteral("restarting app: %1").arg(options.restartApp));
    const QString folder = options.workingDir.isEmpty() ? QFileInfo(options.restartApp).absolutePath() : options.workingDir;
    QString why;
    if (updater::platform::startDetachedAs(options.restartApp, {}, folder, updater::platform::invokingUser(), &why)) return true;
    appendBootstrapLog(options.log, QStringLiteral("failed to restart app"));
    return false;
}

}  // namespace

int runBootstrapper(const BootstrapperOptions& options, const BootstrapperLimits& limits) {
    const QString& log = options.log;
    // Opening a file does not create its folder; without this step the lines for the log file
    // would be lost.
    if (!log.isEmpty()) QDir().mkpath(QFileInfo(log).absolutePath());
    appendBootstrapLog(log, QStringLiteral("bootstrapper started source=%1 target=%2 waitPid=%3")
                                .arg(options.source, options.target)
                                .arg(options.waitPid));
    if (options.source.isEmpty() || options.target.isEmpty()) {
        appendBootstrapLog(log, QStringLiteral("missing required --source or --target"));
        return kMissingArguments;
    }
    // A file the updater still runs from is left as it is: replacing it under a live process
    // would mix two versions in one run. The updater has closed the application already, so it
    // is started again all the same: the user is never left with nothing running.
    if (!waitForProcessExit(options.waitPid, limits.waitTimeoutMs, log)) {
        appendBootstrapLog(log, QStringLiteral("updater still running; the installed updater is kept: %1").arg(options.target));
        if (!options.restartApp.isEmpty()) restartApplication(options);
        return kUpdaterStillRunning;
    }
    QString error;
    if (!replaceWithRetries(options.source, options.target, limits.attempts, limits.delayMs, log, &error)) {
        appendBootstrapLog(log, QStringLiteral("replacement failed permanently: %1").arg(error));
        return kReplacementFailed;
    }
    // Without a restart path the replacement alone counts as success. On kRestartFailed the new
    // updater is already in place and stays there.
    if (!options.restartApp.isEmpty() && !restartApplication(options)) return kRestartFailed;
    appendBootstrapLog(log, QStringLiteral("bootstrapper completed"));
    return kReplaced;
}

}  // namespace kavo::bootstrapper
