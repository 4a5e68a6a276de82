/*
 * Walks the device nodes of a snapshot and gathers those matching a claimed VID/PID into records,
 * keyed by container id. Two results are filled side by side: a map with one merged record per
 * container, and a list per container with one record per distinct identity. Serial ports are
 * attached in a second pass, which only touches containers the first pass created, so the order of
 * the two is fixed. The helpers below derive the names and the stable id that both passes and the
 * later join rely on.
 */
#include "device/discovery/ContainerScan.h"

#include "device/discovery/DeviceIds.h"

#include <QRegularExpression>

#include <algorithm>

namespace kavo::device {

namespace {

// Written in upper case because child ids are upper-cased before the comparison. The "{0.0.1."
// part selects capture endpoints; render endpoints start with "{0.0.0.".
const QString kCaptureEndpointChildPrefix = QStringLiteral("SWD\\MMDEVAPI\\{0.0.1.");
// Counts the starting node too, and also ends the walk if parent links ever form a loop.
constexpr int kMaxAncestorNodes = 8;

// The closing backslash matters: "USB\VID_1234&PID_5678\SN01" matches, while the interface node
// "USB\VID_1234&PID_5678&MI_00\..." does not, since "&" follows its PID.
QString usbDevicePrefix(quint16 vid, quint16 pid) {
    return QStringLiteral("USB\\VID_%1&PID_%2\\").arg(hex4Upper(vid), hex4Upper(pid));
}

// A string-list property as the platform reads it: trimmed entries, blanks left out.
QStringList nonBlankEntries(const QStringList& list) {
    QStringList entries;
    for (const QString& entry : list) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty()) entries.append(trimmed);
    }
    return entries;
}

// The first capture-endpoint child of a media node, as an endpoint GUID; the bus relations serve
// when the node lists no children.
QString captureEndpointGuidOfChildren(const DeviceNode& node) {
    QStringList children = nonBlankEntries(node.children);
    // Bus relations are read only when no child entry is left; children that hold no capture
    // endpoint do not trigger this.
    if (children.isEmpty()) children = nonBlankEntries(node.busRelations);
    for (const QString& entry : std::as_const(children)) {
        const QString c = entry.toUpper();
        if (!c.startsWith(kCaptureEndpointChildPrefix)) continue;
        const QString guid = endpointGuidFromId(c);
        if (!guid.isEmpty()) return guid;
    }
    return {};
}

// Identity inside one container's list. Names, ports and endpoint are ignored, so records
// differing only in those count as one.
bool sameRecord(const LogicalDevice& a, const LogicalDevice& b) {
    return a.stableDeviceId == b.stableDeviceId && a.vid == b.vid && a.pid == b.pid;
}

bool recordOrder(const LogicalDevice& a, const LogicalDevice& b) {
    if (a.vid != b.vid) return a.vid < b.vid;
    if (a.pid != b.pid) return a.pid < b.pid;
    return a.stableDeviceId < b.stableDeviceId;
}

// Called once per matching node and claim on the same record, so the values merge. Identity and
// claim fields are overwritten by the latest call, the first non-empty friendly name stays, and
// hasAudio, once set, is not cleared by later nodes.
void writeNodeIntoRecord(const DeviceTree& tree, const DeviceNode& node, const KnownDeviceUiMap& e,
                         const QString& containerId, LogicalDevice* r) {
    r->deviceId = containerId;
    r->hardwareInstanceId = deviceInstanceIdOf(node);
    // A node without a problem leaves the code of an earlier node in place.
    if (node.hasProblem) r->problemCode = node.problemNumber;
    r->stableDeviceId = stableDeviceIdFor(tree, node, e.vid, e.pid);
    if (r->stableDeviceId.isEmpty()) r->stableDeviceId = normalizeGuidText(containerId);
    r->vid = e.vid;
    r->pid = e.pid;
    r->model = e.model;
    r->uiUrl = e.uiUrl;
    r->pluginId = e.pluginId;
    r->deviceKey = e.deviceKey;
    r->defaultConfigPath = e.defaultConfigPath;
    r->capabilities = e.capabilities;
    if (r->friendlyName.isEmpty()) {
        const QString name = deviceNodeFriendlyName(node);
        if (!name.isEmpty()) r->friendlyName = name;
    }
    if (bracedGuidText(node.classGuid).compare(kMediaClassGuid, Qt::CaseInsensitive) == 0) {
        r->hasAudio = true;
        const QString guid = captureEndpointGuidOfChildren(node);
        // With several media nodes the last one that yields a capture endpoint decides.
        if (!guid.isEmpty()) r->endpointId = guid;
    }
}

}  // namespace

void scanContainersByVidPid(const DeviceTree& tree, const QList<KnownDeviceUiMap>& known,
                            ContainerMap* containers, DevicesByContainer* devicesByContainer) {
    for (const DeviceNode& node : tree.nodes()) {
        // The loop goes on after a match, so one node can serve several claims.
        for (const KnownDeviceUiMap& e : known) {
            if (!hardwareIdsMatchVidPid(node, e.vid, e.pid)) continue;
            const QString containerId = bracedGuidText(node.containerId);
            if (containerId.isEmpty()) continue;
            LogicalDevice& record = (*containers)[containerId];
            writeNodeIntoRecord(tree, node, e, containerId, &record);

            QList<LogicalDevice>& list = (*devicesByContainer)[containerId];
            const bool present = std::any_of(list.cbegin(), list.cend(),
                                           [&](const LogicalDevice& d) { return sameRecord(d, record); });
            // The list holds copies. The first copy of an identity stays, so of two claims with
            // the same VID/PID the earlier one supplies the list entry, while the map record takes
            // the later one.
            if (!present) {
                list.append(record);
                std::sort(list.begin(), list.end(), recordOrder);
            }
        }
    }
}

void attachComPorts(const DeviceTree& tree, ContainerMap* containers,
                    DevicesByContainer* devicesByContainer) {
    for (const QString& portNode : tree.snapshot().comPortNodes) {
        const DeviceNode* node = tree.find(portNode);
        if (!node) continue;
        const QString containerId = bracedGuidText(node->containerId);
        if (containerId.isEmpty()) continue;
        const auto container = containers->find(containerId);
        // A port whose container matched no claim belongs to some other device and is skipped.
        if (container == containers->end()) continue;
        const QString name = deviceNodeFriendlyName(*node);
        const QString port = comPortFromName(name);
        if (port.isEmpty()) continue;
        // Applied to the map record and to each list copy, since neither sees changes to the
        // other. If a container has several named ports, the last one stays.
        auto attach = [&](LogicalDevice& r) {
            r.hasCdc = true;
            r.comPort = port;
            if (r.friendlyName.isEmpty()) r.friendlyName = name;
        };
        attach(*container);
        const auto list = devicesByContainer->find(containerId);
        if (list == devicesByContainer->end()) continue;
        for (LogicalDevice& r : *list) attach(r);
    }
}

bool hardwareIdsMatchVidPid(const DeviceNode& node, quint16 vid, quint16 pid) {
    const QString vidText = QStringLiteral("VID_%1").arg(hex4Upper(vid));
    const QString pidText = QStringLiteral("PID_%1").arg(hex4Upper(pid));
    for (const QString& id : node.hardwareIds) {
        // An empty entry ends the list; ids after it are not read.
        if (id.isEmpty()) break;
        const QString upper = id.toUpper();
        // Both parts must occur in the same id. Text after them is allowed, so interface ids with
        // "&MI_02" match as well.
        if (upper.contains(vidText) && upper.contains(pidText)) return true;
    }
    return false;
}

QString deviceNodeFriendlyName(const DeviceNode& node) {
    return node.friendlyName.isEmpty() ? node.deviceDescription : node.friendlyName;
}

QString usbAncestorInstanceId(const DeviceTree& tree, const DeviceNode& node, quint16 vid, quint16 pid) {
    const QString prefix = usbDevicePrefix(vid, pid);
    const DeviceNode* current = &node;
    for (int i = 0; i < kMaxAncestorNodes && current; ++i) {
        const QString id = deviceInstanceIdOf(*current);
        if (id.startsWith(prefix)) return id;
        current = tree.parentOf(*current);
    }
    return {};
}

// The interfaces of one device climb to the same USB node and so share one id:
// "USB\VID_1234&PID_5678\SN01" gives "USB-VID_1234&PID_5678-SN01". With no such node, or nothing
// after its last backslash, the container id is used.
QString stableDeviceIdFor(const DeviceTree& tree, const DeviceNode& node, quint16 vid, quint16 pid) {
    const QString container = bracedGuidText(node.containerId);
    const QString ancestor = usbAncestorInstanceId(tree, node, vid, pid);
    const QString u = ancestor.trimmed().toUpper();
    const qsizetype slash = u.lastIndexOf(QLatin1Char('\\'));
    const QString serial = slash < 0 ? QString() : u.mid(slash + 1);
    if (serial.isEmpty()) return container.isEmpty() ? ancestor : normalizeGuidText(container);
    return QStringLiteral("USB-VID_%1&PID_%2-%3").arg(hex4Upper(vid), hex4Upper(pid), serial);
}

QString comPortFromName(const QString& name) {
    // On this platform a port is named by its device node path, which the serial reader opens
    // as it is; the path is confined to /dev and carries no "." segments.
    static const QRegularExpression pattern(
        QStringLiteral("\\((/dev/(?:[A-Za-z0-9_-]+/)*[A-Za-z0-9_-]+)\\)"));
    const QRegularExpressionMatch m = pattern.match(name);
    // Group 1 leaves out the parentheses: "Port (/dev/ttyACM0)" gives "/dev/ttyACM0", while "Port
    // (COM3)" gives an empty string, which makes attachComPorts skip the node.
    return m.hasMatch() ? m.captured(1) : QString();
}

}  // namespace kavo::device
