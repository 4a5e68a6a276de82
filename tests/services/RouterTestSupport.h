#pragma once
// What the backend router's tests share: a host that records page messages and knows a fixed
// set of routes, an engine with no endpoints, and a router on a clock the test moves.

#include "services/BackendRouter.h"
#include "services/RouterHost.h"

#include "BridgeTestSupport.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>

#include <memory>

namespace kavo::test {

class RecordingRouterHost : public services::RouterHost {
public:
    struct Message {
        QString kind;  // "event" or "delta"
        QString deviceId;
        QString target;
        QString name;  // the event name, or the delta's path
        QJsonObject payload;
        QJsonValue value;
    };

    void emitEvent(const QString& deviceId, const QString& target, const QString& name,
                   const QJsonObject& payload) override {
        messages.append({"event", deviceId, target, name, payload, {}});
    }
    void applyDelta(const QString& deviceId, const QString& target, const QString& path,
                    const QJsonValue& value) override {
        messages.append({"delta", deviceId, target, path, {}, value});
    }
    QString resolveDeviceIdForRoute(const QString& deviceKey, const QString& endpointId) const override {
        return routes.value(deviceKey.trimmed() + "::" + endpointId.trimmed().toUpper());
    }
    bool isLiveApoPath(const QString&, const QString& path) const override { return livePaths.contains(path); }
    bool pageConnected() const override { return page; }

    QList<Message> events(const QString& name) const {
        QList<Message> found;
        for (const Message& m : messages)
            if (m.kind == "event" && m.name == name) found << m;
        return found;
    }
    QList<Message> deltas() const {
        QList<Message> found;
        for (const Message& m : messages)
            if (m.kind == "delta") found << m;
        return found;
    }
    QStringList names() const {
        QStringList found;
        for (const Message& m : messages) found << m.name;
        return found;
    }

    QHash<QString, QString> routes;  // route key -> device id
    QSet<QString> livePaths;
    QList<Message> messages;
    bool page = true;
};

// No engine: the activator's streams never open.
class NoEngine : public services::CaptureBackend {
public:
    std::optional<QList<services::CaptureEndpoint>> activeCaptureEndpoints(QString* error) const override {
        if (error) *error = "no engine";
        return std::nullopt;
    }
    std::unique_ptr<services::CaptureStream> openStream(const QString&, QString* error) const override {
        if (error) *error = "no engine";
        return nullptr;
    }
};

inline services::BackendRouter::Environment routerEnvironment(TestClock& clock, const QString& pipePath) {
    const auto now = [&clock] { return clock.now(); };
    return {now, ApoBridgeService::Environment{now, pipePath}, std::make_shared<NoEngine>(), {}};
}

}  // namespace kavo::test
