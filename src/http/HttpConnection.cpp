#include "http/HttpConnection.h"

#include <QTcpSocket>

namespace kavo::http {

HttpConnection::HttpConnection(QTcpSocket* socket, HeadHandler onHead, int headDeadlineMs)
    : QObject(socket), socket_(socket), onHead_(std::move(onHead)) {
    headDeadline_.setSingleShot(true);
    connect(&headDeadline_, &QTimer::timeout, socket_, &QTcpSocket::abort);
    headDeadline_.start(headDeadlineMs);
    idle_.setSingleShot(true);
    idle_.setInterval(kIdleTimeoutMs);
    connect(&idle_, &QTimer::timeout, socket_, &QTcpSocket::abort);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
        idle_.start();
        pump();
    });
    connect(socket_, &QTcpSocket::disconnected, socket_, &QObject::deleteLater);
}

void HttpConnection::onReadyRead() {
    if (answered_) {
        socket_->readAll();  // one request per connection: the rest is ignored
        return;
    }
    buffer_ += socket_->readAll();
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer_.size() > kMaxHeadBytes) sendError(Status::BadRequest, false);
        return;
    }
    if (end > kMaxHeadBytes) {
        sendError(Status::BadRequest, false);
        return;
    }
    const QByteArray head = buffer_.left(end);
    buffer_.clear();
    onHead_(*this, head);
}

// From the answer on, only the response's progress keeps the connection open.
void HttpConnection::answer() {
    answered_ = true;
    headDeadline_.stop();
    idle_.start();
}

void HttpConnection::sendError(Status status, bool headOnly) {
    answer();
    socket_->write(errorResponse(status, headOnly));
    finish();
}

void HttpConnection::sendFile(std::unique_ptr<QFile> file, bool headOnly) {
    answer();
    socket_->write(responseHead(Status::Ok, contentTypeForFile(file->fileName()), file->size()));
    if (headOnly) {
        finish();
        return;
    }
    file_ = std::move(file);
    pump();
}

// Queues file chunks until the socket holds the high-water mark; bytesWritten calls again.
void HttpConnection::pump() {
    if (!file_) return;
    while (socket_->bytesToWrite() <= kHighWaterBytes) {
        const QByteArray chunk = file_->read(kChunkBytes);
        if (chunk.isEmpty()) {
            file_.reset();
            finish();
            return;
        }
        if (socket_->write(chunk) < 0) {
            file_.reset();
            socket_->abort();
            return;
        }
    }
}

// A graceful close: Qt sends what is still queued before the socket closes.
void HttpConnection::finish() {
    socket_->disconnectFromHost();
}

}  // namespace kavo::http
