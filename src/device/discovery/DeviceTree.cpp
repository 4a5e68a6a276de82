/*
 * Owns a snapshot and answers id lookups through a hash of list positions that the constructor
 * fills once.
 */
#include "device/discovery/DeviceTree.h"

namespace kavo::device {

DeviceTree::DeviceTree(DeviceSnapshot snapshot) : snapshot_(std::move(snapshot)) {
    index_.reserve(snapshot_.nodes.size());
    for (qsizetype i = 0; i < snapshot_.nodes.size(); ++i) {
        // The first node of an id wins, as a locate call would find it.
        const QString id = deviceInstanceIdOf(snapshot_.nodes.at(i));
        if (!index_.contains(id)) index_.insert(id, i);
    }
}

const DeviceNode* DeviceTree::find(const QString& instanceId) const {
    const QString key = instanceId.trimmed().toUpper();
    // A root has an empty parent id, so this is where parentOf ends a walk.
    if (key.isEmpty()) return nullptr;
    const auto it = index_.constFind(key);
    // The pointer leads into the tree's own node list, so it must not outlive the tree.
    return it == index_.constEnd() ? nullptr : &snapshot_.nodes.at(*it);
}

const DeviceNode* DeviceTree::parentOf(const DeviceNode& node) const {
    return find(node.parentInstanceId);
}

QString deviceInstanceIdOf(const DeviceNode& node) {
    return node.instanceId.trimmed().toUpper();
}

}  // namespace kavo::device
