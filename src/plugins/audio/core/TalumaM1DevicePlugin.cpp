/*
 * Every slot of the runtime passes its arguments unchanged to the one core object it holds and
 * returns that object's answer, so nothing is decided or checked at this level. The plug-in object
 * describes itself through three fixed strings and makes a new runtime on request. A change in how
 * messages, paths or settings documents are treated therefore belongs in the core, while a new
 * slot in the interface also needs its forwarder here.
 */
#include "plugins/audio/core/TalumaM1DevicePlugin.h"

namespace kavo::talumam1 {

void TalumaM1DeviceRuntime::attachHost(IDevicePluginHost* host) { core_.attachHost(host); }

void TalumaM1DeviceRuntime::onDeviceActivated(const LogicalDevice& device) { core_.onDeviceActivated(device); }

bool TalumaM1DeviceRuntime::routeSet(const LogicalDevice& device, const QString& path, const QJsonValue& value) {
    return core_.routeSet(device, path, value);
}

bool TalumaM1DeviceRuntime::routeGet(const LogicalDevice& device, const QString& path) {
    return core_.routeGet(device, path);
}

bool TalumaM1DeviceRuntime::handleMessage(const LogicalDevice& device, const QJsonObject& message) {
    return core_.handleMessage(device, message);
}

QJsonObject TalumaM1DeviceRuntime::buildStatePayload(const LogicalDevice& device, const QJsonObject& root) {
    return core_.buildStatePayload(device, root);
}

bool TalumaM1DeviceRuntime::setCacheValue(const LogicalDevice& device, const QString& path, const QJsonValue& value,
                                          const QString& target, const QJsonObject& current, QJsonObject* out,
                                          QString* source) {
    return core_.setCacheValue(device, path, value, target, current, out, source);
}

bool TalumaM1DeviceRuntime::getCacheValue(const LogicalDevice& device, const QString& path, const QJsonObject& root,
                                          QJsonValue* out) {
    return core_.getCacheValue(device, path, root, out);
}

bool TalumaM1DeviceRuntime::normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current,
                                               const QJsonObject& defaults, QJsonObject* out) {
    return core_.normalizeCacheRoot(device, current, defaults, out);
}

bool TalumaM1DeviceRuntime::prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current,
                                                   QJsonObject* out) {
    return core_.prepareCacheForStorage(device, current, out);
}

DevicePluginMetadata TalumaM1DevicePlugin::metadata() {
    DevicePluginMetadata m;
    m.id = QStringLiteral("TalumaM1");
    m.name = QStringLiteral("Taluma M1");
    // The same text as the id, while the name differs by a space, so the three cannot be swapped
    // for one another.
    m.deviceKey = QStringLiteral("TalumaM1");
    return m;
}

// Each call allocates a separate runtime with its own core. The plug-in object keeps no pointer to
// it and does not delete it.
IDeviceRuntime* TalumaM1DevicePlugin::createRuntime() { return new TalumaM1DeviceRuntime(); }

}  // namespace kavo::talumam1
