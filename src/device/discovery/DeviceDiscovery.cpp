/*
 * Joins two views of the same hardware, capture endpoints and USB records, into one list of rows.
 * Endpoints whose container is known are paired first, the remaining endpoints are placed by name
 * or kept alone, and USB records still unused come last. The three passes share sets of used
 * endpoints and used records, so each must run in that order to skip what an earlier one took. The
 * active flags are set at the end, when the endpoint ids of the rows are final.
 */
#include "device/discovery/DeviceDiscovery.h"

#include "device/discovery/ContainerScan.h"
#include "device/discovery/DeviceIds.h"
#include "device/discovery/EndpointDiscovery.h"

#include <QDebug>
#include <QSet>

#include <algorithm>

namespace kavo::device {

namespace {

const QString kAudio = QStringLiteral("audio");
const QString kMcuCdc = QStringLiteral("mcu.cdc");

void appendCapability(LogicalDevice* d, const QString& name) {
    if (!d->capabilities.contains(name)) d->capabilities.append(name);
}

// A candidate with VID or PID 0 does not know its device, so it fits each record of its container.
bool compatible(const LogicalDevice& r, const EndpointCandidate& c) {
    return c.vid == 0 || c.pid == 0 || (c.vid == r.vid && c.pid == r.pid);
}

// Keeps the container id beside the record, because the record's key cannot be built without it.
struct Item {
    QString containerId;
    LogicalDevice record;
};

// Holds the state of one scan; a second scan needs a new object, or its records would count as
// used.
class Join {
public:
    QList<LogicalDevice> rows;
    bool logged = false;

    void pairCandidates(const QList<EndpointCandidate>& candidates, const DevicesByContainer& byContainer) {
        for (const EndpointCandidate& c : candidates) pairCandidate(c, byContainer);
    }

    // Takes the rows by value so it can sort them; the order by endpoint id makes it repeatable
    // which endpoint gets first choice of a record.
    void placeEndpointRows(QList<LogicalDevice> endpointRows, const QList<Item>& items) {
        std::sort(endpointRows.begin(), endpointRows.end(),
                  [](const LogicalDevice& a, const LogicalDevice& b) { return a.endpointId < b.endpointId; });
        for (const LogicalDevice& e : endpointRows) {
            const QString g = e.endpointId.trimmed().toUpper();
            // Drops endpoints already paired by container, and repeats of an id within this list.
            if (g.isEmpty() || usedEndpoints_.contains(g)) continue;
            const Item* found = nullptr;
            for (const Item& item : items) {
                if (fits(item, e)) {
                    found = &item;
                    break;
                }
            }
            LogicalDevice row;
            if (found) {
                // The USB record supplies identity, claim and port, while the endpoint supplies
                // the ids and, where it has them, the names.
                row = found->record;
                row.deviceId = e.endpointId;
                row.endpointId = e.endpointId;
                row.endpointInstanceId = e.endpointInstanceId;
                row.hasAudio = true;
                if (!e.friendlyName.isEmpty()) row.friendlyName = e.friendlyName;
                if (!e.systemDisplayName.isEmpty()) row.systemDisplayName = e.systemDisplayName;
                appendCapability(&row, kAudio);
                // The row keeps the record's VID, PID and stable id, so this key equals the
                // record's own and blocks its reuse in fits() and addContainerRows().
                usedKeys_.insert(logicalDeviceKey(found->containerId, row));
                qInfo().noquote().nospace()
                    << "scanLogicalDevicesByVidPid: paired endpoint by friendly fallback endpointId="
                    << row.endpointId << " stableDeviceId=" << row.stableDeviceId
                    << " deviceKey=" << row.deviceKey;
            } else {
                row = e;
                qInfo().noquote().nospace()
                    << "scanLogicalDevicesByVidPid: using endpoint-only friendly fallback endpointId="
                    << e.endpointId << " stableDeviceId=" << e.stableDeviceId
                    << " deviceKey=" << e.deviceKey;
            }
            // Set for both branches, as both write a log line; the service then does not keep this
            // scan for reuse.
            logged = true;
            usedEndpoints_.insert(g);
            rows.append(row);
        }
    }

    void addContainerRows(const QList<Item>& items) {
        for (const Item& item : items) {
            if (usedKeys_.contains(logicalDeviceKey(item.containerId, item.record))) continue;
            LogicalDevice row = item.record;
            const QString endpoint = row.endpointId.trimmed().toUpper();
            // A record can be unused while its endpoint already has a row; adding it would list
            // that endpoint twice.
            if (!endpoint.isEmpty() && usedEndpoints_.contains(endpoint)) continue;
            // A row without audio gets its container id here, so it still has an endpoint id. A
            // row with audio but no known endpoint keeps the field empty.
            if (row.endpointId.trimmed().isEmpty() && !row.hasAudio) row.endpointId = row.deviceId;
            if (row.stableDeviceId.trimmed().isEmpty()) row.stableDeviceId = row.deviceId;
            if (row.hasAudio) appendCapability(&row, kAudio);
            if (row.hasCdc) appendCapability(&row, kMcuCdc);
            rows.append(row);
        }
    }

private:
    // Picks a record for one endpoint in two steps: an unused record that already names this
    // endpoint, else the next one in turn from where the container's last pairing stopped.
    void pairCandidate(const EndpointCandidate& c, const DevicesByContainer& byContainer) {
        const auto found = byContainer.constFind(c.containerId);
        if (found == byContainer.constEnd() || found->isEmpty()) return;
        const QList<LogicalDevice>& list = *found;
        const int n = int(list.size());
        const int start = nextIndex_.value(c.containerId, 0);

        const LogicalDevice* taken = nullptr;
        int offset = 0;
        const QString endpoint = c.endpointId.trimmed();
        for (int j = 0; j < n && !taken; ++j) {
            const LogicalDevice& r = list.at(j);
            if (compatible(r, c) && r.endpointId.trimmed().compare(endpoint, Qt::CaseInsensitive) == 0 &&
                !usedKeys_.contains(logicalDeviceKey(c.containerId, r))) {
                taken = &r;
                // Expressed relative to start so that the next turn begins after j. With n = 3,
                // start = 4 and j = 0 the result is -1; the stored index is 4 - 1 + 1 = 4, and 4 %
                // 3 = 1 follows index 0.
                offset = (j - start + n) % n;  // C++ keeps the dividend's sign, as intended
            }
        }
        for (int l = 0; l < n && !taken; ++l) {
            const LogicalDevice& r = list.at((start + l) % n);
            if (!compatible(r, c)) continue;
            // The last step accepts a used record too. With one record and two capture endpoints,
            // the second endpoint reuses it (l = 0 = n - 1) and gets its own row.
            if (!usedKeys_.contains(logicalDeviceKey(c.containerId, r)) || l == n - 1) {
                taken = &r;
                offset = l;
            }
        }
        // No pairing here; the endpoint can still get a row in placeEndpointRows() if the name
        // scan found it.
        if (!taken) return;

        LogicalDevice row = *taken;
        row.deviceId = c.endpointId;
        row.endpointId = c.endpointId;
        row.endpointInstanceId = c.endpointInstanceId;
        if (row.stableDeviceId.trimmed().isEmpty()) row.stableDeviceId = c.containerId;
        row.hasAudio = true;
        if (!c.friendlyName.isEmpty()) row.friendlyName = c.friendlyName;
        if (!c.systemDisplayName.isEmpty()) row.systemDisplayName = c.systemDisplayName;
        appendCapability(&row, kAudio);
        if (row.hasCdc) appendCapability(&row, kMcuCdc);

        nextIndex_.insert(c.containerId, start + offset + 1);
        usedEndpoints_.insert(endpoint.toUpper());
        usedKeys_.insert(logicalDeviceKey(c.containerId, row));
        rows.append(row);
    }

    // When the endpoint knows its VID and PID they alone decide after the deviceKey check.
    // Otherwise its name must contain the model: "Mic (Taluma M1)" fits "taluma m1", and an empty
    // model fits any name.
    bool fits(const Item& item, const LogicalDevice& e) const {
        const LogicalDevice& r = item.record;
        if (usedKeys_.contains(logicalDeviceKey(item.containerId, r))) return false;
        if (r.deviceKey != e.deviceKey) return false;
        if (e.vid != 0 && e.pid != 0) return r.vid == e.vid && r.pid == e.pid;
        const QString model = r.model.trimmed();
        return model.isEmpty() || e.friendlyName.contains(model, Qt::CaseInsensitive);
    }

    // Grows past the list size and is reduced modulo n where it is used.
    QHash<QString, int> nextIndex_;
    QSet<QString> usedEndpoints_;
    QSet<QString> usedKeys_;
};

// The device records of every container, containers in ascending id order so that the fallback
// placement and the order of the container rows are the same from one scan to the next.
QList<Item> flattenItems(const DevicesByContainer& byContainer) {
    QStringList ids = byContainer.keys();
    std::sort(ids.begin(), ids.end());
    QList<Item> items;
    for (const QString& id : ids) {
        for (const LogicalDevice& r : byContainer.value(id)) items.append(Item{id, r});
    }
    return items;
}

// An endpoint counts as active if either sub-scan saw it. If the endpoints could not be
// enumerated, a row not seen stays unchecked, which keeps "unknown" apart from "inactive".
void markRows(QList<LogicalDevice>* rows, const QList<LogicalDevice>& endpointRows,
              const QList<EndpointCandidate>& candidates, bool enumerated) {
    QSet<QString> active;
    for (const LogicalDevice& e : endpointRows) active.insert(e.endpointId.toUpper());
    for (const EndpointCandidate& c : candidates) active.insert(c.endpointId.toUpper());
    for (LogicalDevice& row : *rows) {
        row.endpointActive = active.contains(row.endpointId.toUpper());
        row.endpointChecked = enumerated || row.endpointActive;
    }
}

}  // namespace

// Trimming and upper-casing make keys match whatever the letter case of the ids. The values go in
// through one arg call, so a "%1" inside an id stays plain text.
QString logicalDeviceKey(const QString& containerId, const LogicalDevice& device) {
    return QStringLiteral("%1|%2:%3|%4")
        .arg(containerId.trimmed().toUpper(), hex4Lower(device.vid), hex4Lower(device.pid),
             device.stableDeviceId.trimmed().toUpper());
}

QList<LogicalDevice> DeviceDiscovery::scanLogicalDevicesByVidPid(const DeviceTree& tree,
                                                                 const QList<KnownDeviceUiMap>& known, bool* logged) {
    // Cleared first because the early return below does not write it.
    if (logged) *logged = false;
    bool enumerated = false;
    QList<LogicalDevice> endpointRows = collectKnownCaptureEndpointDevices(tree, known, &enumerated);
    // These flags matter for the early return; on the full path markRows() sets them anew.
    for (LogicalDevice& e : endpointRows) {
        e.endpointChecked = true;
        e.endpointActive = true;
    }

    ContainerMap containers;
    DevicesByContainer byContainer;
    scanContainersByVidPid(tree, known, &containers, &byContainer);
    // Must precede pairing and flattening, which copy the records: a port attached later would not
    // reach the rows.
    attachComPorts(tree, &containers, &byContainer);
    // Without a USB record there is nothing to join, so the endpoint rows are the whole result.
    if (containers.isEmpty()) return endpointRows;

    const QList<EndpointCandidate> candidates = collectAudioEndpointsForKnownContainers(tree, containers);
    Join join;
    join.pairCandidates(candidates, byContainer);
    const QList<Item> items = flattenItems(byContainer);
    join.placeEndpointRows(endpointRows, items);
    join.addContainerRows(items);
    // Comes last because addContainerRows() may still fill in an endpoint id, which this lookup
    // reads.
    markRows(&join.rows, endpointRows, candidates, enumerated);
    if (logged) *logged = join.logged;
    return join.rows;
}

}  // namespace kavo::device
