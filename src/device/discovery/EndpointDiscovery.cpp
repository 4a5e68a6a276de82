/*
 * Reduces the active capture endpoints of a snapshot to common readings, then matches them either
 * with the table of known models or with a set of container ids. Both collections share
 * readActiveCaptureEndpoints, so they see the same ids, names and VID/PID for an endpoint. The
 * tree is only read, and nothing is kept between calls.
 */
#include "device/discovery/EndpointDiscovery.h"

#include "device/discovery/DeviceIds.h"

#include <QSet>

#include <algorithm>

namespace kavo::device {

namespace {

const QString kAudioCapability = QStringLiteral("audio");

// One active capture endpoint, read the way both collections need it.
struct EndpointReading {
    QString guid;
    QString registryName;
    QString friendlyName;
    QString containerId;  // normalised container id text
    QString instanceId;
    quint16 vid = 0;
    quint16 pid = 0;
    bool hasVidPid = false;
};

// The active capture endpoints in enumeration order; false when they could not be listed.
bool readActiveCaptureEndpoints(const DeviceTree& tree, QList<EndpointReading>* out) {
    const DeviceSnapshot& s = tree.snapshot();
    if (!s.endpointsEnumerated) return false;
    for (const CaptureEndpoint& e : s.captureEndpoints) {
        if (e.state != EndpointActive) continue;
        // Upper-cased before anything is derived from it, so the GUID and a fallback instance id
        // come out in one case.
        const QString id = e.id.trimmed().toUpper();
        if (id.isEmpty()) continue;
        EndpointReading r;
        r.guid = endpointGuidFromId(id);
        r.registryName = endpointRegistryFriendlyName(tree, r.guid, 1);
        r.friendlyName = e.friendlyName.trimmed();
        r.containerId = normalizeGuidText(e.containerId);
        r.instanceId = endpointInstanceIdFor(e.instanceId, id);
        // An id under "SWD\MMDEVAPI\" normally carries no VID/PID, so the parent's id is tried
        // next: "USB\VID_1234&PID_00AB&MI_00\..." gives 0x1234 and 0x00AB. Without a parent the
        // text is empty, the match fails and both numbers stay 0.
        r.hasVidPid = parseVidPid(r.instanceId, &r.vid, &r.pid) ||
                      parseVidPid(parentInstanceId(tree, r.instanceId), &r.vid, &r.pid);
        out->append(r);
    }
    return true;
}

// Returns a pointer into the caller's list, or null; the first matching entry wins, so the order
// of the table matters.
const KnownDeviceUiMap* knownEntryFor(const QList<KnownDeviceUiMap>& known, const EndpointReading& r) {
    for (const KnownDeviceUiMap& k : known) {
        // Numbers take precedence: once the endpoint has a VID/PID, its name is not consulted,
        // even if no entry has those numbers. The name test serves only endpoints without them,
        // and a blank model is skipped because every name contains the empty string.
        if (r.hasVidPid) {
            if (k.vid == r.vid && k.pid == r.pid) return &k;
        } else {
            const QString model = k.model.trimmed();
            if (!model.isEmpty() && r.friendlyName.contains(model, Qt::CaseInsensitive)) return &k;
        }
    }
    return nullptr;
}

}  // namespace

QList<LogicalDevice> collectKnownCaptureEndpointDevices(const DeviceTree& tree,
                                                        const QList<KnownDeviceUiMap>& known,
                                                        bool* enumerated) {
    QList<LogicalDevice> rows;
    // With no known models the endpoints are not read at all, and *enumerated keeps the caller's
    // value.
    if (known.isEmpty()) return rows;
    QList<EndpointReading> readings;
    if (!readActiveCaptureEndpoints(tree, &readings)) return rows;
    if (enumerated) *enumerated = true;

    QSet<QString> seen;
    for (const EndpointReading& r : readings) {
        if (r.guid.isEmpty() || r.friendlyName.isEmpty()) continue;
        const KnownDeviceUiMap* k = knownEntryFor(known, r);
        if (!k) continue;
        const QString key = r.guid.trimmed().toUpper();
        // Checked after the model match, so only endpoints that produce a row claim their GUID;
        // the first in enumeration order stays.
        if (seen.contains(key)) continue;
        seen.insert(key);

        LogicalDevice d;
        d.deviceId = r.guid;
        d.endpointId = r.guid;
        // Endpoints with the same container share this id; the endpoint GUID stands in when there
        // is no container.
        d.stableDeviceId = r.containerId.isEmpty() ? r.guid : r.containerId;
        d.endpointInstanceId = r.instanceId;
        // A match by name has no numbers of its own, so the table's are used.
        d.vid = r.hasVidPid ? r.vid : k->vid;
        d.pid = r.hasVidPid ? r.pid : k->pid;
        d.model = k->model;
        d.uiUrl = k->uiUrl;
        d.pluginId = k->pluginId;
        d.deviceKey = k->deviceKey;
        d.defaultConfigPath = k->defaultConfigPath;
        d.capabilities = k->capabilities;
        d.friendlyName = r.friendlyName;
        d.systemDisplayName = r.registryName;
        d.hasAudio = true;
        if (!d.capabilities.contains(kAudioCapability)) d.capabilities.append(kAudioCapability);
        rows.append(d);
    }
    return rows;
}

QList<EndpointCandidate> collectAudioEndpointsForKnownContainers(
    const DeviceTree& tree, const QMap<QString, LogicalDevice>& containers) {
    QList<EndpointCandidate> kept;
    if (containers.isEmpty()) return kept;
    // Maps the bare upper-case form back to the caller's own key. Readings carry the bare form
    // while the map may use braces, and candidates must return the key exactly as the caller wrote
    // it.
    QHash<QString, QString> keyByNormalizedId;
    for (auto it = containers.constBegin(); it != containers.constEnd(); ++it) {
        keyByNormalizedId.insert(normalizeGuidText(it.key()), it.key());
    }
    QList<EndpointReading> readings;
    if (!readActiveCaptureEndpoints(tree, &readings)) return kept;

    QList<EndpointCandidate> candidates;
    for (const EndpointReading& r : readings) {
        if (r.containerId.isEmpty() || r.guid.isEmpty()) continue;
        const auto key = keyByNormalizedId.constFind(r.containerId);
        if (key == keyByNormalizedId.constEnd()) continue;
        EndpointCandidate c;
        c.containerId = *key;
        c.endpointId = r.guid;
        c.endpointInstanceId = r.instanceId;
        c.friendlyName = r.friendlyName;
        c.systemDisplayName = r.registryName;
        c.vid = r.vid;
        c.pid = r.pid;
        c.priority = 0;
        candidates.append(c);
    }
    // Every candidate here has priority 0, so the order is by container and then by endpoint,
    // whatever the enumeration order was.
    std::sort(candidates.begin(), candidates.end(), [](const EndpointCandidate& a, const EndpointCandidate& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.containerId != b.containerId) return a.containerId < b.containerId;
        return a.endpointId < b.endpointId;
    });
    // Runs on the sorted list, so if an endpoint appears under two containers, the one whose key
    // sorts first keeps it.
    QSet<QString> seen;
    for (const EndpointCandidate& c : candidates) {
        const QString key = c.endpointId.trimmed().toUpper();
        if (key.isEmpty() || seen.contains(key)) continue;
        seen.insert(key);
        kept.append(c);
    }
    return kept;
}

QString parentInstanceId(const DeviceTree& tree, const QString& instanceId) {
    const DeviceNode* node = tree.find(instanceId);
    // An unknown id and a root both end in null here, and the caller gets an empty string.
    const DeviceNode* parent = node ? tree.parentOf(*node) : nullptr;
    return parent ? deviceInstanceIdOf(*parent) : QString();
}

QString endpointRegistryFriendlyName(const DeviceTree& tree, const QString& endpointIdOrGuid, int flow) {
    const QString guid = endpointGuidFromId(endpointIdOrGuid).trimmed();
    // Any flow other than 0 or 1 gives an empty prefix and so no name.
    const QString prefix = flow == 0 ? kRenderEndpointPrefix : flow == 1 ? kCaptureEndpointPrefix : QString();
    if (guid.isEmpty() || prefix.isEmpty()) return {};
    // The hash lookup is case-sensitive and its keys hold the GUID in lower case, while
    // endpointGuidFromId upper-cases it; without toLower() a GUID containing letters would not be
    // found.
    const QString key = QStringLiteral("%1.%2").arg(prefix, guid.toLower());
    return tree.snapshot().endpointRegistryNames.value(key).trimmed();
}

}  // namespace kavo::device
