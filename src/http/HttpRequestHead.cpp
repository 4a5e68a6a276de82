#include "http/HttpRequestHead.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace kavo::http {

namespace {

// Every value of a header, in order (names compared without case).
QList<QByteArray> headerValues(const QList<QByteArray>& headerLines, const QByteArray& name) {
    QList<QByteArray> values;
    for (const QByteArray& line : headerLines) {
        const qsizetype colon = line.indexOf(':');
        if (colon >= 0 && line.left(colon).trimmed().toLower() == name) values.append(line.mid(colon + 1).trimmed());
    }
    return values;
}

// The per-start token a request carries: the "kavoToken" cookie, else the query item "token".
QByteArray requestToken(const QList<QByteArray>& headerLines, const QUrl& url) {
    for (const QByteArray& cookies : headerValues(headerLines, "cookie")) {
        for (const QByteArray& cookie : cookies.split(';')) {
            const QByteArray pair = cookie.trimmed();
            if (pair.startsWith("kavoToken=")) return QByteArray::fromPercentEncoding(pair.mid(10));
        }
    }
    return QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
}

// The Host header must name this machine's loopback interface, so a page from a foreign site
// that has rebound its DNS name to 127.0.0.1 cannot read the agent's files.
bool hasLoopbackHost(const QList<QByteArray>& headerLines) {
    for (const QByteArray& line : headerLines) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().toLower() != "host") continue;
        const QByteArray value = line.mid(colon + 1).trimmed().toLower();
        QByteArray host = value;
        QByteArray port;
        if (value.startsWith('[')) {
            const qsizetype close = value.indexOf(']');
            if (close < 0) return false;
            host = value.left(close + 1);
            port = value.mid(close + 1);
        } else if (const qsizetype sep = value.indexOf(':'); sep >= 0) {
            host = value.left(sep);
            port = value.mid(sep);
        }
        if (!port.isEmpty()) {
            if (port.size() < 2 || port[0] != ':') return false;
            if (!std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        }
        return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
    }
    return false;
}

}  // namespace

std::optional<HttpRequestHead> parseRequestHead(const QByteArray& head) {
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) line.chop(1);
    }
    const QList<QByteArray> parts = lines.takeFirst().trimmed().split(' ');
    if (parts.size() < 2) return std::nullopt;
    HttpRequestHead request;
    request.method = parts[0].trimmed();
    const QUrl url(QString::fromUtf8(parts[1].trimmed()));
    request.path = url.path(QUrl::FullyDecoded);
    if (request.path.isEmpty()) request.path = QStringLiteral("/");
    request.token = requestToken(lines, url);
    request.loopbackHost = hasLoopbackHost(lines);
    return request;
}

}  // namespace kavo::http
