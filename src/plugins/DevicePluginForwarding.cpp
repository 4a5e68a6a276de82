// DevicePluginManager: runtime creation, the device table and the forwarding of device
// operations to the runtimes.

#include "plugins/DevicePluginManager.h"

#include "common/MessageSummary.h"

#include <QDebug>

#include <algorithm>

namespace kavo {

// Shared by handleMessage and handleVirtualMessage, so the log lines of real and virtual devices
// pick out the same members.
QString messageLogSummary(const QJsonObject& message) {
    return kavo::summarizeMembers(message, {"op", "type", "page", "path", "requestId", "endpointId"},
                                  kavo::MemberCount::Always);
}

// Works before or after runtimes exist: those already created are attached here, later ones by
// ensureRuntime.
void DevicePluginManager::setHost(IDevicePluginHost* host) {
    // Stored before the loop, because attachHost may call back into the agent, and a runtime
    // created during that call takes its host from this member.
    this->host = host;
    for (PluginRecord& record : records) {
        if (record.runtime)
            record.runtime->attachHost(host);
    }
}

// Creates a plug-in's runtime on first need and hands out the same one afterwards; the record owns
// it, so callers must not delete it. Null means an unknown id, a record without a plug-in object,
// or a failed creation. A failure leaves the record's runtime null, so the next call tries again.
IDeviceRuntime* DevicePluginManager::ensureRuntime(const QString& pluginId) {
    const int index = recordIndex(pluginId);
    if (index < 0)
        return nullptr;
    // This has to be a reference: a runtime stored in a copy of the record would be lost, and each
    // call would create another.
    PluginRecord& record = records[index];
    if (record.runtime) {
        qDebug().noquote() << "  reuse runtime pluginId=" << pluginId;
        return record.runtime;
    }
    if (!record.plugin) {
        qDebug().noquote() << "  plugin instance missing pluginId=" << pluginId;
        return nullptr;
    }
    qDebug().noquote() << "  create runtime pluginId=" << pluginId;
    record.runtime = record.plugin->createRuntime();
    if (!record.runtime) {
        qWarning().noquote() << "  create runtime failed:" << pluginId;
        return nullptr;
    }
    // The runtime is already in the record at this point. If attachHost calls back and the call
    // leads here again, the reuse branch answers instead of creating a second runtime.
    record.runtime->attachHost(host);
    qDebug().noquote() << "  runtime attached host pluginId=" << pluginId;
    return record.runtime;
}

// The lookup for callers that must not start a plug-in: null also when the plug-in is loaded but
// its runtime has not been created yet.
IDeviceRuntime* DevicePluginManager::existingRuntime(const QString& pluginId) const {
    const int index = recordIndex(pluginId);
    return index < 0 ? nullptr : records.at(index).runtime;
}

// Replaces the whole table, so a device absent from the new list can no longer be found. When an
// id occurs twice, the later entry wins.
void DevicePluginManager::updateLogicalDevices(const QList<LogicalDevice>& devices) {
    devicesById.clear();
    QStringList ids;
    for (const LogicalDevice& device : devices) {
        if (device.deviceId.isEmpty())
            continue;
        // The key is the id exactly as given, and findDevice needs that same text; trimming
        // affects only the signature below.
        devicesById.insert(device.deviceId, device);
        ids << device.deviceId.trimmed();
    }
    // Sorting makes the signature independent of the order of the list: "b", "a" and "a", "b" both
    // give "a,b".
    std::sort(ids.begin(), ids.end());
    const QString signature = ids.join(QLatin1Char(','));
    // The signature only decides whether the count is logged. The table is already new here, so
    // changed details of the same ids take effect silently.
    if (signature == deviceListSignature)
        return;
    qDebug().noquote() << "Logical Devices count:" << devicesById.size();
    deviceListSignature = signature;
}

// Gives one entry per VID/PID pair, in record order and then manifest order: a plug-in with three
// pairs yields three entries that differ only in the pair, one without pairs yields none. Only
// metadata is read, so no runtime is needed.
QList<KnownDeviceUiMap> DevicePluginManager::knownDeviceUiMaps() const {
    QList<KnownDeviceUiMap> known;
    for (const PluginRecord& record : records) {
        const DevicePluginMetadata& m = record.metadata;
        for (const VidPidPair& pair : m.vidpids)
            known.append(KnownDeviceUiMap{pair.vid, pair.pid, m.name, m.uiUrl, m.id, m.deviceKey,
                                          m.defaultConfigPath, m.capabilities});
    }
    return known;
}

// A device that no plug-in claims counts as not found, since there is no runtime to forward to.
// The result is a copy, so it stays valid if a runtime calls back during the forwarded call and
// the table is replaced.
std::optional<LogicalDevice> DevicePluginManager::findDevice(const QString& deviceId) const {
    const auto it = devicesById.constFind(deviceId);
    if (it == devicesById.constEnd() || it->pluginId.isEmpty())
        return std::nullopt;
    return *it;
}

bool DevicePluginManager::handleMessage(const QString& deviceId, const QJsonObject& message) {
    qDebug().noquote() << QStringLiteral("  handleMessage deviceId=%1 %2")
                              .arg(deviceId, messageLogSummary(message));
    const std::optional<LogicalDevice> device = findDevice(deviceId);
    IDeviceRuntime* runtime = device ? ensureRuntime(device->pluginId) : nullptr;
    // A runtime exists only when the device was found, so the dereference is reached only with a
    // value. False can mean that no runtime was reached or that the runtime itself returned false.
    return runtime && runtime->handleMessage(*device, message);
}

// True says only that the runtime was told; its slot returns nothing that could report a failure.
bool DevicePluginManager::onDeviceActivated(const QString& deviceId) {
    qDebug().noquote() << QStringLiteral("  onDeviceActivated deviceId=%1").arg(deviceId);
    const std::optional<LogicalDevice> device = findDevice(deviceId);
    IDeviceRuntime* runtime = device ? ensureRuntime(device->pluginId) : nullptr;
    if (!runtime)
        return false;
    runtime->onDeviceActivated(*device);
    return true;
}

bool DevicePluginManager::buildStatePayload(const QString& deviceId, const QJsonObject& root,
                                            QJsonObject* out) {
    if (!out)
        return false;
    qDebug().noquote() << QStringLiteral("  buildStatePayload deviceId=%1 rootKeys=%2")
                              .arg(deviceId)
                              .arg(root.size());
    const std::optional<LogicalDevice> device = findDevice(deviceId);
    IDeviceRuntime* runtime = device ? ensureRuntime(device->pluginId) : nullptr;
    if (!runtime)
        return false;
    const QJsonObject payload = runtime->buildStatePayload(*device, root);
    // An empty payload counts as "no state": the caller gets false and its *out stays unchanged.
    if (payload.isEmpty())
        return false;
    *out = payload;
    return true;
}

// The null check comes first because the contract promises runtimes an `out` that is never null.
// May create the runtime, unlike the two cache operations that follow.
bool DevicePluginManager::setCacheValue(const QString& deviceId, const QString& path,
                                        const QJsonValue& value, const QString& target,
                                        const QJsonObject& current, QJsonObject* out,
                                        QString* source) {
    if (!out)
        return false;
    qDebug().noquote()
        << QStringLiteral("  setCacheValue deviceId=%1 path=%2 target=%3 currentKeys=%4 valueType=%5")
               .arg(deviceId, path, target)
               .arg(current.size())
               .arg(int(value.type()));
    const std::optional<LogicalDevice> device = findDevice(deviceId);
    IDeviceRuntime* runtime = device ? ensureRuntime(device->pluginId) : nullptr;
    return runtime && runtime->setCacheValue(*device, path, value, target, current, out, source);
}

bool DevicePluginManager::normalizeCacheRoot(const QString& deviceId, const QJsonObject& current,
                                             const QJsonObject& defaults, QJsonObject* out) const {
    if (!out)
        return false;
    qDebug().noquote() << QStringLiteral("normalizeCacheRoot deviceId:%1").arg(deviceId);
    const std::optional<LogicalDevice> device = findDevice(deviceId);
    // Uses existingRuntime, so normalizing a cache never starts a plug-in. For a known device
    // whose runtime has not been created the result is false and *out is untouched.
    IDeviceRuntime* runtime = device ? existingRuntime(device->pluginId) : nullptr;
    return runtime && runtime->normalizeCacheRoot(*device, current, defaults, out);
}

bool DevicePluginManager::prepareCacheForStorage(const QString& deviceId,
                                                 const QJsonObject& current,
                                                 QJsonObject* out) const {
    if (!out)
        return false;
    qDebug().noquote() << QStringLiteral("  prepareCacheForStorage deviceId=%1 currentKeys=%2")
                              .arg(deviceId)
                              .arg(current.size());
    const std::optional<LogicalDevice> device = findDevice(deviceId);
    // As in normalizeCacheRoot, a runtime that does not exist yet is not created, and the caller
    // gets false.
    IDeviceRuntime* runtime = device ? existingRuntime(device->pluginId) : nullptr;
    return runtime && runtime->prepareCacheForStorage(*device, current, out);
}

// Describes a device with no hardware behind it, from the plug-in's metadata alone. The given id
// serves as both device and endpoint id; fields not set here keep their defaults. It is built anew
// for each call and not entered in devicesById, so findDevice does not learn of it.
LogicalDevice DevicePluginManager::makeVirtualDevice(const PluginRecord& record,
                                                     const QString& deviceId) const {
    LogicalDevice device;
    device.deviceId = deviceId;
    device.endpointId = deviceId;
    device.model = record.metadata.name;
    device.uiUrl = record.metadata.uiUrl;
    device.pluginId = record.metadata.id;
    device.deviceKey = record.metadata.deviceKey;
    device.defaultConfigPath = record.metadata.defaultConfigPath;
    device.capabilities = record.metadata.capabilities;
    return device;
}

// Ids that are empty or only blanks give -1, as an id such as "  " could not name a device. The
// trimmed text is used for this test only; recordIndex gets the plug-in id as passed.
int DevicePluginManager::virtualRecordIndex(const QString& pluginId,
                                            const QString& deviceId) const {
    if (pluginId.trimmed().isEmpty() || deviceId.trimmed().isEmpty())
        return -1;
    return recordIndex(pluginId);
}

bool DevicePluginManager::handleVirtualMessage(const QString& pluginId, const QString& deviceId,
                                               const QJsonObject& message) {
    const int index = virtualRecordIndex(pluginId, deviceId);
    IDeviceRuntime* runtime = index < 0 ? nullptr : ensureRuntime(pluginId);
    if (!runtime)
        return false;
    // Logged after the runtime check, unlike in handleMessage, so only messages that reach a
    // runtime appear.
    qInfo().noquote() << QStringLiteral("  handleVirtualMessage pluginId=%1 deviceId=%2 %3")
                             .arg(pluginId, deviceId, messageLogSummary(message));
    return runtime->handleMessage(makeVirtualDevice(records.at(index), deviceId), message);
}

bool DevicePluginManager::buildVirtualStatePayload(const QString& pluginId,
                                                   const QString& deviceId,
                                                   const QJsonObject& root, QJsonObject* out) {
    // A null out is turned into index -1, so the one runtime test below covers a missing out,
    // blank ids, an unknown plug-in and a failed creation.
    const int index = out ? virtualRecordIndex(pluginId, deviceId) : -1;
    IDeviceRuntime* runtime = index < 0 ? nullptr : ensureRuntime(pluginId);
    if (!runtime)
        return false;
    const QJsonObject payload =
        runtime->buildStatePayload(makeVirtualDevice(records.at(index), deviceId), root);
    if (payload.isEmpty())
        return false;
    *out = payload;
    return true;
}

bool DevicePluginManager::setVirtualCacheValue(const QString& pluginId, const QString& deviceId,
                                               const QString& path, const QJsonValue& value,
                                               const QString& target, const QJsonObject& current,
                                               QJsonObject* out, QString* source) {
    const int index = out ? virtualRecordIndex(pluginId, deviceId) : -1;
    IDeviceRuntime* runtime = index < 0 ? nullptr : ensureRuntime(pluginId);
    // The && order matters: records.at(index) needs a valid index, and a non-null runtime proves
    // that index is not -1.
    return runtime && runtime->setCacheValue(makeVirtualDevice(records.at(index), deviceId), path,
                                             value, target, current, out, source);
}

bool DevicePluginManager::normalizeVirtualCacheRoot(const QString& pluginId,
                                                    const QString& deviceId,
                                                    const QJsonObject& current,
                                                    const QJsonObject& defaults,
                                                    QJsonObject* out) {
    const int index = out ? virtualRecordIndex(pluginId, deviceId) : -1;
    // Reads the runtime straight from the record, the virtual counterpart of existingRuntime:
    // nothing is created, and false comes back until another call has started the plug-in.
    IDeviceRuntime* runtime = index < 0 ? nullptr : records.at(index).runtime;
    return runtime && runtime->normalizeCacheRoot(makeVirtualDevice(records.at(index), deviceId),
                                                  current, defaults, out);
}

// Stores nothing itself; the runtime puts the form to be stored into *out. Like
// normalizeVirtualCacheRoot, it works only with a runtime that already exists.
bool DevicePluginManager::prepareVirtualCacheForStorage(const QString& pluginId,
                                                        const QString& deviceId,
                                                        const QJsonObject& current,
                                                        QJsonObject* out) {
    const int index = out ? virtualRecordIndex(pluginId, deviceId) : -1;
    IDeviceRuntime* runtime = index < 0 ? nullptr : records.at(index).runtime;
    return runtime && runtime->prepareCacheForStorage(
                          makeVirtualDevice(records.at(index), deviceId), current, out);
}

}  // namespace kavo
