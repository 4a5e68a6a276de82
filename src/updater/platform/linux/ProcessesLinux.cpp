/*
 * Looks up processes through /proc, signals them and starts programs detached; nothing is kept
 * between calls. processIdentity reads one process's status and exe link, and processesOf runs it
 * over every numeric folder in /proc to filter by user and executable. flockHolder goes the other
 * way, from a file's device and inode to the pid in /proc/locks. startDetachedAs prepares
 * arguments, environment and groups first, then forks twice and learns of a failed start through a
 * pipe.
 */
#include "updater/platform/Processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kavo::updater::platform {
namespace {

// The result tells whether the "Uid:" line gave a number; `zombie` is written only when a "State:"
// line is met, so the caller sets it beforehand. "Uid:" is followed by the real, effective, saved
// and filesystem ids split by tabs, so simplified() turns them into blanks and the first field is
// the real user.
bool readUid(const QString& statusText, uid_t* uid, bool* zombie) {
    bool found = false;
    for (const QString& line : statusText.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("State:"))) *zombie = line.contains(QLatin1String("zombie")) || line.contains(QLatin1String("dead"));
        if (line.startsWith(QLatin1String("Uid:"))) {
            const QStringList fields = line.mid(4).simplified().split(QLatin1Char(' '));
            bool ok = false;
            if (!fields.isEmpty()) *uid = static_cast<uid_t>(fields.first().toUInt(&ok));
            found = ok;
        }
    }
    return found;
}

// An unset or non-numeric variable gives uid_t(-1), which stands for "no user" here.
uid_t uidFromEnvironment(const char* name) {
    const QByteArray value = qgetenv(name);
    bool ok = false;
    const uint uid = value.toUInt(&ok);
    return ok ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1);
}

}  // namespace

// The variables count only when the effective user is root; otherwise the real user is returned
// whatever the environment holds. PKEXEC_UID is tried first, so it wins when both are set.
uid_t invokingUser() {
    if (::geteuid() == 0) {
        for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
            const uid_t uid = uidFromEnvironment(name);
            if (uid != static_cast<uid_t>(-1)) return uid;
        }
    }
    return ::getuid();
}

// `executable` is written only on success, but `user` may already be set when the result is false,
// so callers must check the result before using either.
bool processIdentity(pid_t pid, QString* executable, uid_t* user) {
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    QFile status(base + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) return false;
    bool zombie = false;
    if (!readUid(QString::fromLatin1(status.readAll()), user, &zombie) || zombie) return false;
    // The link reads as empty when the process has gone, is a kernel thread, or may not be
    // inspected by this user; such a process then counts as not identified.
    QString exe = QFile::symLinkTarget(base + QStringLiteral("/exe"));
    if (exe.isEmpty()) return false;
    // A program replaced while it runs still counts as that program.
    if (exe.endsWith(QLatin1String(" (deleted)"))) exe.chop(10);
    *executable = exe;
    return true;
}

QList<pid_t> processesOf(const QString& executable, uid_t user) {
    // The kernel names a process's executable with every link resolved.
    const QString canonical = QFileInfo(executable).canonicalFilePath();
    // canonicalFilePath() is empty when the file does not exist, for example after it was removed
    // while its process still runs; the cleaned path is then compared instead.
    const QString wanted = canonical.isEmpty() ? QDir::cleanPath(executable) : canonical;
    QList<pid_t> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = static_cast<pid_t>(name.toInt(&numeric));
        // This process is left out, so a caller that signals the whole list does not hit itself.
        if (!numeric || pid == ::getpid()) continue;
        QString exe;
        uid_t uid = 0;
        // A process that ends between the listing and this read simply fails to identify and is
        // passed over.
        if (processIdentity(pid, &exe, &uid) && uid == user && exe == wanted) out.append(pid);
    }
    return out;
}

// The check on pid matters because kill() takes 0 as the caller's own process group and negative
// values as other groups or, for -1, every process it may signal.
bool sendSignal(pid_t pid, int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

// The match is by device and inode, so the lock is found under whatever path its holder opened the
// file. A file that does not exist gives 0.
pid_t flockHolder(const QString& lockFile) {
    struct stat st {};
    if (::stat(QFile::encodeName(lockFile).constData(), &st) != 0) return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->" and skipped.
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // In the sample line f[1] is "FLOCK", f[4] is "1234" and f[5] is "08:01:5678". A waiter
        // has "->" in f[1], which is how it gets skipped.
        if (f.size() < 6 || f[1] != "FLOCK") continue;
        const QList<QByteArray> id = f[5].split(':');
        if (id.size() != 3) continue;
        bool ok1 = false, ok2 = false, ok3 = false;
        // The device numbers are hexadecimal and the inode is decimal: "fd:00:5678" means major
        // 253, minor 0, inode 5678.
        const uint major = id[0].toUInt(&ok1, 16), minor = id[1].toUInt(&ok2, 16);
        const qulonglong inode = id[2].toULongLong(&ok3);
        if (ok1 && ok2 && ok3 && inode == st.st_ino && major == major(st.st_dev) && minor == minor(st.st_dev))
            return static_cast<pid_t>(f[4].toInt());
    }
    return 0;
}

bool startDetachedAs(const QString& program, const QStringList& arguments, const QString& workingDir, uid_t user,
                     QString* error) {
    const QByteArray path = QFile::encodeName(program);
    const QByteArray dir = QFile::encodeName(workingDir);
    std::vector<QByteArray> argBytes{path};
    for (const QString& a : arguments) argBytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    // argv borrows the bytes held by argBytes, so argBytes must stay alive and unchanged from here
    // until the exec. The same holds for envp and envBytes below.
    for (QByteArray& a : argBytes) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Only a root process acting for another user switches; in all other cases `user` has no
    // effect and the program runs as the current user.
    const bool drop = ::geteuid() == 0 && user != 0;
    const passwd* pw = drop ? ::getpwuid(user) : nullptr;
    if (drop && !pw) {
        if (error) *error = QStringLiteral("no account for user %1").arg(user);
        return false;
    }
    const gid_t gid = pw ? pw->pw_gid : 0;
    // The child's environment names the user it runs as.
    std::vector<QByteArray> envBytes;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        // The old entries are left out so that the ones added below do not stand beside root's
        // values under the same names.
        if (pw && (entry.startsWith("HOME=") || entry.startsWith("USER=") || entry.startsWith("LOGNAME="))) continue;
        envBytes.push_back(entry);
    }
    if (pw) {
        envBytes.push_back(QByteArray("HOME=") + pw->pw_dir);
        envBytes.push_back(QByteArray("USER=") + pw->pw_name);
        envBytes.push_back(QByteArray("LOGNAME=") + pw->pw_name);
    }
    std::vector<char*> envp;
    for (QByteArray& e : envBytes) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Worked out before the fork: between fork and exec the child only makes system calls.
    std::vector<gid_t> groups(64);
    if (drop) {
        int count = static_cast<int>(groups.size());
        // When the array is too small the call returns -1 and puts the needed size in count. With
        // 70 groups the first call fails, the array grows to 70 and the second call fills it; with
        // 5 groups the later resize trims 64 down to 5.
        if (::getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(pw->pw_name, gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
    }

    // The grandchild reports a failed exec through a pipe that closes on a successful one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // The first child leaves at once, so the waitpid below returns quickly and the program is
        // no child of the updater that would need reaping. The grandchild is not a session leader
        // and so cannot gain a controlling terminal by opening one. _exit avoids running the
        // parent's exit handlers and flushing its copied buffers.
        if (::fork() != 0) ::_exit(0);
        int err = 0;
        // Groups and group come before the user, because after setuid the process no longer has
        // the right to change them. The chain stops at the first failure, so errno belongs to that
        // call.
        if (drop && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(user) != 0))
            err = errno;
        // This runs after the switch, so the folder must be reachable by the target user, not just
        // by root.
        if (!err && ::chdir(dir.constData()) != 0) err = errno;
        if (!err) {
            ::execve(path.constData(), argv.data(), envp.data());
            // execve returns only when it failed.
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int err = 0;
    // This waits until an error number arrives or the last write end closes. The parent must have
    // closed its own write end before, or the read would never see the end of the pipe.
    const ssize_t n = ::read(report[0], &err, sizeof err);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(err));
        return false;
    }
    if (error) error->clear();
    return true;
}

}  // namespace kavo::updater::platform
