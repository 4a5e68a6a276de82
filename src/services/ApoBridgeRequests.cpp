// Requests of ApoBridgeService: where a request waits until its route is ESTABLISHED, sets
// of an acknowledged value, the circuit of a route without a server, time-outs, and the
// matching of responses.

#include "services/ApoBridgeService.h"

#include "services/ApoPathText.h"
#include "services/ApoRouteKey.h"

#include <QLocalSocket>
#include <QTimer>
#include <QUuid>

namespace kavo::services {

namespace {

// Floor for both kinds of time-out below: a caller that passes 0 or a negative number still gives
// the request 100 ms.
constexpr int kMinTimeoutMs = 100;
// Counted per route in routeFailures, and put back to zero only when a new request finds an
// ESTABLISHED connection, not when a mute runs out.
constexpr int kMuteAfterFailures = 3;
constexpr qint64 kMuteMs = 5000;
constexpr qint64 kSkipLogIntervalMs = 1000;

// Raises short values and leaves the rest: 50 becomes 100, 2000 stays 2000.
int effectiveTimeout(int timeoutMs) { return timeoutMs < kMinTimeoutMs ? kMinTimeoutMs : timeoutMs; }

// Linear search that returns a position, so the caller can take the record out with takeAt. The
// index holds only until the table changes, and -1 means the request is gone or was not there.
template <typename Table>
qsizetype findRequest(const Table& table, const QString& requestId) {
    for (qsizetype i = 0; i < table.size(); ++i)
        if (table.at(i).requestId == requestId) return i;
    return -1;
}

}  // namespace

// Wraps the value as params.value, where sendRequest reads it back for the record that later
// decides whether an equal set can be skipped.
void ApoBridgeService::set(const QString& deviceKey, const QString& endpointId, const QString& path,
                           const QJsonValue& value, int timeoutMs) {
    sendRequest(deviceKey, endpointId, QStringLiteral("set"), path, QJsonObject{{QStringLiteral("value"), value}},
                timeoutMs);
}

// Empty params mean that no "params" key goes out and that the record's value is undefined. A get
// takes no part in the skipping of equal values.
void ApoBridgeService::get(const QString& deviceKey, const QString& endpointId, const QString& path, int timeoutMs) {
    sendRequest(deviceKey, endpointId, QStringLiteral("get"), path, QJsonObject{}, timeoutMs);
}

// Builds the wire message and a matching record, then takes one of three ways: onto an ESTABLISHED
// connection, into the unrouted queue, or an immediate end. The answer comes by signal,
// responseReceived or requestFailed. A skipped set ends without either of them.
void ApoBridgeService::sendRequest(const QString& deviceKeyIn, const QString& endpointIdIn, const QString& op,
                                   const QString& path, const QJsonObject& params, int timeoutMs) {
    // Created before the checks, so that a refusal also carries an id.
    const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!enabled) {
        emit requestFailed(deviceKeyIn, normalizeEndpointId(endpointIdIn), requestId, op, path,
                           QStringLiteral("ERR_BRIDGE_DISABLED"), QStringLiteral("APO bridge is disabled."), false);
        return;
    }
    const qint64 at = now();
    // Stored before the endpoint check, so a request refused there still counts in the age that
    // poolTick logs.
    lastRequestMs = at;
    const QString deviceKey = normalizeDeviceKey(deviceKeyIn);
    const QString endpointId = normalizeEndpointId(endpointIdIn);
    if (endpointId.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[APO-REQ] reject requestId=%1 deviceKey=%2 op=%3 path=%4 "
                                               "code=ERR_BAD_REQUEST reason=missing-endpointId")
                                    .arg(requestId, deviceKey, op, path);
        emit requestFailed(deviceKey, QString(), requestId, op, path, QStringLiteral("ERR_BAD_REQUEST"),
                           QStringLiteral("endpointId is required for APO requests."), false);
        return;
    }

    // No connection is passed because the session may change while the message waits; flushOutbox
    // adds the sessionId when it writes.
    QJsonObject message = makeEnvelope(nullptr, QStringLiteral("request"));
    message.insert(QStringLiteral("requestId"), requestId);
    message.insert(QStringLiteral("deviceKey"), deviceKey);
    message.insert(QStringLiteral("endpointId"), endpointId);
    message.insert(QStringLiteral("op"), op);
    message.insert(QStringLiteral("path"), path);
    if (!params.isEmpty()) message.insert(QStringLiteral("params"), params);
    // The true flag holds the item back until the connection is ESTABLISHED, and the requestId
    // lets flushOutbox find the record after the write.
    const OutboxItem item{message, true, QStringLiteral("request"), requestId};

    // The outbox item is what goes over the wire; the record is what the answer signals need. The
    // two travel separately and are tied only by requestId.
    PendingRequest record;
    record.deviceKey = deviceKey;
    record.endpointId = endpointId;
    record.requestId = requestId;
    record.op = op;
    record.path = path;
    record.module = apoModuleName(path);
    record.param = apoParamName(path);
    record.value = params.value(QStringLiteral("value"));
    record.timeoutMs = timeoutMs;

    // handleIncomingLine builds the same "deviceKey::endpointId|" text to forget acknowledged
    // values. Change both together, or values of an old session would go on suppressing sets.
    const QString routeKey = deviceKey + QStringLiteral("::") + endpointId;
    BridgeConnection* c = findEstablishedConnection(deviceKey, endpointId);
    const int timeout = effectiveTimeout(timeoutMs);

    if (c) {
        // A route with a working connection closes its circuit, so the next outage starts again
        // from zero failures.
        routeFailures.remove(routeKey);
        routeMuteUntil.remove(routeKey);
        if (op == u"set") {
            const QString dedupKey = routeKey + u'|' + path;
            const auto last = lastSetValues.constFind(dedupKey);
            // With 0.5 acknowledged, another 0.5 is skipped. After 0.7 is sent the entry is gone,
            // so a 0.5 that follows at once goes out even though 0.7 is still unanswered.
            if (last != lastSetValues.cend() && *last == record.value) {
                ++skippedSetCount;
                // Only the log line is limited to one per second; the counter includes the skips
                // that were not logged.
                if (at - lastDedupLogMs >= kSkipLogIntervalMs) {
                    lastDedupLogMs = at;
                    qInfo().noquote() << QStringLiteral("[APO-REQ] dedup skip (value unchanged) path=%1 skippedTotal=%2")
                                             .arg(path)
                                             .arg(skippedSetCount);
                }
                return;
            }
            // Only the effect's answer makes a value the acknowledged one; while this set is on
            // its way the effect's value is not known, so nothing equal to it may be skipped.
            lastSetValues.remove(dedupKey);
            // Set only here. A get, or a set that had to wait for a route, keeps an empty key and
            // so leaves lastSetValues alone when it is answered.
            record.dedupKey = dedupKey;
        }
        // The record stays in waitingRequests until flushOutbox has written the item;
        // markRequestSent then moves it on.
        c->waitingRequests.append(record);
        c->outbox.append(item);
    } else {
        const auto muted = routeMuteUntil.constFind(routeKey);
        // The comparison alone ends the mute: opened at 10000 it lasts until 15000, so 14999 is
        // refused and 15000 is accepted. The failure count is still 3 then, and one more time-out
        // opens the circuit again at once.
        if (muted != routeMuteUntil.cend() && *muted > at) {
            ++droppedSinceOpen;
            if (at - lastMuteLogMs >= kSkipLogIntervalMs) {
                lastMuteLogMs = at;
                qInfo().noquote()
                    << QStringLiteral("[APO-REQ] route muted (circuit open) routeKey=%1 droppedSinceOpen=%2 muteRemainMs=%3")
                           .arg(routeKey)
                           .arg(droppedSinceOpen)
                           .arg(*muted - at);
            }
            // Answered at once, so the page that asked does not wait for an answer that never comes.
            emitFailure(record, QStringLiteral("ERR_NOT_READY"),
                        QStringLiteral("APO route is muted after repeated connection failures."), false);
            return;
        }
        // The table finds a request by id and the queue keeps the order of sending. An entry has
        // to leave both.
        unroutedRequests.insert(requestId, record);
        unroutedQueue.append(item);
        // This timer is not cancelled when the request gets a route; unroutedTimedOut then finds
        // no record and does nothing. The wait is not deducted later: with 2000 ms, a request
        // routed after 1500 ms still has the full 2000 ms from its write.
        QTimer::singleShot(timeout, this, [this, requestId, routeKey] { unroutedTimedOut(requestId, routeKey); });
    }

    qInfo().noquote() << QStringLiteral("[APO-REQ] requestId=%1 deviceKey=%2 endpointId=%3 op=%4 path=%5 timeoutMs=%6 routed=%7")
                             .arg(requestId, deviceKey, endpointId, op, path)
                             .arg(timeout)
                             .arg(c ? describeConnection(c) : QStringLiteral("pending-route"));
    qInfo().noquote() << QStringLiteral("[APO-PARAM] stage=bridge.send status=enqueued target=apo deviceKey=%1 "
                                        "endpointId=%2 requestId=%3 module=%4 param=%5 path=%6 value=%7 timeoutMs=%8")
                             .arg(deviceKey, endpointId, requestId, record.module, record.param, path,
                                  jsonValueLogText(record.value))
                             .arg(timeout);
    // Comes after queueing, so a connection opened for this request finds it waiting. c stays
    // valid, because the pool holds records by unique_ptr and growing it does not move them.
    ensureConnectionPool();
    if (c) flushOutbox(c);
}

// Counts a failure only if the request is still without a route. Requests that wait side by side
// count one by one, so three of them expiring together are enough to mute the route for 5000 ms.
void ApoBridgeService::unroutedTimedOut(const QString& requestId, const QString& routeKey) {
    if (!unroutedRequests.contains(requestId)) return;
    const int failures = routeFailures.value(routeKey, 0) + 1;
    routeFailures.insert(routeKey, failures);
    if (failures >= kMuteAfterFailures) {
        // Done before the failure is emitted, so a slot that retries directly from requestFailed
        // already meets the mute. Further requests that expire during the mute push its end back.
        routeMuteUntil.insert(routeKey, now() + kMuteMs);
        droppedSinceOpen = 0;
    }
    failUnroutedRequest(requestId, QStringLiteral("ERR_NOT_READY"),
                        QStringLiteral("No APO bridge instance is connected for this endpoint."), true);
}

// Ends a request that got no connection. It is removed from table and queue before the signal, so
// a slot that calls back into the service finds both consistent.
void ApoBridgeService::failUnroutedRequest(const QString& requestId, const QString& code, const QString& message,
                                           bool isTimeout) {
    const auto it = unroutedRequests.find(requestId);
    if (it == unroutedRequests.end()) return;
    // A copy, because the erase below invalidates the iterator while the signal still needs the
    // fields.
    const PendingRequest record = *it;
    unroutedRequests.erase(it);
    for (qsizetype i = 0; i < unroutedQueue.size(); ++i) {
        if (unroutedQueue.at(i).requestId == requestId) {
            unroutedQueue.removeAt(i);
            break;
        }
    }
    emitFailure(record, code, message, isTimeout);
}

// Moves each waiting request whose route is now ESTABLISHED to that connection and leaves the
// others in place, so the order within a route is kept. With A1, B, A2 queued and only A
// connected, A1 and A2 move and B stays.
void ApoBridgeService::flushUnroutedRequests() {
    qsizetype index = 0;
    while (index < unroutedQueue.size()) {
        const QString requestId = unroutedQueue.at(index).requestId;
        const auto it = unroutedRequests.find(requestId);
        if (it == unroutedRequests.end()) {
            // An item without a record has nobody left to answer, so it is dropped and not sent.
            unroutedQueue.removeAt(index);
            continue;
        }
        BridgeConnection* c = findEstablishedConnection(it->deviceKey, it->endpointId);
        if (!c) {
            ++index;
            continue;
        }
        c->waitingRequests.append(*it);
        unroutedRequests.erase(it);
        // takeAt brings the next item to the same index, which is why index is not advanced on
        // this path.
        c->outbox.append(unroutedQueue.takeAt(index));
        qInfo().noquote() << QStringLiteral("[APO-REQ] routed delayed requestId=%1 %2")
                                 .arg(requestId, describeConnection(c));
        flushOutbox(c);
    }
}

// Called by flushOutbox after a successful write. Moving the record to pendingRequests makes it
// visible to handleResponse, and the time-out runs from here and not from the time of queueing.
void ApoBridgeService::markRequestSent(BridgeConnection* c, const QString& requestId) {
    if (!c) return;
    const qsizetype index = findRequest(c->waitingRequests, requestId);
    if (index < 0) return;
    PendingRequest record = c->waitingRequests.takeAt(index);
    record.sentAtMs = now();
    c->pendingRequests.append(record);
    // Looks the record up again by id, since the timer has to be stored in the table's element and
    // not in the local copy.
    startRequestTimer(c, requestId);
    qInfo().noquote() << QStringLiteral("[APO-P0] request sent requestId=%1 pending=%2 waiting=%3 %4")
                             .arg(requestId)
                             .arg(c->pendingRequests.size())
                             .arg(c->waitingRequests.size())
                             .arg(describeConnection(c));
}

// The timer belongs to the service and captures the id, not the record, because positions in the
// table shift as other requests end.
void ApoBridgeService::startRequestTimer(BridgeConnection* c, const QString& requestId) {
    const qsizetype index = findRequest(c->pendingRequests, requestId);
    if (index < 0) return;
    PendingRequest& record = c->pendingRequests[index];
    if (record.timer) return;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, c, requestId] { requestTimedOut(c, requestId); });
    timer->start(effectiveTimeout(record.timeoutMs));
    record.timer = timer;
}

// The record leaves the table first, so an answer that arrives late is logged as an unknown
// requestId and cannot end the request twice. The connection stays open.
void ApoBridgeService::requestTimedOut(BridgeConnection* c, const QString& requestId) {
    const qsizetype index = findRequest(c->pendingRequests, requestId);
    if (index < 0) return;
    const PendingRequest record = c->pendingRequests.takeAt(index);
    // deleteLater, because this code runs inside the timer's own timeout signal.
    if (record.timer) record.timer->deleteLater();
    qWarning().noquote() << QStringLiteral("[APO-RSP] timeout requestId=%1 deviceKey=%2 endpointId=%3 op=%4 path=%5 %6")
                                .arg(requestId, record.deviceKey, record.endpointId, record.op, record.path,
                                     describeConnection(c));
    emitFailure(record, QStringLiteral("ERR_TIMEOUT"), QStringLiteral("APO request timed out."), true);
}

// Used when a connection is lost: ends what was sent and what was still queued, each with the same
// code.
void ApoBridgeService::failConnectionRequests(BridgeConnection* c, const QString& code, const QString& message,
                                              bool isTimeout) {
    if (!c || (c->pendingRequests.isEmpty() && c->waitingRequests.isEmpty())) return;
    // Works on a copy, so that slots which send new requests from the signal do not change the
    // list being walked.
    RequestTable records = c->pendingRequests + c->waitingRequests;
    c->pendingRequests.clear();
    c->waitingRequests.clear();
    // The queued messages belong to the records just removed; written in a later session, their
    // answers would match nothing.
    c->outbox.clear();
    for (const PendingRequest& record : records) {
        if (record.timer) record.timer->deleteLater();
        emitFailure(record, code, message, isTimeout);
    }
}

// Looks through all connections, as the key names a route and not a connection. A caller that asks
// about other sets must first take its own record out of the table.
bool ApoBridgeService::setInFlight(const QString& dedupKey) const {
    for (const auto& c : connections) {
        for (const RequestTable* table : {&c->waitingRequests, &c->pendingRequests})
            for (const PendingRequest& record : *table)
                if (record.dedupKey == dedupKey) return true;
    }
    return false;
}

// Common end of requests that already have a record; the early refusals in sendRequest emit the
// signal themselves.
void ApoBridgeService::emitFailure(const PendingRequest& record, const QString& code, const QString& message,
                                   bool isTimeout) {
    // A set that failed or went unanswered leaves the effect's value unknown.
    if (!record.dedupKey.isEmpty()) lastSetValues.remove(record.dedupKey);
    emit requestFailed(record.deviceKey, record.endpointId, record.requestId, record.op, record.path, code, message,
                       isTimeout);
}

// Matches by requestId among the requests written on this same connection. An answer to a request
// that timed out, or one that arrives on another connection, is logged and dropped.
void ApoBridgeService::handleResponse(BridgeConnection* c, const QJsonObject& message) {
    const QString requestId = message.value(QStringLiteral("requestId")).toString().trimmed();
    if (requestId.isEmpty()) {
        qWarning().noquote() << "[APO-RSP] response missing requestId";
        return;
    }
    const qsizetype index = findRequest(c->pendingRequests, requestId);
    if (index < 0) {
        qWarning().noquote() << QStringLiteral("[APO-RSP] unknown requestId=%1 %2").arg(requestId, describeConnection(c));
        return;
    }
    // Taken out before setInFlight is asked, which would otherwise find this very set and keep its
    // value from being stored.
    const PendingRequest record = c->pendingRequests.takeAt(index);
    if (record.timer) record.timer->deleteLater();
    const QJsonObject error = message.value(QStringLiteral("error")).toObject();
    // Only a non-empty error object counts as a failure; a missing error, null or plain text turns
    // into an empty object and is handled as success.
    if (error.isEmpty()) {
        QJsonObject result = message.value(QStringLiteral("result")).toObject();
        if (result.isEmpty()) {
            const QJsonValue value = message.value(QStringLiteral("value"));
            // A bare value is wrapped: {"requestId":"r1","value":0.5} becomes a result with value
            // 0.5, and the id and path are added below. An explicit null is kept, as only a
            // missing value is undefined.
            if (!value.isUndefined()) result.insert(QStringLiteral("value"), value);
        }
        // A requestId or path that the server put in its result is kept; these lines only fill
        // gaps.
        if (!result.contains(QStringLiteral("requestId"))) result.insert(QStringLiteral("requestId"), requestId);
        if (!result.contains(QStringLiteral("path"))) result.insert(QStringLiteral("path"), record.path);
        // A later set of the same path still on its way decides the value; until it is
        // answered nothing counts as acknowledged.
        if (!record.dedupKey.isEmpty() && !setInFlight(record.dedupKey))
            lastSetValues.insert(record.dedupKey, record.value);
        qInfo().noquote() << QStringLiteral("[APO-RSP] ok requestId=%1 deviceKey=%2 endpointId=%3 op=%4 path=%5 %6")
                                 .arg(requestId, record.deviceKey, record.endpointId, record.op, record.path,
                                      describeConnection(c));
        emit responseReceived(record.deviceKey, record.endpointId, requestId, record.op, record.path, result);
        return;
    }
    // Trimmed, so a code or text of blanks alone falls back to the default below.
    const QString code = error.value(QStringLiteral("code")).toString().trimmed();
    const QString text = error.value(QStringLiteral("message")).toString().trimmed();
    qWarning().noquote() << QStringLiteral("[APO-RSP] error requestId=%1 code=%2 message=%3 %4")
                                .arg(requestId, error.value(QStringLiteral("code")).toString(),
                                     error.value(QStringLiteral("message")).toString(), describeConnection(c));
    // Every server error, "ERR_ROUTE_MISMATCH" included, ends only this request; the session stays.
    emitFailure(record, code.isEmpty() ? QStringLiteral("ERR_APPLY_FAILED") : code,
                text.isEmpty() ? QStringLiteral("APO response error.") : text, false);
}

}  // namespace kavo::services
