// Events of ApoBridgeService: the route an event belongs to, its completed payload, and log
// lines that stay sparse for the two frequent kinds; runtimeParams events that nobody reads
// whole are parsed only as far as the route health reads them.

#include "services/ApoBridgeService.h"

#include "services/ApoRouteKey.h"

#include <QJsonDocument>

#include <algorithm>
#include <iterator>

namespace kavo::services {

namespace {

// What the event handling and the route health read of a runtimeParams event without a page.
constexpr QByteArrayView kEnvelopeMembers[] = {"type", "name", "op", "deviceKey", "endpointId", "instanceId"};
constexpr QByteArrayView kHealthMembers[] = {"audio",      "delay",    "delay_total", "deviceId",   "deviceKey",
                                             "endpointId", "eventName", "input_peak", "instanceId", "meter",
                                             "sampleRate", "sampleRateHz", "sample_rate"};

// Of "delay", the health reads "totalMs" and the log line also the others.
constexpr QByteArrayView kDelayMembers[] = {"bufferMs", "cpuLoadPct", "stages", "totalMs"};
constexpr QByteArrayView kStageMembers[] = {"compressorMs", "eqMs", "noiseGateMs", "rnnoiseMs"};

template <std::size_t N>
bool among(const QByteArrayView (&names)[N], QByteArrayView key) {
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

// Appends `"key":value` for every member named in `names`, comma-separated; a member's value
// goes through `value` (which appends it). The number of members appended.
template <class Members, std::size_t N, class Value>
int appendMembers(QByteArray& text, const Members& members, const QByteArrayView (&names)[N], Value value) {
    int count = 0;
    for (const ScannedMember& m : members) {
        if (!among(names, m.key)) continue;
        if (count++ > 0) text += ',';
        text += '"';
        text += m.key;
        text += "\":";
        value(m);
    }
    return count;
}

// An object's text with only the members named in `names`, or as it stands when it is no
// object the scanner takes (a repeated member, say: the parser then decides as it always does).
template <std::size_t N, class Value>
void appendObjectWith(QByteArray& text, QByteArrayView object, ScannedLine& scratch, const QByteArrayView (&names)[N],
                      Value value) {
    if (!object.startsWith('{') || !scanApoLine(object, scratch)) {
        text += object;
        return;
    }
    text += '{';
    appendMembers(text, scratch.members, names, value);
    text += '}';
}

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

bool ApoBridgeService::parseRuntimeEventForHealth(const QByteArray& line, QJsonObject& message) {
    if (!wholeRuntimeEventsWanted_ || wholeRuntimeEventsWanted_()) return false;
    ScannedLine& s = scannedLine_;
    if (!scanApoLine(line, s) || !s.hasPayloadObject) return false;
    if (scannedValue(s.members, "type") != QByteArrayView("\"event\"") ||
        scannedValue(s.members, "name") != QByteArrayView("\"runtimeParams\""))
        return false;
    // An event whose envelope lacks its route takes it from the payload, or goes to the shell
    // page with its payload: that is left to the whole parse.
    if (!plainRouteText(scannedValue(s.members, "deviceKey")) || !plainRouteText(scannedValue(s.members, "endpointId")))
        return false;
    QByteArray& text = healthLine_;
    const auto asItStands = [&text](const ScannedMember& m) { text += m.value; };
    const auto stages = [&](const ScannedMember& m) {
        if (m.key == "stages") appendObjectWith(text, m.value, scannedStages_, kStageMembers, asItStands);
        else text += m.value;
    };
    const auto health = [&](const ScannedMember& m) {
        if (m.key == "delay") appendObjectWith(text, m.value, scannedDelay_, kDelayMembers, stages);
        else text += m.value;
    };
    text.clear();
    text += '{';
    if (appendMembers(text, s.members, kEnvelopeMembers, asItStands) > 0) text += ',';
    text += "\"payload\":{";
    const int members = appendMembers(text, s.payload, kHealthMembers, health);
    text += "}}";
    // An empty payload stands for the envelope itself in handleEvent.
    if (members == 0) return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    message = document.object();
    return true;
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
