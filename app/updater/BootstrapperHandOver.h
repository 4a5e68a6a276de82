#pragma once
// A running program cannot swap its own executable safely, so an update that carries a new
// KavoUpdater stages it beside the bootstrapper and hands the swap to KavoUpdateBootstrapper,
// started detached, after which KavoUpdater ends.

#include <QString>
#include <QStringList>

namespace kavo::updaterapp {

struct HandOverPaths {
    QString bootstrapper;  // updater-bootstrap/KavoUpdateBootstrapper
    QString newUpdater;    // updater-bootstrap/KavoUpdater.new
    QString target;        // KavoUpdater
    QString application;   // KavoStudio
    QString log;           // log/bootstrapper.log
};
HandOverPaths handOverPaths(const QString& installDir);

// --wait-pid, --source, --target, --working-dir, --log, and --restart-app only when asked.
QStringList bootstrapperArguments(const QString& installDir, qint64 waitPid, bool restartApp);

// Starts the bootstrapper detached in the install folder, to wait for this process.
bool launchUpdaterBootstrapper(const QString& installDir, bool restartApp, QString* error);

}  // namespace kavo::updaterapp
