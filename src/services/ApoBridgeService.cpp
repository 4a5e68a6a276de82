/*
 * Keeps a pool of local-socket connections to the effect's control pipe and takes each through a
 * handshake, from negotiate over activate to ESTABLISHED. Outgoing messages wait in a connection's
 * outbox until flushOutbox writes them as JSON lines, and requests are held there until the
 * handshake is done. Incoming bytes are cut into lines by onReadyRead and dispatched by
 * handleIncomingLine, which also learns from them which device and endpoint a connection serves.
 * Timers send pings and refill the pool through ensureConnectionPool. The connections, the
 * unrouted queue and the acknowledged set values are shared with the request methods.
 */
#include "services/ApoBridgeService.h"

#include "services/ApoRouteKey.h"
#include "services/platform/ControlPipeClient.h"

#include <QDateTime>
#include "common/JsonDepthQt.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QSignalBlocker>
#include <QTimer>

namespace kavo::services {

namespace {

constexpr int kKeepAliveIntervalMs = 5000;
// Shorter than kConnectRetryMs, so a tick 1000 ms after a failed attempt is too early. It arms the
// timer again, and the tick at 2000 ms connects, unless the pool timer got there first.
constexpr int kReconnectDelayMs = 1000;
constexpr int kPoolIntervalMs = 3000;
constexpr qint64 kConnectRetryMs = 1500;
// Three ping intervals. A silence of exactly 15000 ms still gets a ping; the first tick beyond
// that closes the connection.
constexpr qint64 kKeepAliveTimeoutMs = 15000;
constexpr qint64 kServerNotFoundWarnMs = 30000;
constexpr int kMaxConnections = 8;
// The effect's server drops longer lines; one from the server means the stream is not ours.
constexpr qsizetype kMaxLineBytes = 64 * 1024;

// Ignores case and surrounding blanks, so " TRUE " is on. Other text, such as "0", "off" or
// nothing, is off.
bool switchIsOn(const QString& value) {
    const QString v = value.trimmed().toLower();
    return v == u"1" || v == u"true" || v == u"yes" || v == u"on";
}

QString orDash(const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; }

QString makeNonce() { return QStringLiteral("n-") + QString::number(QRandomGenerator::global()->generate64()); }

// Per error key, when its last warning was written; shared by every connection.
QHash<QString, qint64>& socketErrorWarnTimes() {
    // Built on the first call and kept for the life of the process, so a service created anew
    // still respects the quiet time. There is no lock, so it relies on its callers running in one
    // thread.
    static QHash<QString, qint64> table;
    return table;
}

}  // namespace

// On unless switched off. The constructor reads this once into enabled, so a later change of the
// variable has no effect on a running service.
bool isBridgeEnabled() { return !switchIsOn(qEnvironmentVariable("KAVO_DISABLE_APO_BRIDGE")); }

// The disable switch wins over the enable switch. An unset or blank enable variable means on,
// while "0" or unknown text means off. ensureConnectionPool asks again on each call.
bool isMultiBridgeEnabled() {
    if (switchIsOn(qEnvironmentVariable("KAVO_DISABLE_APO_MULTI_BRIDGE"))) return false;
    const QString enable = qEnvironmentVariable("KAVO_ENABLE_APO_MULTI_BRIDGE").trimmed();
    return enable.isEmpty() || switchIsOn(enable);
}

// The numbers must follow the values of HandshakeState, because transitionHandshakeState passes
// the enum cast to int. A state added in the middle of the enum shifts the names here.
QString ApoBridgeService::handshakeStateName(int state) {
    switch (state) {
    case 0: return QStringLiteral("DISCONNECTED");
    case 1: return QStringLiteral("CONNECTED");
    case 2: return QStringLiteral("NEGOTIATE_SENT");
    case 3: return QStringLiteral("NEGOTIATED");
    case 4: return QStringLiteral("ACTIVATE_SENT");
    case 5: return QStringLiteral("ESTABLISHED");
    default: return QStringLiteral("UNKNOWN");
    }
}

// An empty Environment selects the system clock and the standard pipe path.
ApoBridgeService::ApoBridgeService(QObject* parent) : ApoBridgeService(Environment{}, parent) {}

// pipePath_ reads environment_ and not the parameter, which has been moved from by then. Members
// are initialised in the order of their declaration, so environment_ has to be declared before
// pipePath_.
ApoBridgeService::ApoBridgeService(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      pipePath_(environment_.pipePath.isEmpty() ? pipe::controlPipePath() : environment_.pipePath),
      keepAliveTimer(new QTimer(this)),
      reconnectTimer(new QTimer(this)),
      poolTimer(new QTimer(this)),
      enabled(isBridgeEnabled()) {
    // A disabled service starts no timer and opens no connection. Requests are then answered with
    // ERR_BRIDGE_DISABLED and expected routes are ignored.
    if (!enabled) {
        qWarning().noquote() << "[APO-BRIDGE] disabled by KAVO_DISABLE_APO_BRIDGE";
        return;
    }
    keepAliveTimer->setInterval(kKeepAliveIntervalMs);
    connect(keepAliveTimer, &QTimer::timeout, this, &ApoBridgeService::keepAliveTick);
    keepAliveTimer->start();
    // Single shot: ensureConnectionPool arms it again for as long as connections are missing, so
    // it goes quiet once the pool is complete.
    reconnectTimer->setSingleShot(true);
    reconnectTimer->setInterval(kReconnectDelayMs);
    connect(reconnectTimer, &QTimer::timeout, this, &ApoBridgeService::reconnectTick);
    poolTimer->setInterval(kPoolIntervalMs);
    connect(poolTimer, &QTimer::timeout, this, &ApoBridgeService::poolTick);
    poolTimer->start();
    qInfo().noquote() << QStringLiteral("[APO-HS] service initialized mode=%1, proactive connect start")
                             .arg(isMultiBridgeEnabled() ? u"multi" : u"single");
    // The first connection attempt waits for the event loop, which gives the owner time to connect
    // to the signals.
    QTimer::singleShot(0, this, &ApoBridgeService::ensureConnectionPool);
}

ApoBridgeService::~ApoBridgeService() {
    // The socket handlers refer to the records, which go before the sockets (children) would.
    for (auto& c : connections) {
        // Deleting an open socket can emit disconnected. Cutting the handlers first keeps
        // onDisconnected from emitting signals and starting timers in a service that is being
        // destroyed.
        c->socket->disconnect(this);
        delete c->socket;
    }
}

// Time comparisons in this class go through here, so an injected clock controls them. The QTimers
// still run on real time.
qint64 ApoBridgeService::now() const {
    return environment_.clock ? environment_.clock() : QDateTime::currentMSecsSinceEpoch();
}

bool ApoBridgeService::isPipeAvailable() const { return pipe::isControlPipeAvailable(pipePath_); }

void ApoBridgeService::startReconnectTimer() {
    // Starting a running QTimer restarts it, so without this check frequent callers could push the
    // tick back again and again.
    if (!reconnectTimer->isActive()) reconnectTimer->start();
}

// Starts one attempt; the outcome arrives through the socket's signals. Repeated attempts from the
// same socket state are logged once.
void ApoBridgeService::connectSocket(BridgeConnection* c) {
    const int socketState = static_cast<int>(c->socket->state());
    if (socketState != c->lastLoggedSocketState) {
        qInfo().noquote() << QStringLiteral("[APO-BRIDGE] connecting pipe=%1 %2")
                                 .arg(QLatin1String(pipe::kControlPipeName), describeConnection(c));
        c->lastLoggedSocketState = socketState;
    }
    // Stored before the call, since connectToServer may emit its signals before it returns.
    c->lastConnectAttemptMs = now();
    c->socket->connectToServer(pipePath_, QIODevice::ReadWrite);
}

// Retries idle connections, adds at most one new one, and arms the reconnect timer while fewer
// than the target are ESTABLISHED. Timers, new requests, a finished handshake and changed routes
// call it, so it has to be cheap to repeat.
void ApoBridgeService::ensureConnectionPool() {
    const qint64 at = now();
    for (auto& owned : connections) {
        BridgeConnection* c = owned.get();
        if (c->socket->state() != QLocalSocket::UnconnectedState || c->state == HandshakeState::ESTABLISHED) continue;
        // Zero means not tried yet and connects at once. Otherwise 1500 ms must pass between
        // attempts, however often this is called.
        if (c->lastConnectAttemptMs != 0 && at - c->lastConnectAttemptMs < kConnectRetryMs) continue;
        if (isPipeAvailable()) {
            connectSocket(c);
        } else {
            // A missing pipe counts as an attempt, so the check for it is spaced out in the same
            // way.
            c->lastConnectAttemptMs = at;
            startReconnectTimer();
        }
    }
    // One connection per expected route, within limits: no routes give 1, 3 give 3 and 12 give 8.
    // In single mode the target is 1 whatever is expected.
    const int target = isMultiBridgeEnabled() ? std::clamp(int(expectedRoutes.size()), 1, kMaxConnections) : 1;
    // One new connection per call. The next follows when this one reaches ESTABLISHED or a timer
    // ticks. A lowered target closes nothing here.
    if (int(connections.size()) < target && isPipeAvailable()) createConnection();
    if (establishedConnectionCount() < target) startReconnectTimer();
}

// The handlers capture the raw record pointer. It stays good while the pool grows, as the vector
// moves the unique_ptrs and not the records.
void ApoBridgeService::createConnection() {
    auto owned = std::make_unique<BridgeConnection>();
    BridgeConnection* c = owned.get();
    c->socket = new QLocalSocket(this);
    // Added before the socket starts, so handlers that run during the attempt already find the
    // connection in the pool.
    connections.push_back(std::move(owned));
    connect(c->socket, &QLocalSocket::connected, this, [this, c] { onConnected(c); });
    connect(c->socket, &QLocalSocket::disconnected, this, [this, c] { onDisconnected(c); });
    connect(c->socket, &QLocalSocket::errorOccurred, this,
            [this, c](QLocalSocket::LocalSocketError error) { onSocketError(c, int(error)); });
    connect(c->socket, &QLocalSocket::readyRead, this, [this, c] { onReadyRead(c); });
    // Needed for the branch where the pipe has vanished since the caller checked; connectSocket
    // sets the time itself.
    c->lastConnectAttemptMs = now();
    if (isPipeAvailable()) connectSocket(c);
    else startReconnectTimer();
}

// Includes sockets that are still connecting. It feeds the log lines only; the pool's size is
// decided from connections.size() and establishedConnectionCount.
int ApoBridgeService::liveConnectionCount() const {
    int count = 0;
    for (const auto& c : connections) {
        const auto s = c->socket->state();
        count += (s == QLocalSocket::ConnectingState || s == QLocalSocket::ConnectedState) ? 1 : 0;
    }
    return count;
}

int ApoBridgeService::establishedConnectionCount() const {
    int count = 0;
    for (const auto& c : connections) count += c->state == HandshakeState::ESTABLISHED ? 1 : 0;
    return count;
}

void ApoBridgeService::onConnected(BridgeConnection* c) {
    // The pipe's socket lives in the user's private runtime folder, but only a server of our
    // own user may see the agent's requests or feed it events.
    if (!pipe::serverIsSameUser(c->socket->socketDescriptor())) {
        // This fixed key makes the warning appear once and not at each retry, until a good
        // connection or a different error replaces it.
        const QString key = QStringLiteral("peer|foreign-user");
        if (key != c->lastSocketErrorKey) {
            qWarning().noquote() << QStringLiteral("[APO-BRIDGE] refused server of another user %1")
                                        .arg(describeConnection(c));
            c->lastSocketErrorKey = key;
        }
        {
            // Without the blocker, abort would run onDisconnected, which clears the error key and
            // would bring the warning back on each retry. The buffer and the reconnect timer
            // therefore have to be handled here.
            const QSignalBlocker quiet(c->socket);
            c->socket->abort();
        }
        c->readBuffer.clear();
        startReconnectTimer();
        // Returns before the negotiate is queued, so nothing has been written to this server.
        return;
    }
    transitionHandshakeState(c, HandshakeState::CONNECTED, QStringLiteral("pipe connected"));
    qInfo().noquote() << QStringLiteral("[APO-BRIDGE] connected %1").arg(describeConnection(c));
    c->lastSocketErrorKey.clear();
    // The transition above emits a signal, and a slot may have closed the socket meanwhile.
    if (c->socket->state() == QLocalSocket::ConnectedState) {
        // Must precede sendNegotiate, whose envelope would otherwise carry the id of the previous
        // session.
        c->sessionId.clear();
        // Gives the new connection a full keep-alive period before silence counts against it.
        c->lastPongMs = now();
        sendNegotiate(c);
    }
    // sendNegotiate only queues the message; this call writes it.
    flushOutbox(c);
}

void ApoBridgeService::onDisconnected(BridgeConnection* c) {
    qWarning().noquote() << QStringLiteral("[APO-BRIDGE] disconnected %1").arg(describeConnection(c));
    // Comes before the fields are cleared, so the signal still names the route that went down. It
    // also comes before the requests are failed, so a slot that retries no longer finds this
    // connection ESTABLISHED.
    transitionHandshakeState(c, HandshakeState::DISCONNECTED, QStringLiteral("pipe disconnected"));
    c->sessionId.clear();
    // The next server behind the pipe may serve another endpoint, so the route has to be learned
    // again from its messages.
    c->instanceId.clear();
    c->deviceKey.clear();
    c->endpointId.clear();
    c->lastPongMs = 0;
    c->lastSocketErrorKey.clear();
    // A partial line of the session that ended must not run into the next server's first line.
    c->readBuffer.clear();
    failConnectionRequests(c, QStringLiteral("ERR_NOT_READY"), QStringLiteral("APO bridge disconnected."), false);
    startReconnectTimer();
}

// Two filters keep retries from flooding the log. The same error on the same connection is written
// once, and a missing server is warned about once per 30 seconds across all connections.
void ApoBridgeService::onSocketError(BridgeConnection* c, int error) {
    const QString text = c->socket->errorString();
    const int socketState = static_cast<int>(c->socket->state());
    const QString key = QStringLiteral("%1|%2|%3").arg(error).arg(socketState).arg(text);
    if (key != c->lastSocketErrorKey) {
        const QString line = QStringLiteral("[APO-BRIDGE] socket error code=%1 state=%2 message=%3 %4")
                                 .arg(error)
                                 .arg(socketState)
                                 .arg(text, describeConnection(c));
        bool quiet = false;
        if (error == QLocalSocket::ServerNotFoundError || text.contains(u"Invalid name", Qt::CaseInsensitive)) {
            auto& table = socketErrorWarnTimes();
            const qint64 at = now();
            const qint64 last = table.value(key, 0);
            // Zero means not warned yet. After a warning at 10000, the same key at 20000 goes to
            // the debug log and at 40000 it is a warning again.
            if (last != 0 && at - last < kServerNotFoundWarnMs) quiet = true;
            else table.insert(key, at);
        }
        if (quiet) qDebug().noquote() << line;
        else qWarning().noquote() << line;
        c->lastSocketErrorKey = key;
    }
    // An ESTABLISHED connection that breaks gets its reconnect from onDisconnected.
    if (c->state != HandshakeState::ESTABLISHED) startReconnectTimer();
}

// A read may end in the middle of a line, so bytes collect in readBuffer and only complete lines
// are handed on. From "a\nb" it handles "a" and keeps "b" for the next read.
void ApoBridgeService::onReadyRead(BridgeConnection* c) {
    c->readBuffer.append(c->socket->readAll());
    for (;;) {
        const qsizetype newline = c->readBuffer.indexOf('\n');
        // Without a newline the whole buffer counts as the line, so an endless line is stopped at
        // the limit too. 65536 bytes pass, 65537 reset the connection.
        const qsizetype lineLength = newline < 0 ? c->readBuffer.size() : newline;
        if (lineLength > kMaxLineBytes) {
            // A server never writes such a line; whatever sends it is reset rather than buffered.
            qWarning().noquote() << QStringLiteral("[APO-BRIDGE] line over %1 bytes dropped, connection reset %2")
                                        .arg(kMaxLineBytes)
                                        .arg(describeConnection(c));
            c->readBuffer.clear();
            // Leads to onDisconnected, which fails the open requests and starts the reconnect
            // timer.
            c->socket->abort();
            return;
        }
        if (newline < 0) return;
        const QByteArray line = c->readBuffer.left(newline).trimmed();
        // The line is copied and removed before it is handled, because a handler that closes the
        // connection empties the buffer.
        c->readBuffer.remove(0, newline + 1);
        if (!line.isEmpty()) handleIncomingLine(c, line);
        // A handler may have closed the connection (and emptied the buffer) meanwhile.
        if (c->socket->state() != QLocalSocket::ConnectedState) return;
    }
}

// Pings each ESTABLISHED connection, or closes it when the last sign of life is too old.
void ApoBridgeService::keepAliveTick() {
    const qint64 at = now();
    for (auto& owned : connections) {
        BridgeConnection* c = owned.get();
        if (c->state != HandshakeState::ESTABLISHED) continue;
        if (c->lastPongMs <= 0 || at - c->lastPongMs <= kKeepAliveTimeoutMs) {
            sendPing(c);
            // Also retries messages that an earlier failed write left in the outbox.
            flushOutbox(c);
        } else {
            qWarning().noquote() << QStringLiteral("[APO-BRIDGE] keepalive timeout elapsedMs=%1 %2")
                                        .arg(at - c->lastPongMs)
                                        .arg(describeConnection(c));
            // Cleaning up and reconnecting are left to onDisconnected.
            c->socket->disconnectFromServer();
        }
    }
}

// Logs only when the number of live sockets has changed, then lets ensureConnectionPool decide
// whether another tick is needed.
void ApoBridgeService::reconnectTick() {
    const int live = liveConnectionCount();
    if (live != lastReconnectLiveCount) {
        qInfo().noquote() << QStringLiteral("[APO-HS] reconnect tick live=%1 established=%2 expectedRoutes=%3")
                                 .arg(live)
                                 .arg(establishedConnectionCount())
                                 .arg(expectedRoutes.size());
        lastReconnectLiveCount = live;
    }
    ensureConnectionPool();
}

// Runs every 3 seconds even when the reconnect timer is idle, so a lost connection is noticed
// without a request or an event.
void ApoBridgeService::poolTick() {
    const int live = liveConnectionCount();
    const int established = establishedConnectionCount();
    if (live != lastPoolLiveCount || established != lastPoolEstablishedCount) {
        const QString ago = lastRequestMs == 0 ? QStringLiteral("N/A") : QString::number(now() - lastRequestMs);
        qInfo().noquote()
            << QStringLiteral("[APO-HS] pool live=%1 established=%2 expectedRoutes=%3 unrouted=%4 lastReqAgoMs=%5")
                   .arg(live)
                   .arg(established)
                   .arg(expectedRoutes.size())
                   .arg(unroutedQueue.size())
                   .arg(ago);
        lastPoolLiveCount = live;
        lastPoolEstablishedCount = established;
    }
    ensureConnectionPool();
}

// Common head of outgoing messages. c may be null for a request that has no connection yet. The
// timestamp is provisional, as flushOutbox replaces it when it writes.
QJsonObject ApoBridgeService::makeEnvelope(const BridgeConnection* c, const QString& type) const {
    QJsonObject message{{QStringLiteral("schemaVersion"), 2},
                        {QStringLiteral("type"), type},
                        {QStringLiteral("timestamp"), now()},
                        {QStringLiteral("pluginId"), QStringLiteral("host")}};
    if (c && !c->sessionId.isEmpty()) message.insert(QStringLiteral("sessionId"), c->sessionId);
    return message;
}

// Opens the handshake. The state says SENT as soon as the message is queued, so the caller has to
// flush.
void ApoBridgeService::sendNegotiate(BridgeConnection* c) {
    QJsonObject message = makeEnvelope(c, QStringLiteral("negotiate"));
    message.insert(QStringLiteral("params"),
                   QJsonObject{{QStringLiteral("clientId"), QStringLiteral("KavoStudio")},
                               {QStringLiteral("capabilities"),
                                QJsonArray{QStringLiteral("request"), QStringLiteral("event"),
                                           QStringLiteral("heartbeat"), QStringLiteral("runtimeParams.v2")}},
                               {QStringLiteral("nonce"), makeNonce()}});
    qInfo().noquote() << QStringLiteral("[APO-HS] send negotiate %1").arg(describeConnection(c));
    transitionHandshakeState(c, HandshakeState::NEGOTIATE_SENT, QStringLiteral("negotiate enqueued"));
    // Goes to the front and is marked as not needing ESTABLISHED; otherwise the handshake would
    // wait for its own end.
    c->outbox.prepend({message, false, QStringLiteral("negotiate"), {}});
}

// Second step of the handshake. The envelope carries the session id, provided the caller stored
// the one from the negotiateAck first.
void ApoBridgeService::sendActivate(BridgeConnection* c) {
    const QJsonObject message = makeEnvelope(c, QStringLiteral("activate"));
    qInfo().noquote() << QStringLiteral("[APO-HS] send activate %1").arg(describeConnection(c));
    transitionHandshakeState(c, HandshakeState::ACTIVATE_SENT, QStringLiteral("activate enqueued"));
    c->outbox.prepend({message, false, QStringLiteral("activate"), {}});
}

void ApoBridgeService::sendPing(BridgeConnection* c) {
    QJsonObject message = makeEnvelope(c, QStringLiteral("ping"));
    message.insert(QStringLiteral("params"), QJsonObject{{QStringLiteral("nonce"), makeNonce()}});
    // Appended, so a ping waits behind requests already queued, whereas a pong goes ahead of them.
    c->outbox.append({message, false, QStringLiteral("ping"), {}});
}

// Returns the ping's params unchanged, with its nonce if it has one, and leaves the key out when
// there are none.
void ApoBridgeService::sendPong(BridgeConnection* c, const QJsonObject& ping) {
    QJsonObject message = makeEnvelope(c, QStringLiteral("pong"));
    const QJsonObject params = ping.value(QStringLiteral("params")).toObject();
    if (!params.isEmpty()) message.insert(QStringLiteral("params"), params);
    c->outbox.prepend({message, false, QStringLiteral("pong"), {}});
}

// The one place that writes to a socket. When ESTABLISHED it sends strictly from the front. Before
// that it picks the first item that may go early: with a request at index 0 and a free item at 1,
// it sends the item at 1 and leaves the request.
void ApoBridgeService::flushOutbox(BridgeConnection* c) {
    if (!c || c->socket->state() != QLocalSocket::ConnectedState) return;
    while (!c->outbox.isEmpty()) {
        qsizetype index = -1;
        if (c->state == HandshakeState::ESTABLISHED) {
            index = 0;
        } else {
            for (qsizetype i = 0; i < c->outbox.size(); ++i) {
                if (!c->outbox.at(i).requiresEstablished) {
                    index = i;
                    break;
                }
            }
        }
        if (index < 0) break;
        const OutboxItem item = c->outbox.takeAt(index);
        // The additions go into a copy, so an item put back after a failed write is unchanged and
        // gets fresh values next time.
        QJsonObject message = item.message;
        // Requests are built without a session id and get the current one here. A negotiate goes
        // without, since it starts the session.
        if (!c->sessionId.isEmpty() && !message.contains(QStringLiteral("sessionId")) &&
            item.type != QStringLiteral("negotiate"))
            message.insert(QStringLiteral("sessionId"), c->sessionId);
        message.insert(QStringLiteral("timestamp"), now());
        // The newline ends the message for the reader. Compact JSON contains no raw newline,
        // because those inside strings are escaped.
        const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
        if (c->socket->write(bytes) <= 0) {
            qWarning().noquote() << QStringLiteral("[APO-BRIDGE] write failed %1 error=%2")
                                        .arg(describeConnection(c), c->socket->errorString());
            // Back to its old index, so the order survives and a later flush tries it again.
            c->outbox.insert(index, item);
            break;
        }
        // Only after the write has succeeded, because this starts the request's time-out.
        if (item.requiresEstablished && !item.requestId.isEmpty()) markRequestSent(c, item.requestId);
    }
    c->socket->flush();
}

// Handles one complete line. The health handler sees it first and may consume it. A line that is
// not a JSON object is logged and dropped, and the connection stays open.
void ApoBridgeService::handleIncomingLine(BridgeConnection* c, const QByteArray& line) {
    if (handleRuntimeEventForHealth(c, line)) return;
    QJsonParseError error{};
    const QJsonDocument document = parseJsonBounded(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString reason = error.error != QJsonParseError::NoError ? error.errorString()
                                                                       : QStringLiteral("not an object");
        qWarning().noquote() << QStringLiteral("[APO-BRIDGE] invalid json line \"%1\"").arg(reason);
        return;
    }
    const QJsonObject message = document.object();
    // Lower-cased, so "negotiateAck" matches "negotiateack". Names in the set and in the
    // comparisons below must be written in lower case.
    const QString type = message.value(QStringLiteral("type")).toString().trimmed().toLower();
    static const QSet<QString> routed{QStringLiteral("negotiateack"), QStringLiteral("activateack"),
                                      QStringLiteral("ping"),         QStringLiteral("pong"),
                                      QStringLiteral("response"),     QStringLiteral("event")};
    // Must run before the dispatch: the activateAck branch needs the route to forget old values
    // and to find the connection for waiting requests.
    if (routed.contains(type)) updateRouteFromMessage(c, message);

    if (type == u"negotiateack") {
        const QString sessionId = message.value(QStringLiteral("sessionId")).toString().trimmed();
        // Stored before sendActivate, whose envelope uses it. An ack without an id keeps the
        // current one.
        if (!sessionId.isEmpty()) c->sessionId = sessionId;
        qInfo().noquote() << QStringLiteral("[APO-HS] recv negotiateAck %1").arg(describeConnection(c));
        transitionHandshakeState(c, HandshakeState::NEGOTIATED, QStringLiteral("negotiateAck received"));
        sendActivate(c);
        flushOutbox(c);
    } else if (type == u"activateack") {
        const QString sessionId = message.value(QStringLiteral("sessionId")).toString().trimmed();
        if (!sessionId.isEmpty()) c->sessionId = sessionId;
        // Has to precede flushUnroutedRequests, which hands requests only to ESTABLISHED
        // connections.
        transitionHandshakeState(c, HandshakeState::ESTABLISHED, QStringLiteral("activateAck received"));
        // A new session: the effect may hold other values than the ones acknowledged before.
        const QString prefix = c->deviceKey + QStringLiteral("::") + c->endpointId + u'|';
        for (auto it = lastSetValues.begin(); it != lastSetValues.end();) {
            // The closing '|' makes the match exact: "dev::ep1|" does not touch "dev::ep10|gain".
            // Values of other routes stay acknowledged.
            if (it.key().startsWith(prefix)) it = lastSetValues.erase(it);
            else ++it;
        }
        qInfo().noquote() << QStringLiteral("[APO-HS] recv activateAck queue=%1 %2")
                                 .arg(c->outbox.size())
                                 .arg(describeConnection(c));
        c->lastPongMs = now();
        // First moves the waiting requests to their connection; the flush after it writes whatever
        // else is still queued.
        flushUnroutedRequests();
        flushOutbox(c);
        // Lets the pool open its next connection when more routes are expected.
        ensureConnectionPool();
    } else if (type == u"ping") {
        // A ping from the server proves life as well as a pong does. A response does not refresh
        // this time.
        c->lastPongMs = now();
        sendPong(c, message);
        flushOutbox(c);
    } else if (type == u"pong") {
        c->lastPongMs = now();
    } else if (type == u"response") {
        handleResponse(c, message);
    } else if (type == u"event") {
        handleEvent(c, message);
    } else {
        qWarning().noquote() << QStringLiteral("[APO-BRIDGE] ignored message type= \"%1\"").arg(type);
    }
}

// Overwrites only what the message contains, so one without a deviceKey or endpointId leaves the
// known route in place.
void ApoBridgeService::updateRouteFromMessage(BridgeConnection* c, const QJsonObject& message) {
    const QString deviceKey = normalizeDeviceKey(message.value(QStringLiteral("deviceKey")).toString());
    const QString endpointId = normalizeEndpointId(message.value(QStringLiteral("endpointId")).toString());
    const QString instanceId = message.value(QStringLiteral("instanceId")).toString().trimmed();
    if (!deviceKey.isEmpty()) c->deviceKey = deviceKey;
    if (!endpointId.isEmpty()) c->endpointId = endpointId;
    if (!instanceId.isEmpty()) c->instanceId = instanceId;
}

// Sets the new state, whatever the old one was, and announces it. Setting the same state again
// does nothing, so listeners see changes only.
void ApoBridgeService::transitionHandshakeState(BridgeConnection* c, HandshakeState state, const QString& reason) {
    if (!c || c->state == state) return;
    qInfo().noquote() << QStringLiteral("[APO-HS] state %1 -> %2 reason=%3 %4")
                             .arg(handshakeStateName(int(c->state)), handshakeStateName(int(state)), reason,
                                  describeConnection(c));
    // Set before the signal, so the count of ESTABLISHED connections passed along already includes
    // this change.
    c->state = state;
    emit handshakeStateChanged(handshakeStateName(int(state)), reason, establishedConnectionCount() > 0,
                               c->deviceKey, c->endpointId);
}

// Compares keys made by the same function on both sides, so differences in spelling that
// makeRouteKey evens out do not matter. The first match wins.
ApoBridgeService::BridgeConnection* ApoBridgeService::findEstablishedConnection(const QString& deviceKey,
                                                                                  const QString& endpointId) const {
    const QString key = makeRouteKey(deviceKey, endpointId);
    // Without this check, an empty key would match a connection whose own route also gives an
    // empty key.
    if (key.isEmpty()) return nullptr;
    for (const auto& c : connections) {
        if (c->state == HandshakeState::ESTABLISHED && makeRouteKey(c->deviceKey, c->endpointId) == key)
            return c.get();
    }
    return nullptr;
}

// The record's address identifies the connection in the log and stays the same across reconnects,
// while the session and route may change. Null is accepted.
QString ApoBridgeService::describeConnection(const BridgeConnection* c) const {
    if (!c) return QStringLiteral("conn=-");
    return QStringLiteral("conn=%1 sessionId=%2 instanceId=%3 deviceKey=%4 endpointId=%5")
        .arg(QString::number(reinterpret_cast<quintptr>(c), 16), orDash(c->sessionId), orDash(c->instanceId),
             orDash(c->deviceKey), orDash(c->endpointId));
}

// Replaces the set of wanted routes. Duplicates collapse and entries with an empty key are left
// out, so the same route given twice counts once. For the pool only the size of the set matters,
// not which routes it names.
void ApoBridgeService::setExpectedRoutes(const QJsonArray& routes) {
    if (!enabled) return;
    QSet<QString> keys;
    for (const QJsonValue& route : routes) {
        const QJsonObject object = route.toObject();
        const QString key = makeRouteKey(object.value(QStringLiteral("deviceKey")).toString(),
                                         object.value(QStringLiteral("endpointId")).toString());
        if (!key.isEmpty()) keys.insert(key);
    }
    // Order does not matter in a set, so the same routes in another order end here without
    // touching the pool.
    if (keys == expectedRoutes) return;
    expectedRoutes = keys;
    qInfo().noquote() << QStringLiteral("[APO-HS] expected routes updated count=%1").arg(keys.size());
    ensureConnectionPool();
    // Covers requests whose route is already ESTABLISHED; the others go out when their activateAck
    // arrives.
    flushUnroutedRequests();
}

}  // namespace kavo::services
