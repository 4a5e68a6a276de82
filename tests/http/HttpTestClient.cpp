/*
 * Carries out one HTTP exchange over a real loopback socket and waits in local event loops, so
 * that a server living in the same thread can accept and answer meanwhile. httpRequest builds a
 * minimal request, httpExchange sends the pieces and gathers bytes until the peer closes or the
 * time runs out, and parseHttpReply splits up whatever arrived.
 */
#include "HttpTestClient.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace kavo::test {

QByteArray HttpReply::header(const QByteArray& name) const {
    for (const QByteArray& line : headerLines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).toLower() == name.toLower()) return line.mid(colon + 1).trimmed();
    }
    return {};
}

HttpReply parseHttpReply(const QByteArray& raw, bool closed) {
    HttpReply reply;
    reply.raw = raw;
    reply.closed = closed;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    // Without a complete head the status stays 0, and only raw and closed are filled in.
    if (end < 0) return reply;
    // Splitting at the line feed leaves a carriage return on each line, which the trimming below
    // removes.
    QList<QByteArray> lines = raw.left(end).split('\n');
    for (QByteArray& line : lines) line = line.trimmed();
    const QList<QByteArray> statusParts = lines.takeFirst().split(' ');
    if (statusParts.size() >= 2) reply.status = statusParts[1].toInt();
    reply.headerLines = lines;
    reply.body = raw.mid(end + 4);
    return reply;
}

HttpReply httpExchange(quint16 port, const QList<QByteArray>& pieces, int timeoutMs) {
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
        received += socket.readAll();
        closed = true;
        loop.quit();
    });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    // This wait runs no event loop; the system completes the connection for a listening port
    // before the server accepts it.
    if (!socket.waitForConnected(timeoutMs)) return {};
    for (const QByteArray& piece : pieces) {
        socket.write(piece);
        socket.flush();
        // Let the server see this piece on its own before the next one goes out.
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        if (closed) break;
    }
    // After an early close disconnected will not fire again, so waiting here would last the full
    // timeout.
    if (!closed) {
        timeout.start(timeoutMs);
        loop.exec();
    }
    return parseHttpReply(received, closed);
}

HttpReply httpRequest(quint16 port, const QByteArray& method, const QByteArray& target) {
    return httpExchange(port, {method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n"});
}

}  // namespace kavo::test
