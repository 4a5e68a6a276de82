#pragma once
// The capture-endpoint side of a scan: endpoint rows for known models, and the active endpoints
// of the USB containers that the container scan found.

#include "device/LogicalDevice.h"
#include "device/discovery/DeviceTree.h"

#include <QList>
#include <QMap>

#include <limits>

namespace kavo::device {

struct EndpointCandidate {
    QString containerId;          // the container scan's key (braced GUID)
    QString endpointId;           // endpoint GUID
    QString endpointInstanceId;
    QString friendlyName;
    QString systemDisplayName;
    quint16 vid = 0;
    quint16 pid = 0;
    qint32 priority = std::numeric_limits<qint32>::max();
};

// Endpoint rows: every active capture endpoint that belongs to a known model. Sets *enumerated
// when the endpoint list could be obtained; leaves it untouched otherwise.
QList<LogicalDevice> collectKnownCaptureEndpointDevices(const DeviceTree& tree,
                                                        const QList<KnownDeviceUiMap>& known,
                                                        bool* enumerated);

// The active capture endpoints of the given containers, sorted and without duplicate endpoints.
QList<EndpointCandidate> collectAudioEndpointsForKnownContainers(
    const DeviceTree& tree, const QMap<QString, LogicalDevice>& containers);

// The parent's instance id of the node with this id; empty when either is missing.
QString parentInstanceId(const DeviceTree& tree, const QString& instanceId);

// The name the endpoint's own configuration records (flow 0 render, 1 capture); empty otherwise.
QString endpointRegistryFriendlyName(const DeviceTree& tree, const QString& endpointIdOrGuid, int flow);

}  // namespace kavo::device
