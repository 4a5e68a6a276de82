/*
 * Turns scanned device records into JSON: the list function calls the per-device function for each
 * record and keeps the list's order. Nothing is stored between calls, and an empty list gives an
 * empty array.
 */
#include "device/LogicalDeviceJson.h"

#include "device/discovery/DeviceIds.h"

namespace kavo::device {

namespace {

// VID and PID travel as text behind a 0x prefix, not as JSON numbers, so a reader has to parse
// strings.
QString hex16(quint16 value) { return QStringLiteral("0x") + kavo::device::hex4Lower(value); }

}  // namespace

QJsonObject logicalDeviceToJson(const LogicalDevice& d) {
    QJsonObject o;
    o.insert(QStringLiteral("deviceId"), d.deviceId);
    o.insert(QStringLiteral("endpointId"), d.endpointId);
    o.insert(QStringLiteral("stableDeviceId"), d.stableDeviceId);
    o.insert(QStringLiteral("hardwareInstanceId"), d.hardwareInstanceId);
    o.insert(QStringLiteral("endpointInstanceId"), d.endpointInstanceId);
    o.insert(QStringLiteral("vid"), hex16(d.vid));
    o.insert(QStringLiteral("pid"), hex16(d.pid));
    // Without a plug-in model name the friendly name stands in, so this key is empty only when
    // both are.
    o.insert(QStringLiteral("model"), d.model.isEmpty() ? d.friendlyName : d.model);
    o.insert(QStringLiteral("friendlyName"), d.friendlyName);
    o.insert(QStringLiteral("systemDisplayName"), d.systemDisplayName);
    o.insert(QStringLiteral("uiUrl"), d.uiUrl);
    o.insert(QStringLiteral("pluginId"), d.pluginId);
    o.insert(QStringLiteral("deviceKey"), d.deviceKey);
    o.insert(QStringLiteral("defaultConfigPath"), d.defaultConfigPath);
    o.insert(QStringLiteral("comPort"), d.comPort);
    o.insert(QStringLiteral("hasAudio"), d.hasAudio);
    o.insert(QStringLiteral("hasCdc"), d.hasCdc);
    o.insert(QStringLiteral("capabilities"), QJsonArray::fromStringList(d.capabilities));
    return o;
}

QJsonArray logicalDevicesToJson(const QList<LogicalDevice>& devices) {
    QJsonArray array;
    for (const LogicalDevice& d : devices) array.append(logicalDeviceToJson(d));
    return array;
}

}  // namespace kavo::device
