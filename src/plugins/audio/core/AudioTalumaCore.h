#pragma once
// Carries out every runtime operation of the "Taluma M1" plug-in. It keeps no state but the host
// pointer: each operation gets the device it concerns and reads the device's document through the
// host, so one core serves every "Taluma M1".

#include "plugins/DevicePluginContract.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kavo::talumam1 {

class AudioTalumaCore {
public:
    void attachHost(IDevicePluginHost* host) { host_ = host; }
    IDevicePluginHost* host() const { return host_; }

    void onDeviceActivated(const LogicalDevice& device);
    bool routeSet(const LogicalDevice& device, const QString& path, const QJsonValue& value);
    bool routeGet(const LogicalDevice& device, const QString& path);
    bool handleMessage(const LogicalDevice& device, const QJsonObject& message);
    QJsonObject buildStatePayload(const LogicalDevice& device, const QJsonObject& root) const;
    bool setCacheValue(const LogicalDevice& device, const QString& path, const QJsonValue& value,
                       const QString& target, const QJsonObject& current, QJsonObject* out, QString* reason);
    bool getCacheValue(const LogicalDevice& device, const QString& path, const QJsonObject& document,
                       QJsonValue* out) const;
    bool normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current, const QJsonObject& defaults,
                            QJsonObject* out) const;
    bool prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current, QJsonObject* out) const;

    // The one-line log form of a page message.
    static QString summarizeMessage(const QJsonObject& message);

private:
    bool handleSet(const LogicalDevice& device, const QJsonObject& message);
    bool handleSetBatch(const LogicalDevice& device, const QJsonObject& message);
    bool handleGet(const LogicalDevice& device, const QJsonObject& message);
    bool handleApplyProfile(const LogicalDevice& device, const QJsonObject& message);
    bool handleProfileOp(const LogicalDevice& device, const QString& op, const QJsonObject& message);
    void saveRgbConfig(const LogicalDevice& device, const QJsonObject& config);
    QJsonObject activeMicConfig(const LogicalDevice& device) const;

    void sendSetAck(const LogicalDevice& device, const QString& requestId, const QString& path,
                    const QJsonValue& value, bool ok, const QString& error);
    void sendStateChanged(const LogicalDevice& device, const QString& path, const QJsonValue& value);
    void sendStateResponse(const LogicalDevice& device, const QString& requestId, const QString& path,
                           const QJsonValue& value, const QString& error);
    void pushProfileState(const LogicalDevice& device, const QJsonObject& document);

    IDevicePluginHost* host_ = nullptr;  // not owned; outlives the runtime
};

}  // namespace kavo::talumam1
