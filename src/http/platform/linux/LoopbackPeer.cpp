// The kernel lists every IPv4 TCP socket in /proc/net/tcp with its owner's uid; the client end of
// an accepted connection is the row whose local end is our peer and whose remote end is us.

#include "http/platform/LoopbackPeer.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include <arpa/inet.h>

namespace kavo::http {

namespace {

// "0100007F:1F90": the address as the kernel's in-memory word in hex, then the port.
bool parseEndpoint(const QByteArray& text, quint32* address, quint16* port) {
    const QList<QByteArray> parts = text.split(':');
    if (parts.size() != 2) return false;
    bool okAddress = false;
    bool okPort = false;
    const quint32 word = parts[0].toUInt(&okAddress, 16);
    const uint p = parts[1].toUInt(&okPort, 16);
    if (!okAddress || !okPort || p > 0xFFFF) return false;
    *address = ntohl(word);
    *port = quint16(p);
    return true;
}

}  // namespace

QString loopbackPeerKey(const QTcpSocket& socket) {
    bool isV4 = false;
    const quint32 peer = socket.peerAddress().toIPv4Address(&isV4);
    const quint32 local = socket.localAddress().toIPv4Address();
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (isV4 && table.open(QIODevice::ReadOnly)) {
        table.readLine();  // column titles
        while (!table.atEnd()) {
            const QList<QByteArray> columns = table.readLine().simplified().split(' ');
            if (columns.size() < 8) continue;
            quint32 fromAddress = 0, toAddress = 0;
            quint16 fromPort = 0, toPort = 0;
            if (!parseEndpoint(columns[1], &fromAddress, &fromPort) || !parseEndpoint(columns[2], &toAddress, &toPort)) continue;
            if (fromAddress == peer && fromPort == socket.peerPort() && toAddress == local && toPort == socket.localPort())
                return QStringLiteral("uid:") + QString::fromLatin1(columns[7]);
        }
    }
    return socket.peerAddress().toString();
}

}  // namespace kavo::http
