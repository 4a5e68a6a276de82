#pragma once
// What the backend router needs of the device UI module: page events and deltas (sent only
// while a page is attached), whether a page is connected, the device a route belongs to, and
// which paths of a device's settings document the effect may change live.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kavo::services {

class RouterHost {
public:
    virtual ~RouterHost() = default;
    virtual void emitEvent(const QString& deviceId, const QString& target, const QString& name,
                           const QJsonObject& payload) = 0;
    virtual void applyDelta(const QString& deviceId, const QString& target, const QString& path,
                            const QJsonValue& value) = 0;
    // The device id of a route, or empty.
    virtual QString resolveDeviceIdForRoute(const QString& deviceKey, const QString& endpointId) const = 0;
    // True while a page holds the agent's UI connection; without one the effect's live events
    // ("runtimeParams") have no reader and are not passed on.
    virtual bool pageConnected() const = 0;
    // True when the device's plug-in lists the path among the values the effect applies live.
    virtual bool isLiveApoPath(const QString& deviceId, const QString& path) const = 0;
};

}  // namespace kavo::services
