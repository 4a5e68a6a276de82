#pragma once
// Who is at the other end of a loopback TCP connection. Every local client comes from a loopback
// address, so the address says nothing about who connected; the owner of the client's socket does,
// and the connection caps count per owner.

#include <QString>

class QTcpSocket;

namespace kavo::http {

// The user id owning the client end of a loopback connection as "uid:<n>", else the peer's
// address (when the system does not say).
QString loopbackPeerKey(const QTcpSocket& socket);

}  // namespace kavo::http
