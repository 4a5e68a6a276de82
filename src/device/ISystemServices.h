#pragma once
// The agent services facade as the device UI module calls it: routed sets and gets, the APO
// routes, the route-health snapshot, the diagnostics bundle and device activation. The module
// runs without it (routed calls then go nowhere); the agent services implement it.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

namespace kavo::device {

class ISystemServices {
public:
    virtual ~ISystemServices() = default;                                                  // 0
    virtual void routeSet(const QString& deviceKey, const QString& path, const QJsonValue& value,
                          const QString& target, const QString& endpointId) = 0;           // 1
    virtual void routeGet(const QString& deviceKey, const QString& path,
                          const QString& endpointId) = 0;                                  // 2
    virtual void setApoRoutes(const QJsonArray& routes) = 0;                               // 3
    virtual QJsonObject healthSnapshot() = 0;                                              // 4
    virtual QJsonObject diagnosticsBundle() = 0;                                           // 5
    virtual void onDeviceActivated(const QString& deviceId, const QString& comPort) = 0;   // 6
    // The bundle made without blocking the caller: `done` runs on the caller's thread with the
    // same result object once the bundle is ready.
    virtual void requestDiagnosticsBundle(std::function<void(const QJsonObject&)> done) = 0;  // 7
};

}  // namespace kavo::device
