/*
 * Serves a loopback WebSocket through which one page at a time talks to the agent. An accepted TCP
 * socket waits in handshakes_ until it is upgraded or dropped; onNewConnection then checks token
 * and origin and makes it ui_, replacing an earlier page. Messages from the page leave as signals.
 * Messages to it wait in pending_ until setUiReady(true), whereas navigation frames skip the queue
 * and the last one is sent again to each newly admitted page.
 */
#include "web/WsServerTransport.h"

#include "common/ConstantTime.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>

namespace kavo::web {

namespace {

// Browsers always send an Origin; the pages come from the agent's loopback HTTP server. A
// client without an Origin is not a browser page and still needs the token.
bool isLoopbackOrigin(const QString& origin) {
    if (origin.isEmpty()) return true;
    const QUrl url(origin);
    // An origin of "null", which browsers send for sandboxed pages, has no scheme and is refused
    // here.
    if (url.scheme() != "http" && url.scheme() != "https") return false;
    const QString host = url.host().toLower();
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

// tcpServer_ does the listening and server_ only performs the upgrade on sockets handed to it,
// which lets this class count and time the waiting ones. The timer ends a pause begun in
// onAcceptError.
WsServerTransport::WsServerTransport(quint16 port, const QString& token, QObject* parent)
    : IUiTransport(parent), server_("KavoAgent", QWebSocketServer::NonSecureMode), port_(port), token_(token) {
    connect(&tcpServer_, &QTcpServer::newConnection, this, &WsServerTransport::onTcpConnection);
    connect(&tcpServer_, &QTcpServer::acceptError, this, &WsServerTransport::onAcceptError);
    connect(&server_, &QWebSocketServer::newConnection, this, &WsServerTransport::onNewConnection);
    acceptPause_.setSingleShot(true);
    connect(&acceptPause_, &QTimer::timeout, &tcpServer_, &QTcpServer::resumeAccepting);
}

WsServerTransport::~WsServerTransport() {
    // Without this, deleting the socket could call onSocketDisconnected on an object being
    // destroyed.
    if (ui_) ui_->disconnect(this);
    // A QWebSocket deletes its TCP socket, which is still a child of tcpServer_; the sockets go
    // first so that tcpServer_ does not delete one under a live QWebSocket.
    qDeleteAll(findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly));
}

// A caller that will try something else after a failure passes FallBack, which lowers the log line
// from critical to a warning.
bool WsServerTransport::listen(OnFailure onFailure) {
    if (!tcpServer_.listen(QHostAddress::LocalHost, port_)) {
        const QString line = QStringLiteral("[WS] listen failed port=%1 err=%2").arg(port_).arg(tcpServer_.errorString());
        if (onFailure == OnFailure::FallBack) qWarning().noquote() << line;
        else qCritical().noquote() << line;
        return false;
    }
    // Port 0 lets the system choose, so the port really bound is kept.
    port_ = tcpServer_.serverPort();
    qInfo().noquote() << QStringLiteral("[WS] listening on 127.0.0.1:%1").arg(port_);
    return true;
}

// The token is tested first, so a connection that fails both tests is logged as a bad token. The
// token itself stays out of the log.
bool WsServerTransport::admits(QWebSocket* socket) const {
    const QString peer = socket->peerAddress().toString();
    const QString token = QUrlQuery(socket->requestUrl()).queryItemValue("token", QUrl::FullyDecoded);
    if (!constantTimeEquals(token.toUtf8().toStdString(), token_.toUtf8().toStdString())) {
        qWarning().noquote() << QStringLiteral("[WS] rejected connection with bad token from %1").arg(peer);
        return false;
    }
    if (!isLoopbackOrigin(socket->origin())) {
        qWarning().noquote() << QStringLiteral("[WS] rejected connection with foreign origin %1 from %2").arg(socket->origin(), peer);
        return false;
    }
    return true;
}

// The agent answers one page message with several small frames (reply, state, acknowledgement);
// with Nagle's algorithm on, the later ones wait for the page's delayed ACK (~40 ms).
void WsServerTransport::onTcpConnection() {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = tcpServer_.nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Room is made before the new entry goes in, oldest first. With a limit of 2 and two
        // waiting, the older is dropped and the list holds two again after the push.
        while (!handshakes_.empty() && static_cast<int>(handshakes_.size()) >= handshakeLimits_.waiting)
            dropHandshake(handshakes_.front().socket);
        // The peer port is noted now because it is what later links the upgraded QWebSocket to
        // this entry.
        handshakes_.push_back({socket, socket->peerPort()});
        connect(socket, &QObject::destroyed, this, [this, socket] { forgetHandshake(socket); });
        // With the socket as context the timer dies with it; for a socket upgraded in time,
        // dropHandshake finds no entry and does nothing.
        QTimer::singleShot(handshakeLimits_.deadlineMs, socket, [this, socket] { dropHandshake(socket); });
        server_.handleConnection(socket);
    }
}

void WsServerTransport::dropHandshake(QTcpSocket* socket) {
    const auto it =
        std::find_if(handshakes_.begin(), handshakes_.end(), [socket](const Handshake& h) { return h.socket == socket; });
    if (it == handshakes_.end()) return;  // upgraded or gone already
    // The entry goes before abort(), so that whatever the abort sets off no longer finds it. It
    // also goes when its socket is null, or the loop in onTcpConnection would not end.
    handshakes_.erase(it);
    if (!socket) return;
    socket->abort();
    socket->deleteLater();
}

void WsServerTransport::forgetHandshake(const QTcpSocket* socket) {
    handshakes_.remove_if([socket](const Handshake& h) { return !h.socket || h.socket == socket; });
}

// Out of descriptors, say: the listener stays readable, so accepting again at once would only spin.
void WsServerTransport::onAcceptError(QAbstractSocket::SocketError error) {
    // Further errors during a pause neither log again nor lengthen it.
    if (acceptPause_.isActive()) return;
    qWarning().noquote() << QStringLiteral("[WS] accept failed err=%1 (%2), pausing %3 ms")
                                .arg(int(error))
                                .arg(tcpServer_.errorString())
                                .arg(kAcceptPauseMs);
    tcpServer_.pauseAccepting();
    acceptPause_.start(kAcceptPauseMs);
}

void WsServerTransport::onNewConnection() {
    QWebSocket* socket = server_.nextPendingConnection();
    if (!socket) return;
    // Upgraded: its handshake no longer waits (the page's own TCP ports tell the sockets apart).
    handshakes_.remove_if([socket](const Handshake& h) { return !h.socket || h.peerPort == socket->peerPort(); });
    // As a direct child the socket is found by the destructor's cleanup.
    socket->setParent(this);
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    // This comes before the current page is touched, so a refused connection cannot displace it.
    if (!admits(socket)) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        socket->deleteLater();
        return;
    }
    if (ui_) {
        qInfo().noquote() << "[WS] replacing existing UI connection";
        QWebSocket* old = ui_;
        ui_ = nullptr;
        // Disconnected first, so closing the old page does not reach onSocketDisconnected. A
        // replacement therefore emits no uiDisconnected; listeners just see another uiConnected.
        old->disconnect(this);
        old->close(QWebSocketProtocol::CloseCodeNormal);
        old->deleteLater();
    }
    ui_ = socket;
    // The new page starts as not ready, and messages already in pending_ stay there for it.
    ready_ = false;
    connect(socket, &QWebSocket::textMessageReceived, this, &WsServerTransport::onTextMessage);
    connect(socket, &QWebSocket::disconnected, this, &WsServerTransport::onSocketDisconnected);
    qInfo().noquote() << "[WS] UI connected";
    emit uiConnected();
    // A navigation requested before any page was connected reaches its page here, as sendNow had
    // nowhere to send it then.
    if (!lastNavigate_.isEmpty()) {
        qInfo().noquote() << QStringLiteral("[WS] replay last navigate page=%1").arg(lastNavigate_.value("page").toString());
        sendNow(lastNavigate_);
    }
}

void WsServerTransport::onTextMessage(const QString& text) {
    QString error;
    const auto frame = decodeUiFrame(text, &error);
    if (!frame) {
        qWarning().noquote() << QStringLiteral("[WS] drop malformed frame: %1").arg(error);
        return;
    }
    // The acknowledgement is reported only through navigated, not through messageFromUi, and does
    // not make the page ready.
    if (frame->value("op").toString() == kOpNavigated) {
        const Navigated n = readNavigated(*frame);
        emit navigated(n.page, n.deviceId, n.ok);
        return;
    }
    emit messageFromUi(*frame);
}

void WsServerTransport::onSocketDisconnected() {
    if (sender() != ui_) return;  // a replaced socket's late signal
    ui_->deleteLater();
    ui_ = nullptr;
    // pending_ and lastNavigate_ are kept, so the next page still gets them.
    ready_ = false;
    qInfo().noquote() << "[WS] UI disconnected";
    emit uiDisconnected();
}

void WsServerTransport::sendNow(const QJsonObject& message) {
    // With no page connected the message is dropped without a log line; queueing is up to send().
    if (ui_) ui_->sendTextMessage(QString::fromUtf8(encodeUiFrame(message)));
}

bool WsServerTransport::pageConnected() const { return !ui_.isNull(); }

void WsServerTransport::send(const QJsonObject& message) {
    if (ui_ && ready_) {
        sendNow(message);
        return;
    }
    // A full queue loses its oldest message, and the rest keep their order.
    if (pending_.size() >= kMaxPending) pending_.removeFirst();
    pending_.append(message);
}

void WsServerTransport::requestNavigate(const QString& page, const QUrl& url, const QString& deviceId) {
    // From here send() queues again, so messages meant for the new page are not delivered to the
    // old one still loading it.
    ready_ = false;
    pending_.clear();
    lastNavigate_ = makeNavigateFrame(page, url, deviceId);
    qInfo().noquote() << QStringLiteral("[WS] navigate page=%1 deviceId=%2 url=%3").arg(page, deviceId, url.toString());
    sendNow(lastNavigate_);
}

// A page should be connected when this is called with true, since the queue is emptied whether or
// not sendNow has a socket.
void WsServerTransport::setUiReady(bool ready) {
    ready_ = ready;
    if (!ready || pending_.isEmpty()) return;
    // The queue is emptied before sending, so the loop runs over a list that nothing else changes.
    const QList<QJsonObject> queued = std::exchange(pending_, {});
    qInfo().noquote() << QStringLiteral("[WS] flush pending count=%1").arg(queued.size());
    for (const QJsonObject& message : queued) sendNow(message);
}

}  // namespace kavo::web
