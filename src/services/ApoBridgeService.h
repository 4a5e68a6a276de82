#pragma once
// KavoAgent's client of the effect's control pipe. Every stream effect serves the pipe to one
// client at a time, so the service keeps a small pool of connections; each negotiates and
// activates a session with whichever effect accepted it and learns from that effect's
// messages which route (device key and endpoint id) it serves. Requests of a route are
// written on an ESTABLISHED connection of that route; responses and events come back on it.
// Everything runs on the thread that owns the service (the GUI thread): nothing here waits.

#include "services/ApoLineScan.h"
#include "services/RuntimeHealthReading.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QLocalSocket;
class QTimer;

namespace kavo::services {

// KAVO_DISABLE_APO_BRIDGE is not on ("1", "true", "yes", "on", trimmed, any case).
bool isBridgeEnabled();
// Multi mode (a connection per expected route) unless KAVO_DISABLE_APO_MULTI_BRIDGE is on, or
// KAVO_ENABLE_APO_MULTI_BRIDGE is set to something other than empty or on.
bool isMultiBridgeEnabled();

class ApoBridgeService : public QObject {
    Q_OBJECT

public:
    enum class HandshakeState { DISCONNECTED = 0, CONNECTED, NEGOTIATE_SENT, NEGOTIATED, ACTIVATE_SENT, ESTABLISHED };
    static QString handshakeStateName(int state);

    // What a test may replace: the clock (ms since 1970) and the pipe's socket path.
    struct Environment {
        std::function<qint64()> clock;
        QString pipePath;
    };

    explicit ApoBridgeService(QObject* parent = nullptr);
    ApoBridgeService(Environment environment, QObject* parent = nullptr);
    ~ApoBridgeService() override;

    // Elements with "deviceKey" and "endpointId"; they size the pool.
    void setExpectedRoutes(const QJsonArray& routes);

    // Says whether anyone reads the effect's "runtimeParams" events whole (a page). While it
    // returns false, such an event that names its route in the envelope is only scanned for
    // what the route health reads, and arrives as runtimeHealthReceived instead of
    // apoEventReceived. Unset: every event is parsed whole.
    void setWholeRuntimeEventsWanted(std::function<bool()> wanted);

    // Every call ends in responseReceived or requestFailed, except a set whose value the
    // route's effect has already acknowledged.
    void set(const QString& deviceKey, const QString& endpointId, const QString& path, const QJsonValue& value,
             int timeoutMs);
    void get(const QString& deviceKey, const QString& endpointId, const QString& path, int timeoutMs);
    void sendRequest(const QString& deviceKey, const QString& endpointId, const QString& op, const QString& path,
                     const QJsonObject& params, int timeoutMs);

signals:
    void responseReceived(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                          const QString& op, const QString& path, const QJsonObject& result);
    void requestFailed(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                       const QString& op, const QString& path, const QString& errorCode,
                       const QString& errorMessage, bool isTimeout);
    void apoEventReceived(const QString& deviceKey, const QString& endpointId, const QString& eventName,
                          const QJsonObject& payload);
    // A "runtimeParams" event read only for the health; `payloadKeys` is how many members its
    // payload would have had, parsed whole and completed.
    void runtimeHealthReceived(const QString& deviceKey, const QString& endpointId,
                               const RuntimeHealthReading& reading, int payloadKeys);
    void handshakeStateChanged(const QString& state, const QString& reason, bool established,
                               const QString& deviceKey, const QString& endpointId);

private:
    friend struct ApoBridgeServiceProbe;  // tests drive the timers' ticks and read the pool

    struct OutboxItem {
        QJsonObject message;
        bool requiresEstablished = false;
        QString type;
        QString requestId;
    };
    struct PendingRequest {
        QString deviceKey;
        QString endpointId;
        QString requestId;
        QString op;
        QString path;
        QString module;
        QString param;
        QJsonValue value;
        int timeoutMs = 0;
        qint64 sentAtMs = 0;
        QTimer* timer = nullptr;
        // The route and path of a set written straight to an ESTABLISHED connection: its value
        // becomes the route's acknowledged one when the effect answers it.
        QString dedupKey;
    };
    // Requests in the order they were queued or written, so failures come back in that order.
    using RequestTable = QList<PendingRequest>;

    struct BridgeConnection {
        QLocalSocket* socket = nullptr;
        QByteArray readBuffer;
        QList<OutboxItem> outbox;
        RequestTable waitingRequests;
        RequestTable pendingRequests;
        HandshakeState state = HandshakeState::DISCONNECTED;
        QString sessionId;
        QString instanceId;
        QString deviceKey;
        QString endpointId;
        qint64 lastPongMs = 0;
        qint64 lastConnectAttemptMs = 0;
        QString lastSocketErrorKey;
        int lastLoggedSocketState = -1;
    };

    qint64 now() const;

    // Connections and handshake.
    void ensureConnectionPool();
    void createConnection();
    void connectSocket(BridgeConnection* c);
    bool isPipeAvailable() const;
    int liveConnectionCount() const;
    int establishedConnectionCount() const;
    void onConnected(BridgeConnection* c);
    void onDisconnected(BridgeConnection* c);
    void onSocketError(BridgeConnection* c, int error);
    void onReadyRead(BridgeConnection* c);
    void keepAliveTick();
    void reconnectTick();
    void poolTick();
    void startReconnectTimer();
    QJsonObject makeEnvelope(const BridgeConnection* c, const QString& type) const;
    void sendNegotiate(BridgeConnection* c);
    void sendActivate(BridgeConnection* c);
    void sendPing(BridgeConnection* c);
    void sendPong(BridgeConnection* c, const QJsonObject& ping);
    void flushOutbox(BridgeConnection* c);
    void handleIncomingLine(BridgeConnection* c, const QByteArray& line);
    void updateRouteFromMessage(BridgeConnection* c, const QJsonObject& message);
    void transitionHandshakeState(BridgeConnection* c, HandshakeState state, const QString& reason);
    BridgeConnection* findEstablishedConnection(const QString& deviceKey, const QString& endpointId) const;
    QString describeConnection(const BridgeConnection* c) const;

    // Requests and responses.
    void markRequestSent(BridgeConnection* c, const QString& requestId);
    void startRequestTimer(BridgeConnection* c, const QString& requestId);
    void requestTimedOut(BridgeConnection* c, const QString& requestId);
    void unroutedTimedOut(const QString& requestId, const QString& routeKey);
    void failUnroutedRequest(const QString& requestId, const QString& code, const QString& message, bool isTimeout);
    void flushUnroutedRequests();
    void failConnectionRequests(BridgeConnection* c, const QString& code, const QString& message, bool isTimeout);
    void handleResponse(BridgeConnection* c, const QJsonObject& message);
    void emitFailure(const PendingRequest& record, const QString& code, const QString& message, bool isTimeout);
    bool setInFlight(const QString& dedupKey) const;

    // Events.
    void handleEvent(BridgeConnection* c, const QJsonObject& message);
    void logEvent(const BridgeConnection* c, const QString& deviceKey, const QString& endpointId, const QString& name,
                  const QString& routeSource);
    // Takes the runtimeParams event of `line` as setWholeRuntimeEventsWanted describes; false
    // when the line is to be parsed whole.
    bool handleRuntimeEventForHealth(BridgeConnection* c, const QByteArray& line);

    const Environment environment_;
    const QString pipePath_;

    QTimer* keepAliveTimer;
    QTimer* reconnectTimer;
    QTimer* poolTimer;
    std::vector<std::unique_ptr<BridgeConnection>> connections;
    QSet<QString> expectedRoutes;

    QList<OutboxItem> unroutedQueue;
    QHash<QString, PendingRequest> unroutedRequests;
    QHash<QString, int> routeFailures;
    QHash<QString, qint64> routeMuteUntil;
    qint64 lastMuteLogMs = 0;
    quint64 droppedSinceOpen = 0;
    QHash<QString, QJsonValue> lastSetValues;
    quint64 skippedSetCount = 0;
    qint64 lastDedupLogMs = 0;
    qint64 lastRequestMs = 0;

    int lastReconnectLiveCount = -1;
    int lastPoolLiveCount = -1;
    int lastPoolEstablishedCount = -1;

    std::function<bool()> wholeRuntimeEventsWanted_;
    ScannedLine scannedLine_;  // kept from line to line

    const bool enabled;
};

}  // namespace kavo::services
