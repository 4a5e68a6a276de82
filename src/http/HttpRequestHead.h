#pragma once
// The request head a client sends, read into what the static server decides on. Pure text
// handling (no sockets, no files), so every byte a local process can send is checked here.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace kavo::http {

struct HttpRequestHead {
    QByteArray method;      // compared byte for byte by the server
    QString path;           // the target's path, fully percent-decoded; "/" when empty
    QByteArray token;       // the per-start token it carries, if any
    bool loopbackHost = false;
};

// The head without its final empty line. The request line is split at every single blank;
// nullopt when it has fewer than two parts. The query and fragment only give the token.
std::optional<HttpRequestHead> parseRequestHead(const QByteArray& head);

}  // namespace kavo::http
