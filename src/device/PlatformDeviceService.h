#pragma once
// The scan service over one backend: the backend takes the snapshot, the discovery rules read it.
// The rules run again only when the snapshot or the claims differ from the last scan's, or when
// that scan wrote a log line (which each scan of the same devices writes again).

#include "device/IPlatformDeviceService.h"
#include "device/platform/DeviceSnapshot.h"

#include <optional>

namespace kavo::device {

class PlatformDeviceService : public IPlatformDeviceService {
public:
    explicit PlatformDeviceService(std::unique_ptr<IDeviceSnapshotSource> source);

    QList<LogicalDevice> scanLogicalDevicesByVidPid(const QList<KnownDeviceUiMap>& known) override;
    QJsonArray logicalDevicesToJson(const QList<LogicalDevice>& devices) const override;

private:
    struct LastScan {
        DeviceSnapshot snapshot;
        QList<KnownDeviceUiMap> known;
        QList<LogicalDevice> rows;
    };

    std::unique_ptr<IDeviceSnapshotSource> source_;
    std::optional<LastScan> lastScan_;  // only a scan that logged nothing
};

}  // namespace kavo::device
