#pragma once
// The runtime of the "Shell" plug-in: it serves the picker and shell page of the pseudo device
// "__shell__" and keeps its settings document (see ShellDocument.h) in shape.

#include "plugins/DevicePluginContract.h"

namespace kavo::shell {

class ShellRuntime final : public IDeviceRuntime {
public:
    void attachHost(IDevicePluginHost* host) override;
    void onDeviceActivated(const LogicalDevice& device) override;
    bool routeSet(const LogicalDevice& device, const QString& path, const QJsonValue& value) override;
    bool routeGet(const LogicalDevice& device, const QString& path) override;
    bool handleMessage(const LogicalDevice& device, const QJsonObject& message) override;
    QJsonObject buildStatePayload(const LogicalDevice& device, const QJsonObject& root) override;
    bool setCacheValue(const LogicalDevice& device, const QString& path, const QJsonValue& value,
                       const QString& target, const QJsonObject& current, QJsonObject* out,
                       QString* source) override;
    bool getCacheValue(const LogicalDevice& device, const QString& path, const QJsonObject& root,
                       QJsonValue* out) override;
    bool normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current,
                            const QJsonObject& defaults, QJsonObject* out) override;
    bool prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current,
                                QJsonObject* out) override;

private:
    void pushState(const LogicalDevice& device, const QString& source);
    bool handleSet(const LogicalDevice& device, const QJsonObject& message);

    IDevicePluginHost* host_ = nullptr;  // not owned
};

}  // namespace kavo::shell
