#pragma once
// A raw HTTP/1.1 client for tests: sends bytes exactly as given and collects everything the
// server sends until it closes the connection.

#include <QByteArray>
#include <QList>
#include <QString>

namespace kavo::test {

struct HttpReply {
    bool closed = false;  // the server closed the connection
    int status = 0;
    QList<QByteArray> headerLines;  // in order, without the status line
    QByteArray body;
    QByteArray raw;

    QByteArray header(const QByteArray& name) const;
};

HttpReply parseHttpReply(const QByteArray& raw, bool closed);

// Writes each piece in turn (a separate TCP segment when pauses let it), then waits for the
// server to close the connection.
HttpReply httpExchange(quint16 port, const QList<QByteArray>& pieces, int timeoutMs = 10000);

// "<method> <target> HTTP/1.1" with a loopback Host header.
HttpReply httpRequest(quint16 port, const QByteArray& method, const QByteArray& target);

}  // namespace kavo::test
