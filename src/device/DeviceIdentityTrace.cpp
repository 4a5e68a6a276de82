/*
 * Assembles a JSON snapshot from data the caller hands over and writes it as one file.
 * writeDeviceIdentityTraceFile builds one entry per scanned device, per route and per registry
 * record through the three entry functions, then adds the fixed identity rules. Device keys and
 * endpoint ids are normalised before they are compared or shown, so a difference in spelling alone
 * does not look like a different device. The route and registry data are taken as passed in;
 * nothing is read from disk here.
 */
#include "device/DeviceIdentityTrace.h"

#include "common/FolderRootsQt.h"
#include "common/JsonFile.h"
#include "device/ApoFileAccess.h"
#include "device/DeviceKeys.h"
#include "device/DeviceRegistry.h"

#include <QDebug>
#include <QDir>

namespace kavo::device {

// Text for the reader of the trace; no code here evaluates it. "ambiguousRecovery" describes the
// fallback in routeRecoveryEntry, so a change there needs a change here.
QJsonObject buildIdentityContract() {
    return {{"persistentIdentity", "deviceKey + registeredDeviceId"},
            {"runtimeRoute", "deviceKey + endpointId"},
            {"displayName", "userDefinedDeviceName > defaultDeviceName > systemDisplayName; never used as identity"},
            {"stableDeviceId", "Windows ContainerID or endpoint-derived fallback; registry alias only"},
            {"deviceId", "Qt/UI runtime handle; may change when Windows regenerates endpoints"},
            {"ambiguousRecovery", "reject unless exactly one online device has the requested deviceKey"}};
}

QJsonObject activeDeviceTraceEntry(const TracedDevice& traced) {
    const LogicalDevice& d = traced.device;
    // This one value goes into the entry twice, as "stableDeviceId" and "stableCandidate", and
    // also into the confidence check. It is built from the device id when the scan gave no stable
    // id.
    const QString stable = stableIdForDevice(d);
    // A name missing from the identity record reads as an empty string.
    const auto identity = [&](const char* key) { return traced.identity.value(QLatin1String(key)).toString(); };
    // Instance ids appear only as present or absent, with blanks counting as absent.
    return {{"deviceId", d.deviceId},
            {"deviceKey", normalizeDeviceKey(d.deviceKey)},
            {"endpointId", normalizeEndpointId(d.endpointId)},
            {"registeredDeviceId", traced.folderId},
            {"stableDeviceId", stable},
            {"stableCandidate", stable},
            {"lowConfidence", isLowConfidenceDevice(d, stable)},
            {"vid", vidPidText(d.vid)},
            {"pid", vidPidText(d.pid)},
            {"hasHardwareInstanceId", !d.hardwareInstanceId.trimmed().isEmpty()},
            {"hasEndpointInstanceId", !d.endpointInstanceId.trimmed().isEmpty()},
            {"systemDisplayName", d.systemDisplayName},
            {"friendlyName", d.friendlyName},
            {"defaultDeviceName", identity("defaultDeviceName")},
            {"userDefinedDeviceName", identity("userDefinedDeviceName")},
            {"displayName", identity("displayName")}};
}

// Take a route for endpoint E1. Among the devices with its key, one on E1 gives "exact"; a single
// one on E2 gives "recovered-single-device-key"; two on E2 and E3 give
// "rejected-ambiguous-device-key" and an empty resolved id. With no device of that key the
// decision stays "missing".
QJsonObject routeRecoveryEntry(const QJsonValue& routeValue, const QList<TracedDevice>& devices) {
    const QJsonObject route = routeValue.toObject();
    const QString key = normalizeDeviceKey(route.value("deviceKey").toString());
    const QString endpoint = normalizeEndpointId(route.value("endpointId").toString());
    QJsonArray candidates;
    QString decision = QStringLiteral("missing");
    QString resolved;
    for (const TracedDevice& traced : devices) {
        const LogicalDevice& d = traced.device;
        // Both sides are normalised, so "Taluma M1" matches "TalumaM1", but upper and lower case
        // still differ.
        if (normalizeDeviceKey(d.deviceKey) != key) continue;
        const QString candidateEndpoint = normalizeEndpointId(d.endpointId);
        candidates.append(QJsonObject{{"deviceId", d.deviceId},
                                      {"endpointId", candidateEndpoint},
                                      {"registeredDeviceId", traced.folderId},
                                      {"stableCandidate", stableIdForDevice(d)}});
        // Without the empty test, a route lacking an endpoint would match a device lacking one.
        // The loop goes on after a hit so that every candidate is listed.
        if (!endpoint.isEmpty() && candidateEndpoint == endpoint) {
            decision = QStringLiteral("exact");
            resolved = d.deviceId;
        }
    }
    if (resolved.isEmpty() && candidates.size() == 1) {
        decision = QStringLiteral("recovered-single-device-key");
        resolved = candidates.at(0).toObject().value("deviceId").toString();
    } else if (resolved.isEmpty() && candidates.size() > 1) {
        decision = QStringLiteral("rejected-ambiguous-device-key");
    }
    return {{"requestedDeviceKey", key},    {"requestedEndpointId", endpoint},   {"decision", decision},
            {"resolvedDeviceId", resolved}, {"candidateCount", candidates.size()}, {"candidates", candidates}};
}

// The two added members replace any of the same name in the stored record. A value that is no
// object yields an entry with just these two.
QJsonObject registryTraceEntry(const QString& registryKey, const QJsonValue& value) {
    QJsonObject entry = value.toObject();
    entry.insert("registryKey", registryKey);
    entry.insert("lowConfidence", isLowConfidenceEntry(value.toObject()));
    return entry;
}

QString deviceIdentityTracePath() {
    return QDir(roots::qt::roamingProductDir()).absoluteFilePath(QStringLiteral("device_identity_trace.json"));
}

bool writeDeviceIdentityTraceFile(const QString& reason, const QString& updatedAt, const QList<TracedDevice>& devices,
                                  const QJsonArray& routesOnDisk, const QJsonObject& registryDevices) {
    QJsonArray active;
    for (const TracedDevice& traced : devices) active.append(activeDeviceTraceEntry(traced));
    QJsonArray recovery;
    // One result per route in the order given, so an entry can be matched to its route by
    // position.
    for (const QJsonValue& route : routesOnDisk) recovery.append(routeRecoveryEntry(route, devices));
    QJsonArray registry;
    for (auto it = registryDevices.begin(); it != registryDevices.end(); ++it)
        registry.append(registryTraceEntry(it.key(), it.value()));
    const QJsonObject trace{{"version", 1},
                            {"updatedAt", updatedAt},
                            {"reason", reason},
                            {"identityContract", buildIdentityContract()},
                            {"activeDeviceCount", active.size()},
                            {"activeDevices", active},
                            {"previousRouteRecovery", recovery},
                            {"registryDeviceCount", registry.size()},
                            {"registryDevices", registry}};
    const QString path = deviceIdentityTracePath();
    // The access check below runs only after a successful write, and a failure is reported to the
    // caller as false.
    if (!writeJsonObject(path, trace)) {
        qWarning().noquote() << QStringLiteral("[DEVICE-IDENTITY] trace write failed path=%1").arg(path);
        return false;
    }
    healApoFileAcl(path, QStringLiteral("identity-trace"));
    qInfo().noquote() << QStringLiteral("[DEVICE-IDENTITY] trace updated reason=%1 path=%2 active=%3 previousRoutes=%4")
                             .arg(reason, path)
                             .arg(active.size())
                             .arg(recovery.size());
    return true;
}

}  // namespace kavo::device
