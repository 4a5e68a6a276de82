/*
 * Locates and writes the route map, and reduces a set of routes to one string, so that a caller
 * can tell a changed map by comparing two signatures; the write itself makes no such comparison.
 */
#include "device/ApoRoutes.h"

#include "common/FolderRootsQt.h"
#include "common/JsonFile.h"
#include "device/ApoFileAccess.h"

#include <QDebug>
#include <QDir>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace kavo::device {

QString apoRoutesFilePath() {
    return QDir(roots::qt::roamingProductDir()).absoluteFilePath(QStringLiteral("apo_routes.json"));
}

QString apoRoutesSignature(const QJsonArray& routes) {
    QStringList lines;
    for (const QJsonValue& value : routes) {
        const QJsonObject route = value.toObject();
        // A missing or non-string field reads as empty, so a number in one of these fields would
        // not show in the signature.
        const auto t = [&](const char* key) { return route.value(QLatin1String(key)).toString().trimmed(); };
        // The multi-argument arg fills all places in one pass, so a "%1" inside a user-chosen name
        // stays plain text.
        lines << QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                     .arg(t("deviceId"), t("deviceKey"), t("endpointId"), t("stableDeviceId"), t("registeredDeviceId"),
                          t("displayName"), t("userDefinedDeviceName"), t("vid") + ":" + t("pid"));
    }
    // Sorting the lines makes the same routes in another order give the same string.
    std::sort(lines.begin(), lines.end());
    return lines.join(QLatin1Char('\n'));
}

bool writeApoRoutesFile(const QJsonArray& routes, const QString& updatedAt) {
    const QString path = apoRoutesFilePath();
    if (writeJsonObject(path, QJsonObject{{"version", 1}, {"updatedAt", updatedAt}, {"routes", routes}})) {
        healApoFileAcl(path, QStringLiteral("routes"));
        qInfo().noquote() << QStringLiteral("[APO-CACHE] route map updated path=%1 routes=%2").arg(path).arg(routes.size());
        return true;
    }
    qWarning().noquote() << QStringLiteral("[APO-CACHE] route map write failed path=%1 routes=%2").arg(path).arg(routes.size());
    return false;
}

}  // namespace kavo::device
