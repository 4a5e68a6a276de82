#pragma once
// device_identity_trace.json in the roaming root: a diagnostic snapshot of how the agent ties a
// device's ids and names together at a scan (the devices, how the routes on disk resolve against
// them, the registry entries, and the identity rules). Written, never read back.

#include "device/LogicalDevice.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace kavo::device {

QJsonObject buildIdentityContract();

// One scanned device as the trace shows it.
struct TracedDevice {
    LogicalDevice device;
    QString folderId;      // the registered id naming its folder
    QJsonObject identity;  // its identity record
};

QJsonObject activeDeviceTraceEntry(const TracedDevice& traced);
// How one route of the route file resolves against the devices present now.
QJsonObject routeRecoveryEntry(const QJsonValue& route, const QList<TracedDevice>& devices);
QJsonObject registryTraceEntry(const QString& registryKey, const QJsonValue& entry);

QString deviceIdentityTracePath();
// Builds and writes the whole trace; true when written.
bool writeDeviceIdentityTraceFile(const QString& reason, const QString& updatedAt, const QList<TracedDevice>& devices,
                                  const QJsonArray& routesOnDisk, const QJsonObject& registryDevices);

}  // namespace kavo::device
