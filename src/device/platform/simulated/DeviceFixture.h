#pragma once
// Fixture files for the simulated backend. Two forms, told apart by their first character:
//  - a JSON object that lists the snapshot itself ("nodes", "captureEndpoints", "comPorts",
//    optional "endpointsEnumerated": false), for exact control of what a scan sees;
//  - a recording of udev and ALSA facts (see LinuxDeviceFacts.h), replayed through the same
//    model as the real backend.
//
// A JSON node: {"instanceId", "hardwareIds": [], "containerId", "classGuid", "children": [],
// "busRelations": [], "parent", "problem": <number, 0 = none>, "friendlyName", "description"};
// without "hardwareIds" its one hardware id is the instance id up to its last backslash.
// An endpoint: {"id", "state": "active"|"disabled"|"notPresent"|"unplugged", "friendlyName",
// "containerId", "instanceId", "registryName"}. A port: {"node": <instance id>, "pty": true}
// where "pty" makes the backend open a pseudo-terminal and name the node after it.

#include "device/platform/DeviceSnapshot.h"

#include <QByteArray>

namespace kavo::device {

struct FixturePort {
    QString node;
    bool pty = false;
};

struct DeviceFixture {
    DeviceSnapshot snapshot;
    QList<FixturePort> ports;  // the JSON form's; a recording names its ports in the snapshot only
};

bool parseDeviceFixture(const QByteArray& data, DeviceFixture* out, QString* error);

}  // namespace kavo::device
