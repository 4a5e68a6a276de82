#pragma once
// KavoUpdateBootstrapper's work: wait for the updater that started it to end, put the staged new
// updater in place of the installed one (prepared copy, backup, rename, with bounded retries) and
// start the application again as the user the update was for. Every step is one log line.

#include <QString>

namespace kavo::bootstrapper {

struct BootstrapperOptions {
    qint64 waitPid = 0;
    QString source;
    QString target;
    QString restartApp;
    QString workingDir;
    QString log;
};

struct BootstrapperLimits {
    int waitTimeoutMs = 180000;
    int attempts = 180;
    int delayMs = 1000;
};

enum BootstrapperExit {
    kReplaced = 0,
    kMissingArguments = 2,
    kReplacementFailed = 3,
    kRestartFailed = 4,
    // The updater was still running when the wait ended: its file was left alone (the
    // application was still started when asked).
    kUpdaterStillRunning = 5,
};

// "[<UTC time with milliseconds>] <message>\n" to standard output and, when given, the log file.
void appendBootstrapLog(const QString& logPath, const QString& message);
// True when the process ended or there was nothing to wait for; false after the time-out.
bool waitForProcessExit(qint64 pid, int timeoutMs, const QString& logPath);
bool replaceExecutableOnce(const QString& source, const QString& target, QString* error);
bool replaceWithRetries(const QString& source, const QString& target, int attempts, int delayMs, const QString& logPath,
                        QString* error);

// The whole run after the command line was read; returns the exit code.
int runBootstrapper(const BootstrapperOptions& options, const BootstrapperLimits& limits = {});

}  // namespace kavo::bootstrapper
