#pragma once
// Fixture loading, a known model and the scan shared by the discovery tests.

#include "device/LogicalDevice.h"
#include "device/discovery/DeviceDiscovery.h"
#include "device/platform/simulated/DeviceFixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

namespace kavo::device::test {

// Fixed at build time: the test's environment is not the place to look for its own data.
inline QString fixturePath(const QString& name) {
    return QStringLiteral(KAVO_DEVICE_TEST_FIXTURES "/") + name;
}

inline QString programDir() { return QStringLiteral(KAVO_DEVICE_TEST_PROGRAM_DIR); }

inline QByteArray readFixture(const QString& name) {
    QFile file(fixturePath(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

inline DeviceSnapshot loadFixture(const QString& name) {
    DeviceFixture fixture;
    QString error;
    EXPECT_TRUE(parseDeviceFixture(readFixture(name), &fixture, &error))
        << name.toStdString() << ": " << error.toStdString();
    return fixture.snapshot;
}

inline KnownDeviceUiMap deskMic(quint16 vid = 0x1A2B, quint16 pid = 0x3C4D, const QString& model = "Desk Mic One") {
    KnownDeviceUiMap k;
    k.vid = vid;
    k.pid = pid;
    k.model = model;
    k.uiUrl = "http://127.0.0.1:1234/plugins/deskmic/index.html";
    k.pluginId = "deskmic";
    k.deviceKey = "DeskMic";
    k.defaultConfigPath = "/opt/kavo/plugins/devices/deskmic/default.json";
    k.capabilities = {"eq"};
    return k;
}

inline QList<LogicalDevice> scan(const DeviceSnapshot& snapshot, const QList<KnownDeviceUiMap>& known = {deskMic()}) {
    return DeviceDiscovery::scanLogicalDevicesByVidPid(DeviceTree(snapshot), known);
}

}  // namespace kavo::device::test
