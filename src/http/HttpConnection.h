#pragma once
// One client connection of the static server: collects the request head (bounded), hands it
// to the server once, and sends one response without ever blocking the event loop. The head has a
// fixed deadline; a file is streamed in chunks as the socket drains, so a slow or stalled client
// costs at most the high-water mark in memory and is dropped once it stops making progress.

#include "http/HttpResponse.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QTcpSocket;

namespace kavo::http {

class HttpConnection : public QObject {
    Q_OBJECT
public:
    // A head longer than this without its empty line is answered 400.
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr qint64 kChunkBytes = 64 * 1024;
    // No more file bytes are queued while this much waits to be sent.
    static constexpr qint64 kHighWaterBytes = 512 * 1024;
    // A response that does not move a byte for this long is aborted.
    static constexpr int kIdleTimeoutMs = 30000;
    // The whole request head must have arrived this long after the connection was accepted,
    // however the client spreads its bytes: a trickle never keeps a connection open.
    static constexpr int kHeadDeadlineMs = 10000;

    using HeadHandler = std::function<void(HttpConnection&, const QByteArray& head)>;

    // Becomes a child of the socket; the socket is deleted once it has disconnected.
    HttpConnection(QTcpSocket* socket, HeadHandler onHead, int headDeadlineMs = kHeadDeadlineMs);

    void sendError(Status status, bool headOnly);
    void sendFile(std::unique_ptr<QFile> file, bool headOnly);
    // Until the response starts: the request head has not (all) arrived.
    bool awaitingHead() const { return !answered_; }

private slots:
    void onReadyRead();
    void pump();

private:
    void answer();
    void finish();

    QTcpSocket* socket_;
    HeadHandler onHead_;
    QByteArray buffer_;
    bool answered_ = false;
    std::unique_ptr<QFile> file_;
    QTimer headDeadline_;
    QTimer idle_;
};

}  // namespace kavo::http
