#pragma once
// The USB side of a scan: the device nodes of known VID/PID pairs grouped by their container
// (all nodes of one physical device share one), and the serial ports of those containers.

#include "device/LogicalDevice.h"
#include "device/discovery/DeviceTree.h"

#include <QHash>
#include <QList>
#include <QMap>

namespace kavo::device {

using ContainerMap = QMap<QString, LogicalDevice>;
using DevicesByContainer = QHash<QString, QList<LogicalDevice>>;

void scanContainersByVidPid(const DeviceTree& tree, const QList<KnownDeviceUiMap>& known,
                            ContainerMap* containers, DevicesByContainer* devicesByContainer);
void attachComPorts(const DeviceTree& tree, ContainerMap* containers,
                    DevicesByContainer* devicesByContainer);

bool hardwareIdsMatchVidPid(const DeviceNode& node, quint16 vid, quint16 pid);
QString deviceNodeFriendlyName(const DeviceNode& node);
// The nearest node, the node itself first and at most eight in all, that is the USB device itself.
QString usbAncestorInstanceId(const DeviceTree& tree, const DeviceNode& node, quint16 vid, quint16 pid);
// "USB-VID_xxxx&PID_xxxx-<last segment of the USB device's instance id>", else the container id.
QString stableDeviceIdFor(const DeviceTree& tree, const DeviceNode& node, quint16 vid, quint16 pid);
// The serial port named in a port node's friendly name: "USB Serial Device (/dev/ttyACM0)".
QString comPortFromName(const QString& name);

}  // namespace kavo::device
