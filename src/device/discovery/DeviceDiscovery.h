#pragma once
// One full scan: runs the endpoint and USB sub-scans over a snapshot and joins them into rows.

#include "device/LogicalDevice.h"
#include "device/discovery/DeviceTree.h"

#include <QList>

namespace kavo::device {

// "<container id>|<vid>:<pid>|<stable id>": names one device record of one container.
QString logicalDeviceKey(const QString& containerId, const LogicalDevice& device);

class DeviceDiscovery {
public:
    // Rows in this order: endpoints paired with their USB record, endpoints placed on a record by
    // the name fallback or standing alone, then USB records without an active endpoint. The rows
    // depend on the tree and the claims alone; `logged` (when given) tells whether the scan wrote
    // a log line (the name fallback does).
    static QList<LogicalDevice> scanLogicalDevicesByVidPid(const DeviceTree& tree,
                                                           const QList<KnownDeviceUiMap>& known,
                                                           bool* logged = nullptr);
};

}  // namespace kavo::device
