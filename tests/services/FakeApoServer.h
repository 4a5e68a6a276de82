/*
 * Bytes from each client collect in its session until a newline completes a JSON message. That
 * message is stored, then answered, then handed to the test's hook, so a hook already finds it in
 * the session and runs after the reply is written. Replies and messages pushed by a test share one
 * path that adds the envelope and the session's route. Routes are picked as clients connect, so
 * they must be set before that, while the switches and the responder are consulted per message and
 * can change at any time.
 */
#pragma once
// A scripted stand-in for the effect's end of the control pipe, on the test's event loop:
// it accepts every client as a session of its own (with the next route of its list),
// answers the handshake and pings, answers requests through a replaceable responder, and
// keeps every message it received.

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kavo::test {

class FakeApoServer {
public:
    struct Session {
        // Not owned here: Qt makes the socket a child of the server that accepted it.
        QLocalSocket* socket = nullptr;
        // The sessionId stays empty until a "negotiate" is answered.
        QString deviceKey, endpointId, instanceId, sessionId;
        QByteArray buffer;
        QList<QJsonObject> received;
        int countOf(const QString& type) const {
            int n = 0;
            for (const auto& m : received) n += m.value("type").toString() == type ? 1 : 0;
            return n;
        }
        QList<QJsonObject> ofType(const QString& type) const {
            QList<QJsonObject> list;
            for (const auto& m : received)
                if (m.value("type").toString() == type) list << m;
            return list;
        }
    };
    // The answer to a request: the members to add to the response, or nothing to stay silent.
    using Responder = std::function<std::optional<QJsonObject>(Session&, const QJsonObject& request)>;

    // Nothing listens until listen() is called, which leaves room to set routes and the responder
    // first.
    explicit FakeApoServer(QString path) : path_(std::move(path)) {
        QObject::connect(&server_, &QLocalServer::newConnection, [this] { accept(); });
    }
    bool listen() {
        // On Unix a crashed run can leave its socket file behind, and listening on that path would
        // then fail.
        QLocalServer::removeServer(path_);
        return server_.listen(path_);
    }
    // Only new clients are refused; connected ones stay open and still count in connectedCount().
    void close() { server_.close(); }

    // The list must not be empty. The last route serves all further clients: with two routes, the
    // third client gets index min(2, 1) = 1.
    std::vector<std::pair<QString, QString>> routes{{"TalumaM1", "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}"}};
    bool answerPings = true;
    bool answerHandshake = true;
    // Default: an applied set or a query answered with its own value.
    Responder responder = [](Session&, const QJsonObject& request) -> std::optional<QJsonObject> {
        // A request without a value gives an undefined one, which QJsonObject leaves out, so the
        // result then has neither "value" nor "appliedValue".
        const QJsonValue value = request.value("params").toObject().value("value");
        return QJsonObject{{"result", QJsonObject{{"requestId", request.value("requestId")},
                                                  {"path", request.value("path")},
                                                  {"value", value},
                                                  {"appliedValue", value}}}};
    };

    // Held by pointer because the read callbacks keep a Session*, which must stay valid when the
    // vector grows. Closed sessions remain, so the index is the order of connection.
    std::vector<std::unique_ptr<Session>> sessions;
    std::function<void(Session&, const QJsonObject&)> onMessage;

    // A message of the server: envelope and route keys, then `members`.
    void send(Session& s, const QString& type, const QJsonObject& members = {}) {
        QJsonObject m{{"schemaVersion", 2}, {"type", type}, {"timestamp", 1}, {"instanceId", s.instanceId}};
        if (!s.sessionId.isEmpty()) m.insert("sessionId", s.sessionId);
        if (!s.deviceKey.isEmpty()) m.insert("deviceKey", s.deviceKey);
        if (!s.endpointId.isEmpty()) m.insert("endpointId", s.endpointId);
        // Inserted last, so a test can override any envelope key, such as the instanceId.
        for (auto it = members.begin(); it != members.end(); ++it) m.insert(it.key(), it.value());
        // The newline ends the message, and compact JSON contains none of its own; indented output
        // would be split by a reader that works by lines.
        sendRaw(s, QJsonDocument(m).toJson(QJsonDocument::Compact) + "\n");
    }
    // Adds no newline, so a test can send half a message or malformed text.
    void sendRaw(Session& s, const QByteArray& bytes) {
        s.socket->write(bytes);
        s.socket->flush();
    }
    int connectedCount() const {
        int n = 0;
        for (const auto& s : sessions) n += s->socket->state() == QLocalSocket::ConnectedState ? 1 : 0;
        return n;
    }

private:
    void accept() {
        // Takes every waiting client, as several may have queued up by the time the signal is
        // handled.
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            auto session = std::make_unique<Session>();
            Session* s = session.get();
            s->socket = socket;
            const auto& route = routes[std::min(sessions.size(), routes.size() - 1)];
            s->deviceKey = route.first;
            s->endpointId = route.second;
            s->instanceId = QStringLiteral("iid-fake-%1").arg(sessions.size() + 1);
            sessions.push_back(std::move(session));
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, s] { read(*s); });
        }
    }
    void read(Session& s) {
        s.buffer += s.socket->readAll();
        // One read may hold several messages or a part of one. After {"a":1}, a newline and {"b"
        // the first is handled and the last four bytes wait for more.
        for (qsizetype nl; (nl = s.buffer.indexOf('\n')) >= 0;) {
            // A line that is not a JSON object becomes an empty one: it is recorded but gets no
            // answer.
            const QJsonObject m = QJsonDocument::fromJson(s.buffer.left(nl)).object();
            // Removed before handling, so a callback that runs the event loop cannot make the same
            // line be read twice.
            s.buffer.remove(0, nl + 1);
            s.received << m;
            handle(s, m);
            if (onMessage) onMessage(s, m);
        }
    }
    void handle(Session& s, const QJsonObject& m) {
        const QString type = m.value("type").toString();
        if (type == "negotiate" && answerHandshake) {
            // Counts handshakes, not connections, so negotiating again on the same socket gives a
            // new id. It is set before sending so that the acknowledgement already carries it.
            s.sessionId = QStringLiteral("sid-fake-%1").arg(++sessionCount_);
            send(s, "negotiateAck", {{"result", QJsonObject{{"serverId", "KavoAPO"}}}});
        } else if (type == "activate" && answerHandshake) {
            send(s, "activateAck", {{"result", QJsonObject{{"state", "ESTABLISHED"}}}});
        } else if (type == "ping" && answerPings) {
            send(s, "pong");
        } else if (type == "request") {
            if (auto answer = responder(s, m)) {
                QJsonObject members{{"requestId", m.value("requestId")}, {"op", m.value("op")}, {"path", m.value("path")}};
                // The responder's members come last and can replace even the echoed requestId, for
                // instance to play a mismatched answer.
                for (auto it = answer->begin(); it != answer->end(); ++it) members.insert(it.key(), it.value());
                send(s, "response", members);
            }
        }
    }

    QString path_;
    QLocalServer server_;
    int sessionCount_ = 0;
};

}  // namespace kavo::test
