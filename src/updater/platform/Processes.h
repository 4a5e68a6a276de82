#pragma once
// The few process operations the updater's system operations need, behind a narrow interface:
// finding this user's processes of one executable, signalling them, finding the holder of a lock
// file, and starting a program detached as the user the update acts for.

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace kavo::updater::platform {

// The user an update acts for: the one who started it when it runs elevated (pkexec, sudo),
// else this process's own user.
uid_t invokingUser();

// Live processes (not zombies) of `user` whose executable is the absolute path `executable`.
QList<pid_t> processesOf(const QString& executable, uid_t user);
bool sendSignal(pid_t pid, int signal);
// The executable and real user of a live process; false when it has gone or cannot be read.
bool processIdentity(pid_t pid, QString* executable, uid_t* user);
// The process holding an flock on `lockFile`, or 0 when none does.
pid_t flockHolder(const QString& lockFile);

// Starts `program` in its own session, in `workingDir`, as `user`: when this process runs as root
// for another user, the child drops to that user (groups, group, user) before it runs.
bool startDetachedAs(const QString& program, const QStringList& arguments, const QString& workingDir, uid_t user,
                     QString* error);

}  // namespace kavo::updater::platform
