/*
 * Runs the calling thread's event loop while a test waits, so client and server sockets on that
 * thread both make progress.
 */
#pragma once
// Helpers for WebSocket tests: a fixed pause on the event loop and a recording client.

#include "EventLoopWait.h"

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

namespace kavo::test {

// Useful for showing that nothing more arrives, where there is no event to wait for.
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
    // A refusal before the upgrade ends the wait early through closed. connected is never reset,
    // so a client accepted and then closed at once can still return true.
    bool open(const QString& url) {
        socket.open(QUrl(url));
        return waitFor([this] { return connected || closed; }) && connected;
    }
    bool waitClosed() { return waitFor([this] { return closed; }); }
    bool waitMessages(int count) { return waitFor([this, count] { return messages.size() >= count; }); }

    QWebSocket socket;
    QStringList messages;
    bool connected = false;
    bool closed = false;
    // Stays -1 until the socket disconnects.
    int closeCode = -1;
};

}  // namespace kavo::test
