#pragma once
// Helpers for WebSocket tests: waiting on the event loop and a recording client.

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

#include <functional>

namespace kavo::test {

// Runs the event loop until `done` holds or the time is up; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!done()) loop.exec();
    return done();
}

inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class WsTestClient : public QObject {
public:
    explicit WsTestClient(const QString& origin = {}) : socket(origin) {
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& m) { messages << m; });
        connect(&socket, &QWebSocket::connected, this, [this] { connected = true; });
        connect(&socket, &QWebSocket::disconnected, this, [this] {
            closed = true;
            closeCode = socket.closeCode();
        });
    }
    bool open(const QString& url) {
        socket.open(QUrl(url));
        return waitUntil([this] { return connected || closed; }) && connected;
    }
    bool waitClosed() { return waitUntil([this] { return closed; }); }
    bool waitMessages(int count) { return waitUntil([this, count] { return messages.size() >= count; }); }

    QWebSocket socket;
    QStringList messages;
    bool connected = false;
    bool closed = false;
    int closeCode = -1;
};

}  // namespace kavo::test
