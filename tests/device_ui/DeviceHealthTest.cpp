// The device health table with a hand-driven clock: the state rows at their boundaries, the
// phases that restart, and how long an absent device stays.
#include "device/DeviceHealth.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

using namespace kavo;
using namespace kavo::device;

// A device with audio, no problem code and an endpoint that has been checked. Without further
// events the table can therefore only wait for the first heartbeat.
LogicalDevice mic(const QString& endpoint = "{E1}", bool endpointActive = true) {
    LogicalDevice d;
    d.deviceId = "{DEV}";
    d.endpointId = endpoint;
    d.hasAudio = true;
    d.endpointChecked = true;
    d.endpointActive = endpointActive;
    return d;
}

// Joins state and reason with a slash. An empty reason leaves the slash at the end, as in
// "ready/", and a device without a record gives just "/".
QString state(const DeviceHealthTable& t, qint64 now) {
    const QJsonObject e = deviceHealthEntry(t, "{DEV}", now);
    return e.value("state").toString() + "/" + e.value("reason").toString();
}

TEST(DeviceHealth, StateTableAtItsBoundaries) {
    DeviceHealthTable t;
    updateDeviceHealthFromScan(t, {mic()}, 1000);
    QJsonObject fresh = deviceHealthEntry(t, "{DEV}", 1000);
    EXPECT_EQ(fresh, (QJsonObject{{"deviceId", "{DEV}"}, {"state", "checking"}, {"reason", "initializing"},
                                  {"canRecord", true}, {"processingReady", false}, {"problemCode", 0}}));
    // The wait counts from the scan at 1000 and lasts 12000 ms: at 12999 the device is still
    // checking, at 13000 it has timed out.
    EXPECT_EQ(state(t, 1000 + 11999), "checking/initializing");
    EXPECT_EQ(state(t, 1000 + 12000), "processingUnavailable/heartbeat_timeout");

    // A late heartbeat brings the device back from the timeout and starts a new 12000 ms, which
    // ends at 32000.
    applyApoEventToHealth(t, "{DEV}", "heartbeat", {}, 20000);
    EXPECT_EQ(deviceHealthEntry(t, "{DEV}", 20000).value("processingReady").toBool(), true);
    EXPECT_EQ(state(t, 20000 + 11999), "ready/");
    EXPECT_EQ(state(t, 20000 + 12000), "processingUnavailable/heartbeat_timeout");

    // Permission statuses; leaving one restarts the heartbeat wait.
    applyApoEventToHealth(t, "{DEV}", "deviceStatus", {{"status", "permissionDenied"}}, 21000);
    EXPECT_EQ(state(t, 21000), "permissionDenied/microphone_permission");
    EXPECT_FALSE(deviceHealthEntry(t, "{DEV}", 21000).value("canRecord").toBool());
    applyApoEventToHealth(t, "{DEV}", "deviceStatus", {{"status", "idle"}}, 22000);
    // The heartbeat from 20000 is only 2000 ms old here, yet the device is not ready: leaving the
    // permission state discards it and a new one is needed.
    EXPECT_EQ(state(t, 22000), "checking/initializing");
    applyApoEventToHealth(t, "{DEV}", "deviceStatus", {{"status", "waitingPermission"}}, 23000);
    applyApoEventToHealth(t, "{DEV}", "heartbeat", {}, 23500);
    // A heartbeat alone ends the wait for permission; no further status event is needed.
    EXPECT_EQ(state(t, 23500), "ready/");

    // A problem code outranks everything but absence, and is carried in every state.
    LogicalDevice broken = mic();
    broken.problemCode = 43;
    updateDeviceHealthFromScan(t, {broken}, 24000);
    // The last heartbeat is 500 ms old, so the device would be ready without the problem code.
    EXPECT_EQ(state(t, 24000), "replugRequired/driver_problem");
    EXPECT_EQ(deviceHealthEntry(t, "{DEV}", 24000).value("problemCode").toInt(), 43);
}

TEST(DeviceHealth, AMissingEndpointGetsTwoSecondsAndANewEndpointStartsOver) {
    DeviceHealthTable t;
    // The endpoint was checked and found inactive at 0, and that is tolerated for 2000 ms, far
    // less than the heartbeat wait.
    updateDeviceHealthFromScan(t, {mic("{E1}", false)}, 0);
    EXPECT_EQ(state(t, 1999), "checking/initializing");
    EXPECT_EQ(state(t, 2000), "replugRequired/capture_endpoint_missing");
    EXPECT_FALSE(deviceHealthEntry(t, "{DEV}", 2000).value("canRecord").toBool());

    updateDeviceHealthFromScan(t, {mic("{E1}")}, 3000);
    applyApoEventToHealth(t, "{DEV}", "heartbeat", {}, 3000);
    EXPECT_EQ(state(t, 3000), "ready/");
    updateDeviceHealthFromScan(t, {mic("{E2}")}, 4000);
    // The heartbeat at 3000 belonged to {E1}. It is only one second old, but must not make {E2}
    // ready.
    EXPECT_EQ(state(t, 4000), "checking/initializing");
}

TEST(DeviceHealth, AbsentDevicesStayThirtySecondsAndComeBackFresh) {
    DeviceHealthTable t;
    updateDeviceHealthFromScan(t, {mic()}, 0);
    applyApoEventToHealth(t, "{DEV}", "heartbeat", {}, 100);
    updateDeviceHealthFromScan(t, {}, 1000);
    EXPECT_EQ(state(t, 1000), "disconnected/device_removed");
    applyApoEventToHealth(t, "{DEV}", "heartbeat", {}, 1500);  // dropped: not present
    // The device has been absent since 1000, so this is exactly 30000 ms and it is still listed.
    // One millisecond later it is gone.
    updateDeviceHealthFromScan(t, {}, 31000);
    EXPECT_EQ(buildDeviceHealthSnapshot(t, 31000).value("devices").toArray().size(), 1);
    updateDeviceHealthFromScan(t, {}, 31001);
    EXPECT_EQ(buildDeviceHealthSnapshot(t, 31001), (QJsonObject{{"version", 1}, {"devices", QJsonArray{}}}));

    updateDeviceHealthFromScan(t, {mic()}, 40000);
    applyApoEventToHealth(t, "{DEV}", "heartbeat", {}, 40100);
    updateDeviceHealthFromScan(t, {}, 41000);
    updateDeviceHealthFromScan(t, {mic()}, 51000);  // back after 10 s: a fresh record
    // The heartbeat from 40100 is 10900 ms old, still inside the 12000 ms limit, so a record kept
    // through the absence would read as ready here.
    EXPECT_EQ(state(t, 51000), "checking/initializing");

    LogicalDevice serialOnly = mic();
    serialOnly.deviceId = "{CDC}";
    serialOnly.hasAudio = false;
    updateDeviceHealthFromScan(t, {mic(), serialOnly}, 52000);
    // A device without audio gets no health record even while present, and asking for it returns
    // an empty object.
    EXPECT_TRUE(deviceHealthEntry(t, "{CDC}", 52000).isEmpty());
}

}  // namespace
