#pragma once
// The installation's description of itself: object "runtime" of Manifest.json beside the programs.

#include <QString>

namespace kavo {

struct RuntimeManifest {
    QString appName = QStringLiteral("KavoStudio");
    QString singleInstanceKey = QStringLiteral("KavoStudio_SingleInstance");
    QString appId = QStringLiteral("KavoStudio.exe");
    QString appVersion;
    QString updaterId = QStringLiteral("updater.exe");
    QString mainExecutable = QStringLiteral("KavoStudio.exe");
    QString updaterExecutable = QStringLiteral("KavoUpdater.exe");
    QString uiRootDir = QStringLiteral("ui");
    QString loadingEntry = QStringLiteral("ui/loading.html");
    QString pluginDevicesDir = QStringLiteral("plugins/devices");
    QString driverRootDir = QStringLiteral("driver");
    QString localUpdateManifest = QStringLiteral("UpdateManifest.json");
    QString updateDefaultComponentId = QStringLiteral("KavoStudio.exe");
};

// Never fails: every problem falls back to the built-in defaults. `warning` (when given) is set
// when the file cannot be read as an object, and cleared otherwise.
RuntimeManifest loadRuntimeManifest(const QString& programDir, QString* warning = nullptr);

// Executable names are kept as the manifests write them ("KavoStudio.exe"); the file to start on
// this platform carries no ".exe".
QString programFileName(const QString& executableName);

}  // namespace kavo
