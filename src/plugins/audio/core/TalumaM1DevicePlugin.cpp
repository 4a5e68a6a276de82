#include "plugins/audio/core/TalumaM1DevicePlugin.h"

void TalumaM1DeviceRuntime::attachHost(IDevicePluginHost* host) { core_.attachHost(host); }

// The device page protocol, the live forwarding and the activation sync are not part of this
// library yet: until they are, these slots answer "not handled" and touch nothing.
void TalumaM1DeviceRuntime::onDeviceActivated(const LogicalDevice&) {}
bool TalumaM1DeviceRuntime::routeSet(const LogicalDevice&, const QString&, const QJsonValue&) { return false; }
bool TalumaM1DeviceRuntime::routeGet(const LogicalDevice&, const QString&) { return false; }
bool TalumaM1DeviceRuntime::handleMessage(const LogicalDevice&, const QJsonObject&) { return false; }
QJsonObject TalumaM1DeviceRuntime::buildStatePayload(const LogicalDevice&, const QJsonObject&) { return {}; }
bool TalumaM1DeviceRuntime::setCacheValue(const LogicalDevice&, const QString&, const QJsonValue&, const QString&,
                                          const QJsonObject&, QJsonObject*, QString*) {
    return false;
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
    m.deviceKey = QStringLiteral("TalumaM1");
    return m;
}

IDeviceRuntime* TalumaM1DevicePlugin::createRuntime() { return new TalumaM1DeviceRuntime(); }
