#pragma once
// The scan service over one backend: the backend takes the snapshot, the discovery rules read it.

#include "device/IPlatformDeviceService.h"
#include "device/platform/DeviceSnapshot.h"

namespace kavo::device {

class PlatformDeviceService : public IPlatformDeviceService {
public:
    explicit PlatformDeviceService(std::unique_ptr<IDeviceSnapshotSource> source);

    QList<LogicalDevice> scanLogicalDevicesByVidPid(const QList<KnownDeviceUiMap>& known) override;
    QJsonArray logicalDevicesToJson(const QList<LogicalDevice>& devices) const override;

private:
    std::unique_ptr<IDeviceSnapshotSource> source_;
};

}  // namespace kavo::device
