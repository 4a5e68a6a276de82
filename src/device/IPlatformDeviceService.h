#pragma once
// The scan service the device UI module owns. One implementation serves every backend: the real
// one (udev and ALSA) and the simulated one driven by a fixture file.

#include "device/LogicalDevice.h"

#include <QJsonArray>
#include <QList>

#include <memory>

namespace kavo::device {

class IPlatformDeviceService {
public:
    virtual ~IPlatformDeviceService() = default;
    // One full scan; blocks for its duration and reports no error (a failing platform call only
    // leaves out what it would have found).
    virtual QList<LogicalDevice> scanLogicalDevicesByVidPid(const QList<KnownDeviceUiMap>& known) = 0;
    virtual QJsonArray logicalDevicesToJson(const QList<LogicalDevice>& devices) const = 0;
};

// The service for this machine: the simulated backend reading the fixture file named by
// KAVO_DEVICE_FIXTURE when that variable is set, else the real one (udev and ALSA).
std::unique_ptr<IPlatformDeviceService> createPlatformDeviceService();
// The simulated backend over one fixture file (see platform/simulated/DeviceFixture.h).
std::unique_ptr<IPlatformDeviceService> createSimulatedPlatformDeviceService(const QString& fixturePath);
// The demo fixture staged into the program folder: a simulated Taluma M1 with a capture
// endpoint and a serial port.
QString demoDeviceFixturePath(const QString& programDir);

}  // namespace kavo::device
