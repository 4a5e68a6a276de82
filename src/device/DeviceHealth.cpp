/*
 * Derives what each audio device can do now from a table of records and a clock value.
 * updateDeviceHealthFromScan creates, resets and drops the records, applyApoEventToHealth adds
 * heartbeats and statuses to those present, and deviceHealthState turns a record into a state
 * without changing it. Deadlines are judged when a state is asked for, so the result can change
 * with time alone. The times passed in must come from one clock, as only their differences count.
 */
#include "device/DeviceHealth.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace kavo::device {

namespace {

// How long a checked endpoint may be inactive, counted from the start of the current phase, before
// a replug is asked for.
constexpr qint64 kEndpointGraceMs = 2000;
// Serves twice: as the wait for the first heartbeat of a phase and as the longest gap after the
// latest one.
constexpr qint64 kHeartbeatTimeoutMs = 12000;
constexpr qint64 kAbsentRetentionMs = 30000;

bool isPermissionStatus(const QString& status) {
    return status == QLatin1String("waitingPermission") || status == QLatin1String("permissionDenied");
}

bool isAudioCapable(const LogicalDevice& device) {
    return device.hasAudio || device.capabilities.contains(QStringLiteral("audio"));
}

}  // namespace

// Take a present device with an active endpoint, no driver or permission problem and a phase begun
// at 0. Without a heartbeat, 5000 gives "checking" and 12000 "processingUnavailable". A heartbeat
// at 11000 gives "ready" up to 22999 and "processingUnavailable" from 23000.
DeviceHealthState deviceHealthState(const DeviceHealthRecord& r, const QString& deviceId, qint64 nowMs) {
    const LogicalDevice& d = r.scannedDevice;
    // The first row that matches wins; "checking"/"initializing" is where none does.
    DeviceHealthState h{deviceId, QLatin1StringView("checking"), QLatin1StringView("initializing"), false, d.problemCode};
    // The views keep no copy of the text, so only string literals may be passed.
    const auto is = [&](const char* s, const char* why) {
        h.state = QLatin1StringView(s);
        h.reason = QLatin1StringView(why);
    };
    const bool endpointMissing = d.endpointChecked && !d.endpointActive;
    if (!r.presentInScan) is("disconnected", "device_removed");
    else if (d.problemCode > 0) is("replugRequired", "driver_problem");
    else if (r.apoStatus == QLatin1String("permissionDenied")) is("permissionDenied", "microphone_permission");
    else if (r.apoStatus == QLatin1String("waitingPermission")) is("waitingPermission", "microphone_permission");
    else if (endpointMissing && nowMs - r.sinceMs >= kEndpointGraceMs) is("replugRequired", "capture_endpoint_missing");
    else if (endpointMissing) is("checking", "initializing");
    else if (r.lastHeartbeatMs >= 0 && nowMs - r.lastHeartbeatMs < kHeartbeatTimeoutMs) {
        is("ready", "");
        h.canRecord = true;
    } else if (r.lastHeartbeatMs >= 0 || nowMs - r.sinceMs >= kHeartbeatTimeoutMs) {
        is("processingUnavailable", "heartbeat_timeout");
        h.canRecord = d.endpointActive;
    } else {
        h.canRecord = d.endpointActive;
    }
    return h;
}

QList<DeviceHealthState> deviceHealthStates(const DeviceHealthTable& table, qint64 nowMs) {
    QList<DeviceHealthState> states;
    states.reserve(table.size());
    for (auto it = table.cbegin(); it != table.cend(); ++it) states.append(deviceHealthState(it.value(), it.key(), nowMs));
    // QHash has no fixed order; unsorted, two lists with the same states could compare unequal.
    std::sort(states.begin(), states.end(),
              [](const DeviceHealthState& a, const DeviceHealthState& b) { return a.deviceId < b.deviceId; });
    return states;
}

QJsonObject deviceHealthEntry(const DeviceHealthState& h) {
    return {{"deviceId", h.deviceId},
            {"state", h.state},
            {"reason", h.reason},
            {"canRecord", h.canRecord},
            {"processingReady", h.state == QLatin1String("ready")},
            {"problemCode", h.problemCode}};
}

QJsonObject deviceHealthEntry(const DeviceHealthTable& table, const QString& deviceId, qint64 nowMs) {
    const auto it = table.constFind(deviceId);
    if (it == table.constEnd()) return QJsonObject();
    return deviceHealthEntry(deviceHealthState(it.value(), deviceId, nowMs));
}

// Only the reason is read. An empty or unknown one, as in the empty entry for a device without a
// record, gets the last sentence.
QString deviceHealthSentence(const QJsonObject& entry) {
    const QString reason = entry.value("reason").toString();
    if (reason == QLatin1String("heartbeat_timeout"))
        return QStringLiteral("Processing is not running on this microphone (no signal from the effect), so it cannot record now.");
    if (reason == QLatin1String("device_removed")) return QStringLiteral("The microphone is not connected.");
    if (reason == QLatin1String("driver_problem") || reason == QLatin1String("capture_endpoint_missing"))
        return QStringLiteral("Unplug the microphone and plug it in again, then try once more.");
    if (reason == QLatin1String("microphone_permission")) return QStringLiteral("Microphone access has not been granted.");
    return QStringLiteral("The microphone is still being checked; try again in a moment.");
}

QJsonObject buildDeviceHealthSnapshot(const QList<DeviceHealthState>& states) {
    QJsonArray devices;
    for (const DeviceHealthState& h : states) devices.append(deviceHealthEntry(h));
    return {{"version", 1}, {"devices", devices}};
}

QJsonObject buildDeviceHealthSnapshot(const DeviceHealthTable& table, qint64 nowMs) {
    return buildDeviceHealthSnapshot(deviceHealthStates(table, nowMs));
}

void updateDeviceHealthFromScan(DeviceHealthTable& table, const QList<LogicalDevice>& devices, qint64 nowMs) {
    QSet<QString> seen;
    for (const LogicalDevice& device : devices) {
        if (!isAudioCapable(device)) continue;
        seen.insert(device.deviceId);
        auto it = table.find(device.deviceId);
        if (it != table.end() && it->presentInScan) {
            // Has to run before scannedDevice is overwritten below. The old heartbeat and status
            // belong to the former endpoint, so they are cleared and the waits start over.
            if (it->scannedDevice.endpointId != device.endpointId) {
                it->sinceMs = nowMs;
                it->lastHeartbeatMs = -1;
                it->apoStatus.clear();
            }
            it->scannedDevice = device;
        } else {
            // A new device and one that has come back both start a fresh phase; insert replaces
            // the absent record.
            table.insert(device.deviceId, DeviceHealthRecord{device, nowMs, -1, QString(), true});
        }
    }
    for (auto it = table.begin(); it != table.end();) {
        if (!seen.contains(it.key()) && it->presentInScan) {
            // From here sinceMs marks the start of the absence: set at 10000, the record is kept
            // by a scan at 40000 and erased by one at 40001.
            it->presentInScan = false;
            it->sinceMs = nowMs;
            it->lastHeartbeatMs = -1;
        }
        if (!it->presentInScan && nowMs - it->sinceMs > kAbsentRetentionMs) it = table.erase(it);
        else ++it;
    }
}

void applyApoEventToHealth(DeviceHealthTable& table, const QString& deviceId, const QString& name,
                           const QJsonObject& payload, qint64 nowMs) {
    auto it = table.find(deviceId);
    // Events never create a record, and one that arrives for an absent device is ignored.
    if (it == table.end() || !it->presentInScan) return;
    if (name == QLatin1String("heartbeat")) {
        it->lastHeartbeatMs = nowMs;
        it->apoStatus = QStringLiteral("online");
    } else if (name == QLatin1String("deviceStatus")) {
        const QJsonValue value = payload.value("status");
        const QString status = value.isString() ? value.toString() : QString();
        // Time spent waiting for permission must not count against the heartbeat wait. With a
        // phase begun at 0 and permission given at 60000, an unchanged sinceMs would give
        // "heartbeat_timeout" at once.
        if (isPermissionStatus(it->apoStatus) && status != it->apoStatus && !isPermissionStatus(status)) {
            it->sinceMs = nowMs;
            it->lastHeartbeatMs = -1;
        }
        it->apoStatus = status;
    }
}

}  // namespace kavo::device
