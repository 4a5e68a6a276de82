#pragma once
// The page's WebSocket on 127.0.0.1: admits a client only with the per-start token (and from
// no foreign origin), keeps exactly one UI connection, replays the last navigation to a new
// connection, and holds outgoing messages back until the page says it is ready. Connections
// whose handshake has not completed are bounded in time and in number, and a failed accept (no
// descriptor left) pauses accepting for a while instead of being retried at once.

#include "web/IUiTransport.h"

#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocketServer>

#include <list>

class QWebSocket;

namespace kavo::web {

class WsServerTransport : public IUiTransport {
    Q_OBJECT
public:
    static constexpr int kMaxPending = 256;
    // A page message is at most a few kilobytes (a whole settings document stays far below
    // this); a client that sends more is closed (1009) before the agent buffers it.
    static constexpr quint64 kMaxIncomingMessageBytes = 1024 * 1024;
    // A connection must finish its handshake this long after its accept (a trickle does not
    // extend it), and at most this many wait for theirs: the newest is taken and the oldest
    // closed, so silent connections never keep the page out.
    struct HandshakeLimits {
        int deadlineMs = 10000;
        int waiting = 16;
    };
    static constexpr int kAcceptPauseMs = 500;

    // Port 0 picks a free port at listen().
    WsServerTransport(quint16 port, const QString& token, QObject* parent = nullptr);
    ~WsServerTransport() override;

    void setHandshakeLimits(const HandshakeLimits& limits) { handshakeLimits_ = limits; }
    // A failure is logged as an error, or as a warning when the caller has another port to try.
    enum class OnFailure { Error, FallBack };
    bool listen(OnFailure onFailure = OnFailure::Error);
    quint16 port() const { return port_; }

    bool pageConnected() const override;
    void send(const QJsonObject& message) override;
    void requestNavigate(const QString& page, const QUrl& url, const QString& deviceId) override;
    void setUiReady(bool ready) override;

private slots:
    void onTcpConnection();
    void onNewConnection();
    void onTextMessage(const QString& text);
    void onSocketDisconnected();
    void onAcceptError(QAbstractSocket::SocketError error);

private:
    struct Handshake {
        QPointer<QTcpSocket> socket;
        quint16 peerPort;
    };
    bool admits(QWebSocket* socket) const;
    // The waiting handshake of `socket` is closed (it took too long, or makes room).
    void dropHandshake(QTcpSocket* socket);
    void forgetHandshake(const QTcpSocket* socket);
    void sendNow(const QJsonObject& message);

    HandshakeLimits handshakeLimits_;
    // Not yet upgraded, in the order they were accepted; declared before tcpServer_, whose
    // sockets leave it as they are deleted.
    std::list<Handshake> handshakes_;
    // Accepts the TCP connections itself: QWebSocket does not expose its socket, and the page's
    // socket needs low delay (see onTcpConnection).
    QTcpServer tcpServer_;
    QWebSocketServer server_;
    QTimer acceptPause_;
    QPointer<QWebSocket> ui_;
    quint16 port_;
    QString token_;
    bool ready_ = false;
    QList<QJsonObject> pending_;
    QJsonObject lastNavigate_;
};

}  // namespace kavo::web
