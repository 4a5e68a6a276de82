/*
 * Brings device keys, endpoint ids and folder names into one comparable spelling and hands out new
 * registered ids. Stable ids, the GUID test and the registry lookup all pass through
 * sanitizePathComponent, so a change to it also changes which stored folders and records are
 * found.
 */
#include "device/DeviceKeys.h"

#include "common/TrailingGuid.h"

#include <QDateTime>
#include <QRegularExpression>

namespace kavo::device {

namespace {

// Compiled once per process: these run for every device on every scan.
const QRegularExpression& unsafePathCharacters() {
    static const QRegularExpression pattern(QStringLiteral("[\\\\/:*?\"<>|]"));
    return pattern;
}

const QRegularExpression& bareGuidPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern;
}

}  // namespace

// Case is kept: "Taluma M-1" becomes "TalumaM1".
QString normalizeDeviceKey(QString key) {
    key = key.trimmed();
    for (const QChar c : {QChar(' '), QChar('-'), QChar('.'), QChar('/'), QChar('\\')}) key.remove(c);
    return key;
}

QString normalizeEndpointId(QString endpointId) {
    endpointId = endpointId.trimmed();
    if (endpointId.isEmpty()) return QString();
    // The view may point into endpointId, which therefore has to stay unchanged until toString has
    // copied the text.
    const QStringView guid = trailingBracedGuid(endpointId);
    return guid.isNull() ? endpointId.toUpper() : guid.toString().toUpper();
}

// " ab/c..d " becomes "AB_C_D". Replacing ".." keeps an id from naming a parent folder; an empty
// id stays empty.
QString sanitizePathComponent(QString id) {
    id = id.trimmed().toUpper();
    id.replace(unsafePathCharacters(), QStringLiteral("_"));
    while (id.contains(QLatin1String(".."))) id.replace(QLatin1String(".."), QLatin1String("_"));
    return id;
}

QString stableIdForDevice(const LogicalDevice& device) {
    const QString stable = device.stableDeviceId.trimmed();
    return sanitizePathComponent(stable.isEmpty() ? device.deviceId : device.stableDeviceId);
}

bool isGuidId(const QString& text) {
    // The pattern accepts capitals only, which sanitising provides. A GUID in braces does not
    // match.
    return bareGuidPattern().match(sanitizePathComponent(text)).hasMatch();
}

QString vidPidText(quint16 value) {
    // Pads to four lower-case digits: 43 gives "0x002b".
    return QStringLiteral("0x%1").arg(value, 4, 16, QLatin1Char('0'));
}

QString stringForDevice(const QHash<QString, QString>& table, const QString& deviceId) {
    return table.value(deviceId);
}

QString shellDeviceId() { return QStringLiteral("__shell__"); }
QString shellDeviceKey() { return QStringLiteral("shell"); }

bool registryHasId(const QJsonObject& devices, const QString& id) {
    const QString wanted = sanitizePathComponent(id);
    if (wanted.isEmpty()) return false;
    // Record keys are compared as stored, registered ids only after sanitising.
    if (devices.contains(wanted)) return true;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (sanitizePathComponent(it.value().toObject().value("registeredDeviceId").toString()) == wanted)
            return true;
    }
    return false;
}

QString makeRegisteredDeviceId(const QString& deviceKey, const QJsonObject& devices) {
    QString prefix = sanitizePathComponent(normalizeDeviceKey(deviceKey));
    if (prefix.isEmpty()) prefix = QStringLiteral("DEVICE");
    // The lowest free number wins, so gaps are filled: with 001 and 003 taken, 002 is returned.
    // Nothing is reserved, so the caller has to store the id before asking for another.
    for (int n = 1; n <= 9999; ++n) {
        const QString candidate = QStringLiteral("%1-%2").arg(prefix).arg(n, 3, 10, QLatin1Char('0'));
        if (!registryHasId(devices, candidate)) return candidate;
    }
    return QStringLiteral("%1-%2").arg(prefix).arg(QDateTime::currentMSecsSinceEpoch());
}

}  // namespace kavo::device
