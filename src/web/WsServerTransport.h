#pragma once
// The page's WebSocket on 127.0.0.1: admits a client only with the per-start token (and from
// no foreign origin), keeps exactly one UI connection, replays the last navigation to a new
// connection, and holds outgoing messages back until the page says it is ready.

#include "web/IUiTransport.h"

#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QWebSocketServer>

class QWebSocket;

namespace kavo::web {

class WsServerTransport : public IUiTransport {
    Q_OBJECT
public:
    static constexpr int kMaxPending = 256;
    // A page message is at most a few kilobytes (a whole settings document stays far below
    // this); a client that sends more is closed (1009) before the agent buffers it.
    static constexpr quint64 kMaxIncomingMessageBytes = 1024 * 1024;

    // Port 0 picks a free port at listen().
    WsServerTransport(quint16 port, const QString& token, QObject* parent = nullptr);
    ~WsServerTransport() override;

    bool listen();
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

private:
    bool admits(QWebSocket* socket) const;
    void sendNow(const QJsonObject& message);

    // Accepts the TCP connections itself: QWebSocket does not expose its socket, and the page's
    // socket needs low delay (see onTcpConnection).
    QTcpServer tcpServer_;
    QWebSocketServer server_;
    QPointer<QWebSocket> ui_;
    quint16 port_;
    QString token_;
    bool ready_ = false;
    QList<QJsonObject> pending_;
    QJsonObject lastNavigate_;
};

}  // namespace kavo::web
