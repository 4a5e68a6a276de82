/*
 * Works out where the updater swap takes place and starts the separate program that performs it.
 * All paths come from handOverPaths, so the existence checks, the argument list and the launch
 * agree on the same files. The launch checks both staged files first, passes this process's id for
 * the bootstrapper to wait on, and leaves it running detached; the caller must then end this
 * process.
 */
#include "BootstrapperHandOver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace kavo::updaterapp {

HandOverPaths handOverPaths(const QString& installDir) {
    // A relative folder is resolved against the current directory and cleaned, so /opt/a/../kavo
    // gives /opt/kavo/KavoUpdater as target. The paths therefore stay valid in a process with
    // another working directory.
    const QDir dir(QDir::cleanPath(QDir(installDir).absolutePath()));
    return {dir.filePath(QStringLiteral("updater-bootstrap/KavoUpdateBootstrapper")),
            dir.filePath(QStringLiteral("updater-bootstrap/KavoUpdater.new")), dir.filePath(QStringLiteral("KavoUpdater")),
            dir.filePath(QStringLiteral("KavoStudio")), dir.filePath(QStringLiteral("log/bootstrapper.log"))};
}

QStringList bootstrapperArguments(const QString& installDir, qint64 waitPid, bool restartApp) {
    const HandOverPaths paths = handOverPaths(installDir);
    // Each option is followed by its value as a separate list item, so paths with spaces need no
    // quoting.
    QStringList arguments{QStringLiteral("--wait-pid"), QString::number(waitPid),
                          QStringLiteral("--source"),   paths.newUpdater,
                          QStringLiteral("--target"),   paths.target,
                          QStringLiteral("--working-dir"), QDir::cleanPath(QDir(installDir).absolutePath()),
                          QStringLiteral("--log"),      paths.log};
    if (restartApp) arguments << QStringLiteral("--restart-app") << paths.application;
    return arguments;
}

bool launchUpdaterBootstrapper(const QString& installDir, bool restartApp, QString* error) {
    const HandOverPaths paths = handOverPaths(installDir);
    const auto fail = [error](const QString& text) {
        if (error) *error = text;
        return false;
    };
    if (!QFileInfo(paths.bootstrapper).isFile()) return fail(QStringLiteral("bootstrapper not found: %1").arg(paths.bootstrapper));
    // Checked before launch because a successful start says nothing about whether the bootstrapper
    // finds its source.
    if (!QFileInfo(paths.newUpdater).isFile())
        return fail(QStringLiteral("new updater payload not found: %1").arg(paths.newUpdater));
    const QStringList arguments = bootstrapperArguments(installDir, QCoreApplication::applicationPid(), restartApp);
    QProcess process;
    process.setProgram(paths.bootstrapper);
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir::cleanPath(QDir(installDir).absolutePath()));
    // It outlives this process and whoever reads this process's output; its log is its record.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // True means only that the process started; the swap's outcome is not known here.
    if (!process.startDetached())
        return fail(QStringLiteral("failed to launch bootstrapper: %1").arg(paths.bootstrapper));
    if (error) error->clear();
    return true;
}

}  // namespace kavo::updaterapp
