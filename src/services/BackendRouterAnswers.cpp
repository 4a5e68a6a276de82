// What comes back from the effect (handshake reports, answers, failures, events) as page
// messages, route health updates and "realtimeStatus" events.
#include "services/BackendRouter.h"

#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"
#include "plugins/DevicePluginManager.h"
#include "services/ApoPathText.h"
#include "services/RouterHost.h"

#include <QDebug>
#include <QTimer>

namespace kavo::services {

namespace {

// Used for both the "requestFailed" event and the "realtimeStatus" details, so the page finds the
// same error form in either.
QJsonObject failureError(const QString& code, const QString& message) {
    return {{"code", code}, {"message", message}};
}

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace

// Sends the page one "realtimeStatus" event about a route, or about the link as a whole when
// either key is blank. The handshake state in it is read from the router's tables, so callers must
// store a new state before they call.
void BackendRouter::emitRealtimeStatus(const QString& deviceKey, const QString& endpointId, const QString& status,
                                       const QString& reason, const QJsonObject& details) {
    if (!host_) return;
    QString deviceId;
    if (!deviceKey.trimmed().isEmpty() && !endpointId.trimmed().isEmpty())
        deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
    const QString k = healthRouteKey(deviceKey, endpointId);
    // A route that has reported no state of its own shows the latest one reported at all, since
    // each handshake report overwrites the global state.
    const QString handshakeState =
        k.isEmpty() ? globalHandshakeState_ : routeHandshakeStates_.value(k, globalHandshakeState_);
    QJsonObject payload{{"stream", "runtime"},       {"status", status},         {"reason", reason},
                        {"handshakeState", handshakeState}, {"deviceKey", deviceKey}, {"endpointId", endpointId},
                        {"tsMs", now()}};
    // Inserted last, so a detail named like one of the fields above replaces it.
    for (auto it = details.begin(); it != details.end(); ++it) payload.insert(it.key(), it.value());
    // When no device resolves, the event goes out under the shell's id instead of being lost.
    host_->emitEvent(deviceId.isEmpty() ? device::shellDeviceId() : deviceId, "apo", "realtimeStatus", payload);
}

// Stores the reported state, then updates the health record, the page and, on a new session, the
// plug-in manager. Whether the session is established is judged from the state text; the flag that
// comes with it is not used. A blank key in the report changes only the global state and is
// announced with scope "global".
void BackendRouter::onHandshakeStateChanged(const QString& state, const QString& reason, bool /*established*/,
                                            const QString& deviceKey, const QString& endpointId) {
    globalHandshakeState_ = state;
    const QString k = healthRouteKey(deviceKey, endpointId);
    const bool isEstablished = state == QLatin1String("ESTABLISHED");
    if (!k.isEmpty()) {
        routeHandshakeStates_.insert(k, state);
        // A new session clears the mark of an earlier failed request, so runtime events pass at
        // once instead of waiting out the rest of the 3000 ms.
        if (isEstablished) suppressionMarks_.remove(k);
    }
    updateRouteHealthForHandshake(deviceKey, endpointId, state, reason);
    const QJsonObject details{{"bridgeReason", reason}, {"scope", k.isEmpty() ? "global" : "route"}};
    if (isEstablished) emitRealtimeStatus(deviceKey, endpointId, "active", "handshake_established", details);
    else emitRealtimeStatus(deviceKey, endpointId, "suppressed", "handshake_not_established", details);

    // Comes after the state is stored and the mark cleared, so whatever the manager sends through
    // the router in turn finds the route established.
    if (isEstablished && host_ && manager_) {
        const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
        if (!deviceId.isEmpty()) {
            qInfo().noquote() << QStringLiteral("[APO-SYNC] route established, refreshing active profile deviceId=%1 "
                                                "deviceKey=%2 endpointId=%3")
                                     .arg(deviceId, deviceKey, endpointId);
            manager_->onDeviceActivated(deviceId);
        }
    }
}

// Records the success, lifts a suppression, passes the answer to the page and, for a live path
// that came with a value, stores that value. The device is resolved at the start but tested only
// after the first two steps, so the route's health follows the answer even when no device belongs
// to it.
void BackendRouter::onResponseReceived(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                                       const QString& op, const QString& path, const QJsonObject& result) {
    if (!host_) return;
    const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
    // An op other than "get" is reported as "setAck".
    const QString name = op == QLatin1String("get") ? QStringLiteral("getResult") : QStringLiteral("setAck");
    const QJsonObject payload{{"requestId", requestId}, {"deviceKey", deviceKey}, {"endpointId", endpointId},
                              {"op", op},               {"path", path},           {"result", result}};
    qInfo().noquote() << QStringLiteral("[APO-P0] uiAck deviceKey=%1 endpointId=%2 requestId=%3 op=%4 path=%5 event=%6")
                             .arg(deviceKey, endpointId, requestId, op, path, name);
    const QJsonValue logged = result.contains("appliedValue") ? result.value("appliedValue") : result.value("value");
    qInfo().noquote() << QStringLiteral("[APO-PARAM] stage=router.ack status=ok target=apo deviceKey=%1 endpointId=%2 "
                                        "requestId=%3 module=%4 param=%5 path=%6 value=%7")
                             .arg(deviceKey, endpointId, requestId, apoModuleName(path), apoParamName(path), path,
                                  jsonValueLogText(logged));
    updateRouteHealthForSuccess(deviceKey, endpointId, requestId, op, path);

    const QString k = healthRouteKey(deviceKey, endpointId);
    // remove() tells whether a mark was there, so "active" is announced once after a failure and
    // not with each good answer. isRuntimeSuppressed() leaves an expired mark in place, so the
    // first success announces it even when the 3000 ms are long over.
    if (!k.isEmpty() && suppressionMarks_.remove(k) > 0)
        emitRealtimeStatus(deviceKey, endpointId, "active", "request_ok",
                           {{"requestId", requestId}, {"op", op}, {"path", path}});

    if (deviceId.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[APO-P0] uiAck dropped unresolved route deviceKey=%1 endpointId=%2 requestId=%3")
                                    .arg(deviceKey, endpointId, requestId);
        return;
    }
    host_->emitEvent(deviceId, "apo", name, payload);
    // An answer without a value is a bare acknowledgement: the page has its event and there is
    // nothing to store.
    if (!result.contains("value") && !result.contains("appliedValue")) return;
    // An answer is stored only where the device's plug-in keeps live values, as an event's is:
    // the answer to "micTest/start" or to a get of the effect's snapshot is no setting.
    if (!host_->isLiveApoPath(deviceId, path)) {
        qDebug().noquote() << QStringLiteral("[APO-P0] uiAck delta skipped, not a live path deviceId=%1 op=%2 path=%3")
                                  .arg(deviceId, op, path);
        return;
    }
    host_->applyDelta(deviceId, "apo", path, result.contains("value") ? result.value("value") : result.value("appliedValue"));
}

// Records a failed request and tells the page. The first failure on a route in a while takes the
// long way, with log lines and a "realtimeStatus" event; those that follow within 1000 ms take the
// short one. Both ways set the suppression mark and update the health record.
void BackendRouter::onRequestFailed(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                                    const QString& op, const QString& path, const QString& errorCode,
                                    const QString& errorMessage, bool isTimeout) {
    if (!host_) return;
    const QString k = healthRouteKey(deviceKey, endpointId);
    const qint64 t = now();
    const QJsonObject failure{{"requestId", requestId}, {"deviceKey", deviceKey}, {"endpointId", endpointId},
                              {"op", op},               {"path", path},           {"isTimeout", isTimeout},
                              {"error", failureError(errorCode, errorMessage)}};

    if (!k.isEmpty()) {
        // With failures at 10000, 10400 and 11000 ms the first is reported, the second is 400 ms
        // later and stays quiet, and the third is exactly 1000 ms later and is reported again.
        // Quiet failures do not renew the stamp, so a steady run of them cannot silence the
        // reports for good. A route without a stamp counts as 0, far behind a wall clock.
        if (t - failureReportStamps_.value(k, 0) < kFailureReportIntervalMs) {
            // A burst of failures on one route is logged and announced once; each request still
            // gets its own answer and its outcome is still recorded.
            suppressionMarks_.insert(k, t);
            updateRouteHealthForFailure(deviceKey, endpointId, requestId, op, path, errorCode, errorMessage, isTimeout);
            const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
            if (!deviceId.isEmpty()) host_->emitEvent(deviceId, "apo", "requestFailed", failure);
            return;
        }
        failureReportStamps_.insert(k, t);
    }

    const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
    qWarning().noquote() << QStringLiteral("[APO-P0] uiError deviceKey=%1 endpointId=%2 requestId=%3 op=%4 path=%5 code=%6 timeout=%7")
                                .arg(deviceKey, endpointId, requestId, op, path, errorCode, isTimeout ? "true" : "false");
    qWarning().noquote() << QStringLiteral("[APO-PARAM] stage=router.ack status=error target=apo deviceKey=%1 endpointId=%2 "
                                           "requestId=%3 module=%4 param=%5 path=%6 code=%7 message=%8 timeout=%9")
                                .arg(deviceKey, endpointId, requestId, apoModuleName(path), apoParamName(path), path,
                                     errorCode, errorMessage, isTimeout ? "true" : "false");
    updateRouteHealthForFailure(deviceKey, endpointId, requestId, op, path, errorCode, errorMessage, isTimeout);

    const QJsonObject details{{"requestId", requestId}, {"op", op}, {"path", path}, {"isTimeout", isTimeout},
                              {"error", failureError(errorCode, errorMessage)}};
    // Without a route key there is nothing to hang a mark or a stamp on, so such failures are
    // neither throttled nor do they suppress anything. The status event then carries the global
    // handshake state.
    if (k.isEmpty()) {
        emitRealtimeStatus(deviceKey, endpointId, "suppressed", "request_failed_unroutable", details);
    } else {
        // Holds the route's runtime events back for 3000 ms from this failure; each further
        // failure starts the time anew, also on the short way above.
        suppressionMarks_.insert(k, now());
        emitRealtimeStatus(deviceKey, endpointId, "suppressed", "request_failed", details);
    }
    // Only the "requestFailed" event is dropped here: the health update and the status event have
    // already gone out.
    if (deviceId.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[APO-P0] uiError dropped unresolved route deviceKey=%1 endpointId=%2 requestId=%3")
                                    .arg(deviceKey, endpointId, requestId);
        return;
    }
    host_->emitEvent(deviceId, "apo", "requestFailed", failure);
}

// Tells whether a route's runtime events are to be kept from the page: when it has no key, no
// established session or a recent failure.
bool BackendRouter::isRuntimeSuppressed(const QString& routeKey) const {
    if (routeKey.isEmpty()) return true;
    // Only the route's own state counts here, without the fall-back to the global one that
    // emitRealtimeStatus() uses, so a route that has not reported yet is suppressed.
    if (routeHandshakeStates_.value(routeKey) != QLatin1String("ESTABLISHED")) return true;
    const auto mark = suppressionMarks_.constFind(routeKey);
    // A mark set at 5000 ms suppresses up to 7999 and no longer at 8000. The comparison alone ends
    // the suppression; the mark itself stays until a success or a new session removes it.
    return mark != suppressionMarks_.constEnd() && now() - *mark < kSuppressionMs;
}

// Serves both ways a runtime event can arrive, as a bare health reading or as a whole event, so
// logging, health and suppression work alike for the two.
bool BackendRouter::takeRuntimeEvent(const QString& deviceKey, const QString& endpointId,
                                     const RuntimeHealthReading& reading, int payloadKeys) {
    const QString k = healthRouteKey(deviceKey, endpointId);
    // Built only when written: runtime events are mostly throttled away.
    if (device::allowThrottledLog(QStringLiteral("apo-p0-runtime:%1").arg(k), 2000, now()))
        qDebug().noquote() << QStringLiteral("[APO-P0] uiEvent deviceKey=%1 endpointId=%2 name=runtimeParams payloadKeys=%3")
                                  .arg(deviceKey, endpointId)
                                  .arg(payloadKeys);
    // Done before the suppression test, so the health record follows the effect even while its
    // events are kept from the page.
    updateRouteHealthForRuntime(deviceKey, endpointId, reading);
    if (device::allowThrottledLog(QStringLiteral("apo-rt-metrics:%1").arg(k), 2000, now())) {
        // The first arg() call fills %1 to %9 and the second the two that remain, so a new field
        // has to keep the numbering and the order of both calls in step.
        qDebug().noquote() << QStringLiteral("[APO-RT] deviceKey=%1 endpointId=%2 instanceId=%3 input_peak=%4 "
                                             "delay_total=%5 buffer_ms=%6 cpu_load_pct=%7 rnnoise_ms=%8 eq_ms=%9 "
                                             "noise_gate_ms=%10 compressor_ms=%11")
                                  .arg(deviceKey, endpointId, device::orDash(reading.instanceId),
                                       fixed(reading.inputPeak, 1), fixed(reading.latencyMs, 3),
                                       fixed(reading.bufferMs, 3), fixed(reading.cpuLoadPct, 1),
                                       fixed(reading.rnnoiseMs, 3), fixed(reading.eqMs, 3))
                                  .arg(fixed(reading.noiseGateMs, 3), fixed(reading.compressorMs, 3));
    }
    if (!isRuntimeSuppressed(k)) return true;
    const QString state = routeHandshakeStates_.value(k);
    // With an established session the only cause left is a recent failure, so the state is enough
    // to choose the reason.
    qInfo().noquote() << QStringLiteral("[APO-RT] suppressed deviceKey=%1 endpointId=%2 reason=%3 hs=%4")
                             .arg(deviceKey, endpointId,
                                  state == QLatin1String("ESTABLISHED") ? "request-failed"
                                                                        : "route-handshake-not-established",
                                  state.isEmpty() ? QStringLiteral("UNKNOWN") : state);
    return false;
}

// The way taken when the bridge delivers only the reading. Nothing goes to the page from here, so
// the result of takeRuntimeEvent() is of no use.
void BackendRouter::onRuntimeHealthReceived(const QString& deviceKey, const QString& endpointId,
                                            const RuntimeHealthReading& reading, int payloadKeys) {
    if (host_) takeRuntimeEvent(deviceKey, endpointId, reading, payloadKeys);
}

// Takes an event of the effect to the page. Runtime events pass through the suppression test and
// then wait for the flush; the others are sent at once and may also change a stored value. An
// event whose route is missing or resolves to no device is reported under the shell's id as
// "unroutableApoEvent", except for runtime events that were stopped earlier.
void BackendRouter::onApoEventReceived(const QString& deviceKey, const QString& endpointId, const QString& eventName,
                                       const QJsonObject& payload) {
    if (!host_) return;
    // Checked before anything is recorded, since without both keys there is no route key for the
    // health record or the waiting events.
    if (deviceKey.trimmed().isEmpty() || endpointId.trimmed().isEmpty()) {
        qWarning().noquote() << QStringLiteral("[APO-P0] uiEvent dropped missing-route-keys deviceKey=%1 endpointId=%2 name=%3 payloadKeys=%4")
                                    .arg(device::orDash(deviceKey), device::orDash(endpointId), eventName)
                                    .arg(payload.size());
        host_->emitEvent(device::shellDeviceId(), "apo", "unroutableApoEvent",
                         {{"reason", "missing-route-keys"}, {"name", eventName}, {"deviceKey", deviceKey},
                          {"endpointId", endpointId}, {"payload", payload}});
        return;
    }
    const QString k = healthRouteKey(deviceKey, endpointId);
    const bool runtime = eventName == QLatin1String("runtimeParams");
    if (runtime) {
        // Nobody would read them without a page: the page that connects next hears the effect's
        // next one.
        if (!takeRuntimeEvent(deviceKey, endpointId, RuntimeHealthReading::fromPayload(payload), int(payload.size())) ||
            !host_->pageConnected())
            return;
    } else {
        const auto eventLine = [&] {
            return QStringLiteral("[APO-P0] uiEvent deviceKey=%1 endpointId=%2 name=%3 payloadKeys=%4")
                .arg(deviceKey, endpointId, eventName)
                .arg(payload.size());
        };
        // Heartbeats are mostly throttled away: their line is built only when written.
        if (eventName != QLatin1String("heartbeat")) qInfo().noquote() << eventLine();
        else if (device::allowThrottledLog(QStringLiteral("apo-p0-heartbeat:%1").arg(k), 600000, now()))
            qDebug().noquote() << eventLine();
    }
    const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);

    // A copy, to which the route's keys are added only where the effect did not send its own;
    // those it sent are left as they are.
    QJsonObject eventPayload = payload;
    if (!eventPayload.contains("deviceKey")) eventPayload.insert("deviceKey", deviceKey);
    if (!eventPayload.contains("endpointId")) eventPayload.insert("endpointId", endpointId);

    if (deviceId.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[APO-P0] uiEvent dropped unresolved route deviceKey=%1 endpointId=%2 name=%3")
                                    .arg(deviceKey, endpointId, eventName);
        host_->emitEvent(device::shellDeviceId(), "apo", "unroutableApoEvent",
                         {{"reason", "unresolved-route"}, {"name", eventName}, {"deviceKey", deviceKey},
                          {"endpointId", endpointId}, {"payload", eventPayload}});
        return;
    }

    if (!runtime) {
        // The page gets the event itself before the change of value that may follow from it.
        host_->emitEvent(deviceId, "apo", eventName, eventPayload);
        const QString path = payload.value("path").toString().trimmed();
        const QJsonObject result = payload.value("result").toObject();
        // Only an event of the form {"path": "/apo/x", "result": {"value": 0.5}} goes on to change
        // a value; one lacking any of these parts ends here.
        if (path.isEmpty() || !payload.value("result").isObject() || !result.contains("value")) return;
        // The effect may change only what the device's plug-in lets it change live; anything
        // else would write into the user's settings on the pipe's word alone.
        if (!host_->isLiveApoPath(deviceId, path)) {
            qWarning().noquote() << QStringLiteral("[APO-P0] uiEvent delta refused, not a live path deviceId=%1 name=%2 path=%3")
                                        .arg(deviceId, eventName, path);
            return;
        }
        host_->applyDelta(deviceId, "apo", path, result.value("value"));
        return;
    }

    // One slot per route, which is enough because only "runtimeParams" gets this far. A newer
    // event replaces the waiting one: of three at 0, 20 and 40 ms the page gets just the third, at
    // about 50 ms.
    pendingUiEvents_.insert(k, PendingUiEvent{deviceId, "apo", eventName, eventPayload});
    // A running timer is left alone; restarting it with each event would let a steady stream put
    // the flush off without end.
    if (!flushTimer_->isActive()) flushTimer_->start();
}

// Sends the latest waiting runtime event of each route, under the device id resolved when it was
// queued. The order among routes is that of the hash and not to be relied on.
void BackendRouter::flushPendingUiEvents() {
    if (!host_ || pendingUiEvents_.isEmpty()) return;
    flushTimer_->stop();  // a flush run early closes the window too
    // The table is emptied before the first event goes out, so an event that arrives while the
    // host handles one lands in a fresh table and not in the one being walked.
    const QHash<QString, PendingUiEvent> events = std::exchange(pendingUiEvents_, {});
    for (const PendingUiEvent& e : events) host_->emitEvent(e.deviceId, e.target, e.name, e.payload);
}

}  // namespace kavo::services
