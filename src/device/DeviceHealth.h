#pragma once
// Device health: for every audio-capable device the scans have found, whether it can record and
// whether the audio processing object is processing its stream, from the scans (presence, capture
// endpoint, problem code), the effect's "heartbeat" and "deviceStatus" events and a monotonic
// clock. Nothing of it is stored on disk.

#include "device/LogicalDevice.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace kavo::device {

struct DeviceHealthRecord {
    LogicalDevice scannedDevice;
    qint64 sinceMs = 0;           // start of the current phase
    qint64 lastHeartbeatMs = -1;  // -1: none in this phase
    QString apoStatus;
    bool presentInScan = false;
};

using DeviceHealthTable = QHash<QString, DeviceHealthRecord>;

// What the page learns of one device's health, in a form that compares cheaply: the health
// snapshot is built and sent only when this changed for some device.
struct DeviceHealthState {
    QString deviceId;
    QLatin1StringView state;
    QLatin1StringView reason;
    bool canRecord = false;
    qint32 problemCode = 0;

    friend bool operator==(const DeviceHealthState&, const DeviceHealthState&) = default;
};

DeviceHealthState deviceHealthState(const DeviceHealthRecord& record, const QString& deviceId, qint64 nowMs);
// By device id.
QList<DeviceHealthState> deviceHealthStates(const DeviceHealthTable& table, qint64 nowMs);
// {"deviceId", "state", "reason", "canRecord", "processingReady", "problemCode"}.
QJsonObject deviceHealthEntry(const DeviceHealthState& state);
// The same for a device of the table; empty without a record.
QJsonObject deviceHealthEntry(const DeviceHealthTable& table, const QString& deviceId, qint64 nowMs);
// Why a device cannot record or process now, as a sentence for the user, from an entry's
// "state" and "reason".
QString deviceHealthSentence(const QJsonObject& entry);
// {"version": 1, "devices": [entries by device id]}.
QJsonObject buildDeviceHealthSnapshot(const QList<DeviceHealthState>& states);
QJsonObject buildDeviceHealthSnapshot(const DeviceHealthTable& table, qint64 nowMs);
// Folds one scan in; records absent for more than 30 s are dropped.
void updateDeviceHealthFromScan(DeviceHealthTable& table, const QList<LogicalDevice>& devices, qint64 nowMs);
void applyApoEventToHealth(DeviceHealthTable& table, const QString& deviceId, const QString& name,
                           const QJsonObject& payload, qint64 nowMs);

}  // namespace kavo::device
