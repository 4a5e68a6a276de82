#pragma once
// The scan service the device UI module owns. One implementation serves every backend: the real
// one (udev and ALSA) and the simulated one driven by a fixture file.

#include "device/LogicalDevice.h"

#include <QJsonArray>
#include <QList>

#include <memory>

class IPlatformDeviceService {
public:
    virtual ~IPlatformDeviceService() = default;
    // One full scan; blocks for its duration and reports no error (a failing platform call only
    // leaves out what it would have found).
    virtual QList<LogicalDevice> scanLogicalDevicesByVidPid(const QList<KnownDeviceUiMap>& known) = 0;
    virtual QJsonArray logicalDevicesToJson(const QList<LogicalDevice>& devices) const = 0;
};
