#pragma once
// The normal forms in which the device UI module compares device keys and endpoint ids, turns
// ids into folder names and writes them to files. Two ids are the same exactly when their
// normal forms are equal (case-sensitive).

#include "device/LogicalDevice.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

namespace kavo::device {

// Trimmed, with every blank, "-", ".", "/" and "\" removed; letter case stays.
QString normalizeDeviceKey(QString key);
// The trailing braced GUID in upper case (a "{0.0.1.00000000}." prefix dropped), else the whole
// trimmed id in upper case.
QString normalizeEndpointId(QString endpointId);
// Trimmed, upper case, path and wildcard characters and every ".." turned into "_".
QString sanitizePathComponent(QString id);
// The sanitised stable id, or the sanitised device id when the stable id is blank.
QString stableIdForDevice(const LogicalDevice& device);
// A bare GUID (no braces) once sanitised.
bool isGuidId(const QString& text);
// "0x" and four lower-case hexadecimal digits.
QString vidPidText(quint16 value);
QString stringForDevice(const QHash<QString, QString>& table, const QString& deviceId);

// "-" for an empty value in log lines.
inline QString orDash(const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; }

// The pseudo device of the shell page and its device key.
QString shellDeviceId();
QString shellDeviceKey();

// Whether the registry's "devices" object holds the id as a key or as some entry's
// "registeredDeviceId" (both sanitised).
bool registryHasId(const QJsonObject& devices, const QString& id);
// PREFIX-NNN: the sanitised device key ("DEVICE" when empty) and the first free number of
// 1..9999 (at least three digits); the epoch milliseconds once all are taken.
QString makeRegisteredDeviceId(const QString& deviceKey, const QJsonObject& devices);

}  // namespace kavo::device
