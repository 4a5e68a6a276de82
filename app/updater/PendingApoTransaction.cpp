/*
 * Detects an audio-driver installation left open on disk and runs the installed package's script
 * to recover it. The check reads only the transaction file; the recovery does not consult it, so
 * callers decide when to run one after the other.
 */
#include "PendingApoTransaction.h"

#include "common/FolderRootsQt.h"
#include "common/JsonFile.h"
#include "updater/SystemOperations.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

namespace kavo::updaterapp {

QString apoTransactionPath() {
    return QDir::cleanPath(roots::qt::programData() + QStringLiteral("/KavoStudio/apo-updater/apo-transaction.json"));
}

bool hasPendingApoTransaction(QString* statusOut) {
    const QString path = apoTransactionPath();
    // With no file, statusOut is left untouched, so a caller's earlier value survives.
    if (!QFileInfo::exists(path)) return false;
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        if (statusOut) *statusOut = QStringLiteral("unreadable");
        return true;
    }
    // A damaged file has no status, which is not an open transaction.
    const QString status = readJsonObject(path).value("status").toString();
    if (statusOut) *statusOut = status;
    // Case is ignored: "Installing" counts as open, while an empty or unlisted status does not.
    for (const char* open : {"pending", "installing", "rollback-failed"})
        if (status.compare(QLatin1String(open), Qt::CaseInsensitive) == 0) return true;
    return false;
}

updater::ComponentSpec apoRecoveryComponent() {
    updater::ComponentSpec component;
    component.id = QStringLiteral("KavoApo.recovery");
    component.installStrategy = QStringLiteral("script");
    component.scriptPath = QStringLiteral("driver/KavoAPO/package/install_apo.sh");
    component.scriptArgs = {QStringLiteral("-RecoverOnly")};
    return component;
}

bool runPendingApoRecovery(const QString& installDir, QString* error, bool* ranScript) {
    const updater::ComponentSpec component = apoRecoveryComponent();
    const bool present = QFileInfo(QDir(installDir).filePath(component.scriptPath)).isFile();
    // Set before the script starts, so it stays true when the script then fails; true with
    // ranScript false means nothing was run.
    if (ranScript) *ranScript = present;
    if (!present) {
        if (error) error->clear();
        return true;
    }
    return updater::runInstalledScriptComponent(installDir, component, error);
}

}  // namespace kavo::updaterapp
