#include "PendingApoTransaction.h"

#include "common/FolderRootsQt.h"
#include "updater/SystemOperations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace kavo::updaterapp {

QString apoTransactionPath() {
    return QDir::cleanPath(roots::qt::programData() + QStringLiteral("/KavoStudio/apo-updater/apo-transaction.json"));
}

bool hasPendingApoTransaction(QString* statusOut) {
    const QString path = apoTransactionPath();
    if (!QFileInfo::exists(path)) return false;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        if (statusOut) *statusOut = QStringLiteral("unreadable");
        return false;
    }
    const QString status = QJsonDocument::fromJson(file.readAll()).object().value("status").toString();
    if (statusOut) *statusOut = status;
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
    if (ranScript) *ranScript = present;
    if (!present) {
        if (error) error->clear();
        return true;
    }
    return updater::runInstalledScriptComponent(installDir, component, error);
}

}  // namespace kavo::updaterapp
