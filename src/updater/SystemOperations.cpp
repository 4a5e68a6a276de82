/*
 * Controls the processes around an update: it stops and restarts the application, stops and starts
 * the audio engine, and runs script components in the install folder. Application programs are
 * looked up by path and user, signalled, then polled until gone. The audio engine counts as
 * running while some process holds its lock file, so both of its actions finish by watching that
 * lock. A script has to resolve to a file inside the install folder, and on one of the two routes
 * also to come from the installed paths, before it runs with its output going to a log.
 */
#include "updater/SystemOperations.h"
#include "updater/UpdaterError.h"

#include "common/FolderRootsQt.h"
#include "common/RuntimeManifest.h"
#include "updater/PathGuard.h"
#include "updater/platform/Processes.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>

namespace kavo::updater {
namespace {

constexpr int kPollMs = 50;
// Bounds the log text quoted in an error message; the log file itself stays whole.
constexpr qint64 kLogTailBytes = 8192;
// Children find tools in the system folders only, never through the caller's search path.
constexpr auto kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Stopping and restarting both find the program through the runtime manifest, read anew at each
// call, so they act on the same path only while the manifest names the same program. A blank name
// falls back to the default.
QString mainProgramPath(const QString& installDir) {
    QString name = loadRuntimeManifest(installDir).mainExecutable.trimmed();
    if (name.isEmpty()) name = QStringLiteral("KavoStudio.exe");
    return QDir::cleanPath(QDir(installDir).absoluteFilePath(programFileName(name)));
}

QString engineProgramPath(const QString& installDir) {
    return QDir::cleanPath(QDir(installDir).absoluteFilePath(QStringLiteral("KavoAudioEngine")));
}

// The condition is tested before the deadline, so it is checked at least once even with a wait of
// 0, and once more after the last sleep. The call can therefore overrun the limit by about one
// poll.
bool waitUntil(const std::function<bool()>& done, int ms) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(kPollMs);
    }
    return true;
}

QString pidList(const QList<pid_t>& pids) {
    QStringList out;
    for (pid_t pid : pids) out.append(QString::number(pid));
    return out.join(QLatin1Char(','));
}

// SIGTERM, a wait, then SIGKILL and a short wait; true when none of them is left.
bool stopProgram(const QString& program, uid_t user, const SystemLimits& limits, QString* still) {
    QList<pid_t> running = platform::processesOf(program, user);
    for (pid_t pid : running) platform::sendSignal(pid, SIGTERM);
    // Each look also refreshes `running`. SIGKILL thus goes to the copies found last, including
    // one started after the SIGTERM round, and the failure message lists the current pids.
    const auto gone = [&] { return (running = platform::processesOf(program, user)).isEmpty(); };
    if (gone() || waitUntil(gone, limits.stopWaitMs)) return true;
    for (pid_t pid : running) platform::sendSignal(pid, SIGKILL);
    // The first look comes a poll later: a look at once finds only that the killed copies are
    // gone, not whether the program was started again meanwhile (a relaunching parent).
    QThread::msleep(kPollMs);
    if (waitUntil(gone, limits.killWaitMs)) return true;
    *still = QStringLiteral("still running pid=%1").arg(pidList(running));
    return false;
}

QString tailOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // A log of 10000 bytes is read from offset 1808, so the text may begin in the middle of a
    // line.
    if (file.size() > kLogTailBytes) file.seek(file.size() - kLogTailBytes);
    return QString::fromLocal8Bit(file.readAll()).trimmed();
}

// Both directions can be repeated: starting a running engine and stopping an absent one succeed
// without doing anything.
bool runAudioAction(const QString& installDir, bool start, const SystemLimits& limits, QString* error) {
    const QString action = start ? QStringLiteral("Start") : QStringLiteral("Stop");
    const auto failed = [&](const QString& why) {
        setError(error, QStringLiteral("%1 audio services failed: %2").arg(action, why));
        return false;
    };
    const QString lock = audioEngineLockPath();
    const QString engine = engineProgramPath(installDir);
    const uid_t user = platform::invokingUser();
    // Any holder of the lock counts as a running engine here; only the stop branch asks whose
    // process it is.
    const auto running = [&] { return platform::flockHolder(lock) != 0; };

    if (start) {
        if (running()) return true;
        if (!QFileInfo(engine).isExecutable()) return failed(QStringLiteral("audio engine not found: %1").arg(engine));
        QString why;
        if (!platform::startDetachedAs(engine, {}, installDir, user, &why))
            return failed(QStringLiteral("audio engine failed to start: %1").arg(why));
        // A launched process is not yet a running engine: success waits until the lock is taken,
        // and an engine that exits before that shows up as a timeout.
        if (!waitUntil(running, limits.audioDeadlineMs))
            return failed(QStringLiteral("[ERROR] audio service start timed out: KavoAudioEngine: stopped"));
        return true;
    }
    const pid_t holder = platform::flockHolder(lock);
    if (holder == 0) return true;
    QString exe;
    uid_t owner = 0;
    if (!platform::processIdentity(holder, &exe, &owner)) return true;  // it has just gone
    // The lock yields only a pid, so the user and the executable must both match before a signal
    // is sent. The comparison needs the engine file on disk, since canonicalFilePath is empty for
    // a missing one; stop the engine before removing its file.
    if (owner != user || exe != QFileInfo(engine).canonicalFilePath())
        return failed(QStringLiteral("the audio engine holding %1 (pid %2, %3) is not this install's")
                          .arg(lock)
                          .arg(holder)
                          .arg(exe));
    // Unlike stopProgram, this never goes on to SIGKILL: an engine that keeps the lock past the
    // deadline makes the stop fail.
    platform::sendSignal(holder, SIGTERM);
    if (!waitUntil([&] { return !running(); }, limits.audioDeadlineMs))
        return failed(QStringLiteral("[ERROR] audio service stop timed out: KavoAudioEngine: running"));
    return true;
}

}  // namespace

// The main program goes first and the agent second. If the first cannot be stopped, the call
// returns at once and the agent is not signalled. Each program can take the stop wait, one poll
// and the kill wait in turn.
bool stopRunningApp(const QString& installDir, QString* error, const SystemLimits& limits) {
    const uid_t user = platform::invokingUser();
    for (const QString& program :
         {mainProgramPath(installDir), QDir::cleanPath(QDir(installDir).absoluteFilePath(programFileName("KavoAgent.exe")))}) {
        QString still;
        if (!stopProgram(program, user, limits, &still)) {
            setError(error, QStringLiteral("Failed to stop %1: %2").arg(program, still));
            return false;
        }
    }
    if (error) error->clear();
    return true;
}

// Success means that the process was launched; nothing here waits to see whether it stays up.
bool restartApp(const QString& installDir, QString* error) {
    const QString program = mainProgramPath(installDir);
    if (!QFileInfo(program).isFile()) {
        setError(error, QStringLiteral("Application executable not found: %1").arg(program));
        return false;
    }
    QString why;
    if (!platform::startDetachedAs(program, {}, QDir(installDir).absolutePath(), platform::invokingUser(), &why)) {
        setError(error, QStringLiteral("Failed to restart application: %1 (%2)").arg(program, why));
        return false;
    }
    if (error) error->clear();
    return true;
}

QString audioEngineLockPath() { return roots::qt::namedObjectPath(QStringLiteral("KavoAudioEngine.lock")); }

bool stopAudioServices(const QString& installDir, QString* error, const SystemLimits& limits) {
    QString stopError;
    if (runAudioAction(installDir, false, limits, &stopError)) {
        if (error) error->clear();
        return true;
    }
    // A failed stop is followed by a start, so that the audio engine is not left down when the
    // caller gives up. The result stays false even if that start works, and the stop error is what
    // gets reported. If the engine still holds its lock, the start succeeds without launching a
    // second one.
    QString startError;
    if (runAudioAction(installDir, true, limits, &startError)) setError(error, stopError);
    else setError(error, QStringLiteral("%1; recovery start attempt also failed: %2").arg(stopError, startError));
    return false;
}

bool startAudioServices(const QString& installDir, QString* error, const SystemLimits& limits) {
    if (!runAudioAction(installDir, true, limits, error)) return false;
    if (error) error->clear();
    return true;
}

// Makes an id usable as part of a log file name: "my app/1" becomes "my_app_1". Letters and digits
// outside ASCII are kept. Different ids can give the same text, as "a/b" and "a b" do, so the
// result is no unique key.
QString scriptSafeId(const QString& id) {
    if (id.trimmed().isEmpty()) return QStringLiteral("script");
    QString safe = id;
    for (QChar& c : safe) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-')))
            c = QLatin1Char('_');
    }
    return safe;
}

namespace {

// A shell script runs through the shell; anything else is a program of its own.
void programFor(const QString& script, const QStringList& scriptArgs, QString* program, QStringList* arguments) {
    // The suffix test ignores case. A .sh file needs no execute permission, because the shell
    // reads it; any other script has to be executable itself.
    if (script.toLower().endsWith(QLatin1String(".sh"))) {
        *program = QStringLiteral("/bin/sh");
        *arguments = QStringList{script} + scriptArgs;
    } else {
        *program = script;
        *arguments = scriptArgs;
    }
}

// Runs the script in the install folder; the script was checked by scriptIn.
bool runScript(const QString& installDir, const ComponentSpec& component, const QString& script, QString* error,
               const SystemLimits& limits) {
    const QString logDir = QDir(installDir).absoluteFilePath(QStringLiteral("log/updater-scripts"));
    // The millisecond UTC stamp gives repeated runs of one component their own log names.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    const QString logPath = QStringLiteral("%1/%2-%3.log").arg(logDir, scriptSafeId(component.id), stamp);
    QString program;
    QStringList arguments;
    programFor(script, component.scriptArgs, &program, &arguments);
    // A folder that cannot be created is noticed when the log fails to open, and the script is
    // then not run.
    QDir().mkpath(logDir);
    QFile log(logPath);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        setError(error, QStringLiteral("Failed to write script log: %1").arg(logPath));
        return false;
    }
    // The four texts are inserted in one pass, so a "%2" inside a script argument is logged
    // literally.
    log.write(QStringLiteral("[INFO] updater script component: %1\n[INFO] working directory: %2\n"
                             "[INFO] executable: %3\n[INFO] arguments: %4\n")
                  .arg(component.id, QDir(installDir).absolutePath(), program, arguments.join(QLatin1Char(' ')))
                  .toLocal8Bit());
    // Closing writes the header out before the child starts appending to the same file.
    log.close();

    // An argument list, never a command line: manifest texts reach the script as they are.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir(installDir).absolutePath());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only PATH is replaced; the script inherits the rest of the updater's environment.
    environment.insert(QStringLiteral("PATH"), QString::fromLatin1(kSystemPath));
    process.setProcessEnvironment(environment);
    // Standard error joins standard output, so the log keeps both, and the tail quoted on failure
    // includes the script's own error messages.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(logPath, QIODevice::Append);
    process.start();
    const bool finished = process.waitForFinished(limits.scriptTimeoutMs);
    // waitForFinished also returns false when the program never started. The state tells that case
    // apart from a timeout, and it goes on to the ordinary failure report below.
    if (!finished && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(limits.killWaitMs);
        setError(error, QStringLiteral("Timed out waiting for script component to finish: %1").arg(component.id));
        return false;
    }
    const bool started = process.error() != QProcess::FailedToStart;
    // An exit code means something only after a normal exit, so a script ended by a signal fails
    // whatever its code says.
    const bool ok = started && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // The outcome line is best effort: a log that cannot be reopened does not change the result.
    // Closing it here lets the tail below include that line.
    if (log.open(QIODevice::Append)) {
        log.write(ok        ? QByteArray("[OK] script component completed.\n")
                  : started ? QStringLiteral("[ERROR] child process exit code: %1\n").arg(process.exitCode()).toLocal8Bit()
                            : QStringLiteral("[ERROR] %1\n").arg(process.errorString()).toLocal8Bit());
        log.close();
    }
    if (!ok) {
        const QString details = (QStringLiteral("scriptLog=%1").arg(logPath) + QLatin1Char('\n') + tailOf(logPath)).trimmed();
        setError(error, QStringLiteral("Script component failed: %1 (%2)").arg(component.id, details));
        return false;
    }
    if (error) error->clear();
    return true;
}

// The component's script inside the install folder, or empty with `error` set.
QString scriptIn(const QString& installDir, const ComponentSpec& component, QString* error) {
    if (component.scriptPath.isEmpty()) {
        setError(error, QStringLiteral("Script component is missing scriptPath: %1").arg(component.id));
        return {};
    }
    const QString base = QDir::cleanPath(QDir(installDir).absolutePath());
    // A scriptPath of "../x.sh" or an absolute one comes back empty. The accepted path is joined
    // but keeps its links, which is why cameFromCopy resolves them itself.
    const QString script = pathInside(base, component.scriptPath);
    if (script.isEmpty()) {
        setError(error, QStringLiteral("Script path leaves the install folder: %1").arg(component.scriptPath));
        return {};
    }
    if (!QFileInfo(script).isFile()) {
        setError(error, QStringLiteral("Script path not found: %1").arg(script));
        return {};
    }
    return script;
}

// True when the file `script` (links resolved) is one of `installedPaths` or lies in one of its
// folders. A link the copy made stands only for itself, never for what it points at.
bool cameFromCopy(const QString& script, const QStringList& installedPaths) {
    const QString resolved = QFileInfo(script).canonicalFilePath();
    if (resolved.isEmpty()) return false;
    for (const QString& path : installedPaths) {
        const QFileInfo info(path);
        // This test has to precede canonicalFilePath, which would turn the link into its target
        // and let everything under that target count as installed.
        if (info.isSymLink()) continue;
        const QString installed = info.canonicalFilePath();
        if (installed.isEmpty()) continue;
        // With /app/tools installed as a folder, /app/tools/run.sh matches, while
        // /app/tools2/run.sh does not because of the added slash.
        if (resolved == installed || (info.isDir() && resolved.startsWith(installed + QLatin1Char('/')))) return true;
    }
    return false;
}

}  // namespace

// With an empty `installedPaths` no script can pass, so the list has to be gathered after the copy
// and before this call.
bool runScriptComponent(const QString& installDir, const ComponentSpec& component, const QStringList& installedPaths,
                        QString* error, const SystemLimits& limits) {
    const QString script = scriptIn(installDir, component, error);
    if (script.isEmpty()) return false;
    // Only a script the verified packages brought runs: never a file that merely lies there.
    if (!cameFromCopy(script, installedPaths)) {
        setError(error, QStringLiteral("Script path was not installed by this update: %1").arg(script));
        return false;
    }
    return runScript(installDir, component, script, error, limits);
}

// Applies the same folder and file checks but takes no list of installed paths, so a script that
// was on disk before the update can run as well.
bool runInstalledScriptComponent(const QString& installDir, const ComponentSpec& component, QString* error,
                                 const SystemLimits& limits) {
    const QString script = scriptIn(installDir, component, error);
    return !script.isEmpty() && runScript(installDir, component, script, error, limits);
}

}  // namespace kavo::updater
