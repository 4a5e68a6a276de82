// Events of ApoBridgeService: the route an event belongs to, its completed payload, and log
// lines that stay sparse for the two frequent kinds.

#include "services/ApoBridgeService.h"

#include "services/ApoRouteKey.h"

namespace kavo::services {

namespace {

constexpr qint64 kHeartbeatLogMs = 600000;
constexpr qint64 kRuntimeLogMs = 2000;

// Per effect instance, route and kind, when its last debug line was written.
QHash<QString, qint64>& eventLogTimes() {
    static QHash<QString, qint64> table;
    return table;
}

}  // namespace

void ApoBridgeService::handleEvent(BridgeConnection* c, const QJsonObject& message) {
    QJsonObject payload = message.value(QStringLiteral("payload")).toObject();
    if (payload.isEmpty()) {
        payload = message;
        payload.remove(QStringLiteral("type"));
    }
    QString name = message.value(QStringLiteral("name")).toString().trimmed();
    if (name.isEmpty()) name = message.value(QStringLiteral("op")).toString().trimmed();

    QString routeSource = QStringLiteral("envelope");
    QString deviceKey = message.value(QStringLiteral("deviceKey")).toString().trimmed();
    QString endpointId = message.value(QStringLiteral("endpointId")).toString().trimmed();
    auto addSource = [&routeSource](const QString& source) {
        if (routeSource == u"envelope") routeSource = source;
        else routeSource += u'+' + source;
    };
    if (deviceKey.isEmpty()) {
        deviceKey = payload.value(QStringLiteral("deviceKey")).toString().trimmed();
        if (!deviceKey.isEmpty()) routeSource = QStringLiteral("payload.deviceKey");
    }
    if (endpointId.isEmpty()) {
        endpointId = payload.value(QStringLiteral("endpointId")).toString().trimmed();
        if (!endpointId.isEmpty()) addSource(QStringLiteral("payload.endpointId"));
    }
    if (endpointId.isEmpty()) {
        endpointId = payload.value(QStringLiteral("deviceId")).toString().trimmed();
        if (!endpointId.isEmpty()) addSource(QStringLiteral("payload.deviceId(legacy-endpoint)"));
    }
    deviceKey = normalizeDeviceKey(deviceKey);
    endpointId = normalizeEndpointId(endpointId);

    if (!payload.contains(QStringLiteral("eventName"))) payload.insert(QStringLiteral("eventName"), name);
    if (!deviceKey.isEmpty()) payload.insert(QStringLiteral("deviceKey"), deviceKey);
    if (!endpointId.isEmpty()) payload.insert(QStringLiteral("endpointId"), endpointId);
    QString instanceId = message.value(QStringLiteral("instanceId")).toString().trimmed();
    if (instanceId.isEmpty()) instanceId = payload.value(QStringLiteral("instanceId")).toString().trimmed();
    if (!instanceId.isEmpty()) payload.insert(QStringLiteral("instanceId"), instanceId);

    if (!deviceKey.isEmpty()) c->deviceKey = deviceKey;
    if (!endpointId.isEmpty()) c->endpointId = endpointId;
    if (!instanceId.isEmpty()) c->instanceId = instanceId;
    const QString routeKey = makeRouteKey(deviceKey, endpointId);

    // Heartbeats and runtime envelopes arrive many times a second: the line is built only when
    // it is written.
    const auto line = [&] {
        return QStringLiteral("[APO-EVT] deviceKey=%1 endpointId=%2 name=%3 routeSource=%4 %5")
            .arg(deviceKey, endpointId, name, routeSource, describeConnection(c));
    };
    const bool heartbeat = name == u"heartbeat";
    if (heartbeat || (name == u"runtimeParams" && routeSource == u"envelope")) {
        const QString key = QStringLiteral("apo-evt-%1:%2:%3")
                                .arg(c->instanceId, routeKey, heartbeat ? u"heartbeat" : u"runtime");
        const qint64 at = now();
        auto& table = eventLogTimes();
        if (at - table.value(key, 0) >= (heartbeat ? kHeartbeatLogMs : kRuntimeLogMs)) {
            table.insert(key, at);
            qDebug().noquote() << line();
        }
    } else {
        qInfo().noquote() << line();
    }
    if (deviceKey.isEmpty() || endpointId.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[APO-EVT] missing route keys name=%1 deviceKey=%2 endpointId=%3 routeSource=%4")
                                    .arg(name.isEmpty() ? QStringLiteral("apoEvent") : name,
                                         deviceKey.isEmpty() ? QStringLiteral("-") : deviceKey,
                                         endpointId.isEmpty() ? QStringLiteral("-") : endpointId, routeSource);
    }
    emit apoEventReceived(deviceKey, endpointId, name.isEmpty() ? QStringLiteral("apoEvent") : name, payload);
    flushUnroutedRequests();
}

}  // namespace kavo::services
