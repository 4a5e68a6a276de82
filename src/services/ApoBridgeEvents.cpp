// Events of ApoBridgeService: the route an event belongs to, its completed payload, and log
// lines that stay sparse for the two frequent kinds; runtimeParams events that nobody reads
// whole are only scanned for what the route health reads of them.

#include "services/ApoBridgeService.h"

#include "services/ApoRouteKey.h"

#include <algorithm>

namespace kavo::services {

namespace {

// A route member of the envelope that stays a key once trimmed and normalised: a plain string
// with something besides blanks and the characters device keys drop.
bool plainRouteText(QByteArrayView value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
    const QByteArrayView text = value.sliced(1, value.size() - 2);
    if (text.contains('\\')) return false;
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c != ' ' && c != '-' && c != '.' && c != '/'; });
}

constexpr qint64 kHeartbeatLogMs = 600000;
constexpr qint64 kRuntimeLogMs = 2000;

// Per effect instance, route and kind, when its last debug line was written.
QHash<QString, qint64>& eventLogTimes() {
    static QHash<QString, qint64> table;
    return table;
}

}  // namespace

void ApoBridgeService::setWholeRuntimeEventsWanted(std::function<bool()> wanted) {
    wholeRuntimeEventsWanted_ = std::move(wanted);
}

bool ApoBridgeService::handleRuntimeEventForHealth(BridgeConnection* c, const QByteArray& line) {
    if (!wholeRuntimeEventsWanted_ || wholeRuntimeEventsWanted_()) return false;
    ScannedLine& s = scannedLine_;
    // An empty payload stands for the envelope itself in handleEvent: left to the whole parse.
    if (!scanApoLine(line, s) || !s.hasPayloadObject || s.payload.isEmpty()) return false;
    if (scannedValue(s.members, "type") != QByteArrayView("\"event\"") ||
        scannedValue(s.members, "name") != QByteArrayView("\"runtimeParams\""))
        return false;
    // An event whose envelope lacks its route takes it from the payload, or goes to the shell
    // page with its payload: that is left to the whole parse as well.
    const QByteArrayView rawKey = scannedValue(s.members, "deviceKey");
    const QByteArrayView rawEndpoint = scannedValue(s.members, "endpointId");
    if (!plainRouteText(rawKey) || !plainRouteText(rawEndpoint)) return false;
    bool refused = false;
    const ScannedObject payload(s.payload, &refused);
    RuntimeHealthReading reading = RuntimeHealthReading::read(payload);
    const QString instanceId = ScannedObject(s.members, &refused).text(QLatin1StringView("instanceId")).trimmed();
    if (refused) return false;
    if (!instanceId.isEmpty()) reading.instanceId = instanceId;

    const QString deviceKey = normalizeDeviceKey(QString::fromLatin1(rawKey.sliced(1, rawKey.size() - 2)));
    const QString endpointId = normalizeEndpointId(QString::fromLatin1(rawEndpoint.sliced(1, rawEndpoint.size() - 2)));
    c->deviceKey = deviceKey;
    c->endpointId = endpointId;
    if (!reading.instanceId.isEmpty()) c->instanceId = reading.instanceId;
    logEvent(c, deviceKey, endpointId, QStringLiteral("runtimeParams"), QStringLiteral("envelope"));
    // The members the whole payload would have once handleEvent completed it.
    const auto lacks = [&payload](const char* key) { return !payload.contains(QLatin1StringView(key)); };
    const int payloadKeys = int(s.payload.size()) + lacks("eventName") + lacks("deviceKey") + lacks("endpointId") +
                            (!reading.instanceId.isEmpty() && lacks("instanceId"));
    emit runtimeHealthReceived(deviceKey, endpointId, reading, payloadKeys);
    flushUnroutedRequests();
    return true;
}

void ApoBridgeService::logEvent(const BridgeConnection* c, const QString& deviceKey, const QString& endpointId,
                                const QString& name, const QString& routeSource) {
    // Heartbeats and runtime envelopes arrive many times a second: the line is built only when
    // it is written.
    const auto line = [&] {
        return QStringLiteral("[APO-EVT] deviceKey=%1 endpointId=%2 name=%3 routeSource=%4 %5")
            .arg(deviceKey, endpointId, name, routeSource, describeConnection(c));
    };
    const bool heartbeat = name == u"heartbeat";
    if (heartbeat || (name == u"runtimeParams" && routeSource == u"envelope")) {
        const QString key = QStringLiteral("apo-evt-%1:%2:%3")
                                .arg(c->instanceId, makeRouteKey(deviceKey, endpointId),
                                     heartbeat ? u"heartbeat" : u"runtime");
        const qint64 at = now();
        auto& table = eventLogTimes();
        if (at - table.value(key, 0) >= (heartbeat ? kHeartbeatLogMs : kRuntimeLogMs)) {
            table.insert(key, at);
            qDebug().noquote() << line();
        }
    } else {
        qInfo().noquote() << line();
    }
}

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
    logEvent(c, deviceKey, endpointId, name, routeSource);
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
