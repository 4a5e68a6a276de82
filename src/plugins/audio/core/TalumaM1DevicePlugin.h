/*
 * Declares a thin runtime around a core held by value, and the Qt object that creates such
 * runtimes. The runtime has no other data member, so what it remembers between calls, including
 * the attached host, is whatever the core keeps.
 */
#pragma once
// The plug-in object and runtime of the "Taluma M1": the factory the agent finds through Qt's
// plug-in loader, and the runtime whose slots hand every call to AudioTalumaCore.

#include "plugins/DevicePluginContract.h"
#include "plugins/audio/core/AudioTalumaCore.h"

#include <QObject>

namespace kavo::talumam1 {

class TalumaM1DeviceRuntime final : public IDeviceRuntime {
public:
    void attachHost(IDevicePluginHost* host) override;
    void onDeviceActivated(const LogicalDevice& device) override;
    bool routeSet(const LogicalDevice& device, const QString& path, const QJsonValue& value) override;
    bool routeGet(const LogicalDevice& device, const QString& path) override;
    bool handleMessage(const LogicalDevice& device, const QJsonObject& message) override;
    QJsonObject buildStatePayload(const LogicalDevice& device, const QJsonObject& root) override;
    bool setCacheValue(const LogicalDevice& device, const QString& path, const QJsonValue& value,
                       const QString& target, const QJsonObject& current, QJsonObject* out, QString* source) override;
    bool getCacheValue(const LogicalDevice& device, const QString& path, const QJsonObject& root,
                       QJsonValue* out) override;
    bool normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current, const QJsonObject& defaults,
                            QJsonObject* out) override;
    bool prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current, QJsonObject* out) override;

    // Read-only access to the core. The reference is valid only while this runtime lives.
    const AudioTalumaCore& core() const { return core_; }

private:
    // Held by value, so it is built and destroyed with the runtime and the forwarders need no null
    // check.
    AudioTalumaCore core_;
};

// QObject has to stay the first base, as moc requires, and Q_INTERFACES is what lets qobject_cast
// reach IDevicePlugin.
class TalumaM1DevicePlugin : public QObject, public IDevicePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KAVO_DEVICE_PLUGIN_IID)
    Q_INTERFACES(kavo::IDevicePlugin)

public:
    DevicePluginMetadata metadata() override;
    IDeviceRuntime* createRuntime() override;
};

}  // namespace kavo::talumam1
