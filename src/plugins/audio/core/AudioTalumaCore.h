#pragma once
// Carries out every runtime operation of the "Taluma M1" plug-in. It keeps no state but the host
// pointer: each operation gets the device it concerns and reads the device's document through the
// host, so one core serves every "Taluma M1".

#include "plugins/DevicePluginContract.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class AudioTalumaCore {
public:
    void attachHost(IDevicePluginHost* host) { host_ = host; }
    IDevicePluginHost* host() const { return host_; }

    bool getCacheValue(const LogicalDevice& device, const QString& path, const QJsonObject& document,
                       QJsonValue* out) const;
    bool normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current, const QJsonObject& defaults,
                            QJsonObject* out) const;
    bool prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current, QJsonObject* out) const;

private:
    IDevicePluginHost* host_ = nullptr;  // not owned; outlives the runtime
};
