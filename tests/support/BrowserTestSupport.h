#pragma once
// Helpers for tests that drive real pages in QtWebEngine: evaluating script in a page, and a
// stand-in for the agent's WebSocket that checks the token.

#include "EventLoopWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>

namespace kavo::test {

inline QVariant evaluate(QWebEngineView& view, const QString& script) {
    QVariant result;
    bool done = false;
    view.page()->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    waitFor([&] { return done; });
    return result;
}

class FakeAgentSocket {
public:
    // port 0: any free port; a port given again stands for an agent that came back.
    explicit FakeAgentSocket(const QString& token, quint16 port = 0) : token_(token) {
        server_.listen(QHostAddress::LocalHost, port);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            QWebSocket* socket = server_.nextPendingConnection();
            if (QUrlQuery(socket->requestUrl()).queryItemValue("token") != token_) {
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
                return;
            }
            socket_ = socket;
            QObject::connect(socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
                const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                received.append(message);
                if (onMessage) onMessage(message);
            });
        });
    }
    // Going away ends the page's connection as an agent that quits does (not as a takeover).
    ~FakeAgentSocket() {
        if (socket_) socket_->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
    quint16 port() const { return server_.serverPort(); }
    void send(const QJsonObject& frame) {
        if (socket_) socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }
    // The first message received with this op, once it arrives.
    QJsonObject waitForOp(const QString& op) {
        QJsonObject found;
        waitFor([&] {
            for (const QJsonObject& message : received)
                if (message.value("op").toString() == op) {
                    found = message;
                    return true;
                }
            return false;
        });
        return found;
    }

    QList<QJsonObject> received;
    std::function<void(const QJsonObject&)> onMessage;

private:
    QString token_;
    QWebSocketServer server_{"FakeAgent", QWebSocketServer::NonSecureMode};
    QWebSocket* socket_ = nullptr;
};

}  // namespace kavo::test
