// The route health table of the backend router: rebuilt from the expected routes, updated by
// every handshake report, answer, failure and runtime event, folded into a snapshot on demand.
#include "services/BackendRouter.h"

#include "device/DeviceUiModule.h"

#include <QDebug>
#include <QJsonArray>
#include <QSet>

namespace kavo::services {

// The route's record in the table (a new one for a route not seen before), stamped.
ApoRouteHealth& BackendRouter::startHealthUpdate(const QString& key, const QString& deviceKey,
                                                 const QString& endpointId) {
    // The lookup inserts a default record when the key is new, so calling this is what adds a
    // route to the table. The reference points into the table: callers finish with it before any
    // record is added or erased.
    ApoRouteHealth& h = routeHealth_[key];
    const qint64 t = now();
    // Set once per record and kept by later updates. A route that was erased and comes back starts
    // with a new first-seen time.
    if (h.firstSeenAtMs < 1) h.firstSeenAtMs = t;
    h.routeKey = key;
    h.deviceKey = deviceKey.trimmed();
    // The endpoint id is upper-cased as well as trimmed, so " {ab1} " is stored as "{AB1}"; the
    // device key keeps its case.
    h.endpointId = endpointId.trimmed().toUpper();
    h.lastUpdatedAtMs = t;
    return h;
}

// A request's outcome keeps the route's own handshake state and names the request.
ApoRouteHealth& BackendRouter::startRequestHealthUpdate(const QString& key, const QString& deviceKey,
                                                        const QString& endpointId, const QString& requestId,
                                                        const QString& op, const QString& path) {
    ApoRouteHealth& h = startHealthUpdate(key, deviceKey, endpointId);
    // Without an entry in the router's state map the record keeps the state it had, rather than
    // being blanked by an empty lookup.
    if (routeHandshakeStates_.contains(key)) h.handshakeState = routeHandshakeStates_.value(key);
    h.lastRequestId = requestId;
    h.lastOp = op;
    h.lastPath = path;
    return h;
}

// Takes the state from the argument, not from the router's state map. Any state but ESTABLISHED
// gives "suppressed" here, while a runtime event or a refresh gives "pending" for the same state,
// so the status depends on which update came last.
void BackendRouter::updateRouteHealthForHandshake(const QString& deviceKey, const QString& endpointId,
                                                  const QString& state, const QString& reason) {
    const QString k = healthRouteKey(deviceKey, endpointId);
    // An empty key names no route; returning here keeps a nameless record out of the table.
    if (k.isEmpty()) return;
    ApoRouteHealth& h = startHealthUpdate(k, deviceKey, endpointId);
    h.handshakeState = state;
    h.realtimeStatus = state == QLatin1String("ESTABLISHED") ? QStringLiteral("active") : QStringLiteral("suppressed");
    h.reason = reason.isEmpty() ? QStringLiteral("handshake_state_changed") : reason;
    logApoRouteHealth(k, "handshake");
}

// An answered request marks the route "active" whatever its handshake state is. The last failure
// time stays, since the snapshot weighs it against the success time.
void BackendRouter::updateRouteHealthForSuccess(const QString& deviceKey, const QString& endpointId,
                                                const QString& requestId, const QString& op, const QString& path) {
    const QString k = healthRouteKey(deviceKey, endpointId);
    if (k.isEmpty()) return;
    ApoRouteHealth& h = startRequestHealthUpdate(k, deviceKey, endpointId, requestId, op, path);
    h.realtimeStatus = QStringLiteral("active");
    h.reason = QStringLiteral("request_ok");
    h.lastErrorCode.clear();
    h.lastErrorMessage.clear();
    h.lastRequestTimedOut = false;
    // Reuses the stamp set at the start of this update, so both times are equal instead of being
    // read from the clock twice.
    h.lastSuccessAtMs = h.lastUpdatedAtMs;
    logApoRouteHealth(k, "request_success");
}

// The counterpart of the success update: it leaves lastSuccessAtMs alone, so the record still
// tells when the route last worked.
void BackendRouter::updateRouteHealthForFailure(const QString& deviceKey, const QString& endpointId,
                                                const QString& requestId, const QString& op, const QString& path,
                                                const QString& errorCode, const QString& errorMessage,
                                                bool isTimeout) {
    const QString k = healthRouteKey(deviceKey, endpointId);
    if (k.isEmpty()) return;
    ApoRouteHealth& h = startRequestHealthUpdate(k, deviceKey, endpointId, requestId, op, path);
    h.realtimeStatus = QStringLiteral("suppressed");
    h.reason = QStringLiteral("request_failed");
    h.lastErrorCode = errorCode;
    h.lastErrorMessage = errorMessage;
    // Overwritten by each failure: a timeout followed by a plain error leaves this false, and the
    // route drops out of the timeout count.
    h.lastRequestTimedOut = isTimeout;
    h.lastFailureAtMs = h.lastUpdatedAtMs;
    logApoRouteHealth(k, "request_failure");
}

// Leaves the last request's error, operation and times untouched, so a runtime event does not hide
// a failed request. Unlike the other updates it writes no log line.
void BackendRouter::updateRouteHealthForRuntime(const QString& deviceKey, const QString& endpointId,
                                                const RuntimeHealthReading& reading) {
    const QString k = healthRouteKey(deviceKey, endpointId);
    if (k.isEmpty()) return;
    ApoRouteHealth& h = startHealthUpdate(k, deviceKey, endpointId);
    if (routeHandshakeStates_.contains(k)) h.handshakeState = routeHandshakeStates_.value(k);
    h.realtimeStatus =
        h.handshakeState == QLatin1String("ESTABLISHED") ? QStringLiteral("active") : QStringLiteral("pending");
    h.reason = QStringLiteral("runtime_event");
    // A reading of zero or less counts as not supplied and leaves the earlier value; the instance
    // id below is replaced even when empty.
    if (reading.sampleRateHz > 0) h.sampleRateHz = reading.sampleRateHz;
    if (reading.latencyMs > 0) h.lastLatencyMs = reading.latencyMs;
    h.lastInstanceId = reading.instanceId;
    h.lastRuntimeAtMs = h.lastUpdatedAtMs;
}

// Makes the table match the given routes: listed ones are added or updated, the rest removed. An
// empty array therefore empties the table, and of two entries with the same key the later one
// wins.
void BackendRouter::refreshApoRouteHealth(const QJsonArray& routes) {
    QSet<QString> expected;
    for (const QJsonValue& element : routes) {
        const QJsonObject route = element.toObject();
        const QString deviceKey = route.value("deviceKey").toString().trimmed();
        const QString endpointId = route.value("endpointId").toString().trimmed().toUpper();
        const QString k = healthRouteKey(deviceKey, endpointId);
        if (k.isEmpty()) continue;
        expected.insert(k);
        ApoRouteHealth& h = startHealthUpdate(k, deviceKey, endpointId);
        h.deviceId = route.value("deviceId").toString();
        h.stableDeviceId = route.value("stableDeviceId").toString();
        h.registeredDeviceId = route.value("registeredDeviceId").toString();
        h.defaultDeviceName = route.value("defaultDeviceName").toString();
        h.userDefinedDeviceName = route.value("userDefinedDeviceName").toString();
        h.displayName = route.value("displayName").toString();
        // The router's own state comes first, then the one already in the record; if that yields
        // an empty string, the route becomes UNKNOWN.
        const QString state = routeHandshakeStates_.value(k, h.handshakeState);
        h.handshakeState = state.isEmpty() ? QStringLiteral("UNKNOWN") : state;
        // Recomputed from the handshake alone, so a "suppressed" left by a failed request ends
        // here. The error fields and failure time survive, and the snapshot still counts that
        // failure.
        h.realtimeStatus =
            h.handshakeState == QLatin1String("ESTABLISHED") ? QStringLiteral("active") : QStringLiteral("pending");
        h.reason = QStringLiteral("route_expected");
        logApoRouteHealth(k, "routes_updated");
    }
    // The iterator moves on by hand for kept records and through erase for removed ones, because
    // an erased iterator must not be incremented.
    for (auto it = routeHealth_.begin(); it != routeHealth_.end();) {
        if (expected.contains(it.key())) {
            ++it;
            continue;
        }
        // Logged before the erase, since the text is read from the record about to go.
        qInfo().noquote() << QStringLiteral("[APO-HEALTH] trigger=route_removed routeKey=%1 deviceKey=%2 endpointId=%3")
                                 .arg(it.key(), it->deviceKey, it->endpointId);
        it = routeHealth_.erase(it);
    }
}

void BackendRouter::logApoRouteHealth(const QString& routeKey, const QString& trigger) const {
    // constFind looks without inserting, so logging an unknown key adds no record.
    const auto it = routeHealth_.constFind(routeKey);
    if (it == routeHealth_.constEnd()) return;
    // The first arg call fills %1 to %9; the second fills the lowest markers left, %10 and %11.
    qInfo().noquote() << QStringLiteral("[APO-HEALTH] trigger=%1 routeKey=%2 deviceKey=%3 endpointId=%4 handshake=%5 "
                                        "status=%6 reason=%7 lastOp=%8 lastPath=%9 lastError=%10 timeout=%11")
                             .arg(trigger, routeKey, device::orDash(it->deviceKey), device::orDash(it->endpointId),
                                  it->handshakeState, it->realtimeStatus, device::orDash(it->reason),
                                  device::orDash(it->lastOp), device::orDash(it->lastPath))
                             .arg(device::orDash(it->lastErrorCode), it->lastRequestTimedOut ? "true" : "false");
}

QJsonObject BackendRouter::healthSnapshot() const {
    QJsonArray routes;
    int established = 0, runtime = 0, applySuccess = 0, applyFailure = 0, timeouts = 0, pending = 0;
    for (const ApoRouteHealth& h : routeHealth_) {
        routes.append(h.toJson());
        if (h.handshakeState == QLatin1String("ESTABLISHED")) ++established;
        if (h.lastRuntimeAtMs > 0) ++runtime;
        // A route counts by its latest outcome, and a tie goes to success: success at 2000 and
        // failure at 1000 is a success, the reverse a failure. With no request yet both times are
        // 0 and neither count rises.
        if (h.lastSuccessAtMs > 0 && h.lastSuccessAtMs >= h.lastFailureAtMs) ++applySuccess;
        if (h.lastFailureAtMs > 0 && h.lastSuccessAtMs < h.lastFailureAtMs) ++applyFailure;
        if (h.lastRequestTimedOut) ++timeouts;
        if (h.realtimeStatus == QLatin1String("pending")) ++pending;
    }
    const int count = int(routeHealth_.size());
    QString overall;
    // The order of the tests matters. Three routes all established with one failing are
    // "degraded", not "active"; with none established, a single pending route gives "pending", and
    // "offline" is left for when there is none.
    if (count == 0) overall = "no_routes";
    else if (established == count && applyFailure == 0) overall = "active";
    else if (established > 0) overall = "degraded";
    else if (pending > 0) overall = "pending";
    else overall = "offline";
    // One established route is enough, so this is also true while the overall status is
    // "degraded".
    const bool loaded = established > 0;

    const QJsonObject summary{{"overallStatus", overall},
                              {"apoLoaded", loaded},
                              {"routeMatched", loaded},
                              {"routeCount", count},
                              {"establishedRouteCount", established},
                              {"runtimeRouteCount", runtime},
                              {"applySuccessRouteCount", applySuccess},
                              {"applyFailureRouteCount", applyFailure},
                              {"timeoutRouteCount", timeouts},
                              {"pendingRouteCount", pending}};
    return {{"handshakeState", globalHandshakeState_},
            {"overallStatus", overall},
            {"apoLoaded", loaded},
            {"routeMatched", loaded},
            {"routeCount", count},
            {"summary", summary},
            {"routes", routes},
            {"tsMs", now()}};
}

}  // namespace kavo::services
