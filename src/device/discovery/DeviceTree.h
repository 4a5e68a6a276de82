#pragma once
// A snapshot with its nodes indexed by instance id, so parent walks cost one lookup per step.

#include "device/platform/DeviceSnapshot.h"

#include <QHash>

namespace kavo::device {

class DeviceTree {
public:
    explicit DeviceTree(DeviceSnapshot snapshot);

    const DeviceSnapshot& snapshot() const { return snapshot_; }
    const QList<DeviceNode>& nodes() const { return snapshot_.nodes; }
    // The node of an instance id (compared trimmed and upper-cased), or null.
    const DeviceNode* find(const QString& instanceId) const;
    const DeviceNode* parentOf(const DeviceNode& node) const;

private:
    DeviceSnapshot snapshot_;
    QHash<QString, qsizetype> index_;
};

// The instance id of a node as the platform reports it: trimmed and upper-cased.
QString deviceInstanceIdOf(const DeviceNode& node);

}  // namespace kavo::device
