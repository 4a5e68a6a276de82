#include "http/StaticHttpServer.h"

#include "common/ConstantTime.h"
#include "http/platform/LoopbackPeer.h"

#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

namespace kavo::http {

namespace {

// A cleaned relative path that would leave its folder: a leading "..", a "../" inside, or an
// absolute form (a drive letter and ":/", or a leading "/", which also covers "//").
bool escapesFolder(const QString& cleaned) {
    if (cleaned.startsWith("..") || cleaned.contains("../")) return true;
    if (cleaned.startsWith('/')) return true;
    return cleaned.size() >= 3 && cleaned[0].isLetter() && cleaned[1] == ':' && cleaned[2] == '/';
}

// Whether the file exists as a regular file (links followed) and its real location lies
// inside the real location of `base`, so neither ".." nor a symbolic link leads out of it.
bool isServable(const QString& file, const QString& base) {
    const QFileInfo info(file);
    if (!info.isFile()) return false;
    const QString real = info.canonicalFilePath();
    const QString realBase = QFileInfo(base).canonicalFilePath();
    if (real.isEmpty() || realBase.isEmpty()) return false;
    return real.startsWith(realBase.endsWith('/') ? realBase : realBase + '/');
}

// The folder below the root (relative) whose files a page may load, for a cleaned relative path:
// "" for the root's index.html, "ui" for the UI, "plugins/devices/<plug-in>/ui" for a plug-in's
// pages. Nothing else of the program folder is served.
std::optional<QString> pageFolderOf(const QString& relative) {
    if (relative == QLatin1String("index.html")) return QString();
    const QStringList parts = relative.split('/');
    if (parts.size() >= 2 && parts[0] == QLatin1String("ui")) return parts[0];
    if (parts.size() >= 5 && parts[0] == QLatin1String("plugins") && parts[1] == QLatin1String("devices") &&
        parts[3] == QLatin1String("ui"))
        return parts.mid(0, 4).join('/');
    return std::nullopt;
}

}  // namespace

StaticHttpServer::StaticHttpServer(const QString& rootPath, QObject* parent)
    : QObject(parent), root_(rootPath) {
    connect(&server_, &QTcpServer::newConnection, this, &StaticHttpServer::onNewConnection);
}

void StaticHttpServer::addMount(QString prefix, const QString& folder, const QString& token) {
    if (!prefix.startsWith('/')) prefix.prepend('/');
    if (!prefix.endsWith('/')) prefix.append('/');
    mounts_.insert(prefix, {QFileInfo(folder).absoluteFilePath(), token});
}

bool StaticHttpServer::start(quint16 port) {
    if (!root_.exists()) {
        qDebug().noquote() << "root not exists:" << root_.absolutePath();
        return false;
    }
    if (!server_.listen(QHostAddress::LocalHost, port)) {
        qDebug().noquote() << "listen failed:" << server_.errorString();
        return false;
    }
    port_ = server_.serverPort();
    qDebug().noquote() << "listening on" << baseUrl().toString();
    return true;
}

QUrl StaticHttpServer::baseUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port_));
}

// The caps keep any local user from taking every descriptor of the agent (and with them its pages
// and WebSocket) by holding connections open. Every process of a user counts as one peer, so at a
// cap the newest connection is served and the oldest one still waiting for its head makes room:
// idle connections never refuse the page its files. Only when every place is sending a response
// is the new connection closed at once.
void StaticHttpServer::onNewConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        const QString peer = loopbackPeerKey(*socket);
        const bool peerFull = peerConnections_.value(peer) >= limits_.connectionsPerPeer;
        if ((peerFull || connections_ >= limits_.connections) && !closeOldestWaiting(peerFull ? &peer : nullptr)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++connections_;
        ++peerConnections_[peer];
        auto* connection = new HttpConnection(
            socket, [this](HttpConnection& c, const QByteArray& head) { handleRequest(c, head); },
            limits_.headDeadlineMs);
        open_.push_back({socket, connection, peer});
        connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    }
}

bool StaticHttpServer::closeOldestWaiting(const QString* peer) {
    for (const Open& open : open_) {
        if ((peer && open.peer != *peer) || !open.connection->awaitingHead()) continue;
        QTcpSocket* socket = open.socket;
        forget(socket);
        socket->abort();
        socket->deleteLater();
        return true;
    }
    return false;
}

void StaticHttpServer::forget(const QTcpSocket* socket) {
    const auto it = std::find_if(open_.begin(), open_.end(), [socket](const Open& o) { return o.socket == socket; });
    if (it == open_.end()) return;
    --connections_;
    if (--peerConnections_[it->peer] <= 0) peerConnections_.remove(it->peer);
    open_.erase(it);
}

void StaticHttpServer::handleRequest(HttpConnection& connection, const QByteArray& head) const {
    const std::optional<HttpRequestHead> request = parseRequestHead(head);
    if (!request) {
        connection.sendError(Status::BadRequest, false);
        return;
    }
    const bool headOnly = request->method == "HEAD";
    if (request->method != "GET" && !headOnly) {
        connection.sendError(Status::MethodNotAllowed, headOnly);
        return;
    }
    if (!request->loopbackHost) {
        connection.sendError(Status::Forbidden, headOnly);
        return;
    }
    serveFile(connection, *request, headOnly);
}

std::optional<StaticHttpServer::Target> StaticHttpServer::resolveMount(const QString& path) const {
    // Longer prefixes first, so a nested mount wins over the one around it.
    QStringList prefixes = mounts_.keys();
    std::sort(prefixes.begin(), prefixes.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& prefix : prefixes) {
        if (!path.startsWith(prefix)) continue;
        const QString rest = QDir::cleanPath(path.mid(prefix.size()));
        if (escapesFolder(rest)) return std::nullopt;
        const Mount mount = mounts_.value(prefix);
        return Target{QDir(mount.folder).filePath(rest), mount.folder, mount.token};
    }
    return std::nullopt;
}

QString StaticHttpServer::resolveMountedPath(const QString& path) const {
    const auto target = resolveMount(path);
    return target ? target->file : QString();
}

void StaticHttpServer::serveFile(HttpConnection& connection, const HttpRequestHead& request, bool headOnly) const {
    const QString path = request.path == "/" ? QStringLiteral("/index.html") : request.path;
    QString file;
    if (const auto mounted = resolveMount(path)) {
        if (!mounted->token.isEmpty() &&
            !constantTimeEquals(request.token.toStdString(), mounted->token.toUtf8().toStdString())) {
            connection.sendError(Status::Forbidden, headOnly);
            return;
        }
        // Mounted paths never fall back to index.html.
        if (!isServable(mounted->file, mounted->base)) {
            connection.sendError(Status::NotFound, headOnly);
            return;
        }
        file = mounted->file;
    } else {
        const QString root = root_.absolutePath();
        const QString index = root_.absoluteFilePath("index.html");
        const QString relative = QDir::cleanPath(path.mid(1));
        // Files outside the page folders are treated as absent.
        const auto folder = escapesFolder(relative) ? std::nullopt : pageFolderOf(relative);
        file = root_.absoluteFilePath(relative);
        const QString base = folder && !folder->isEmpty() ? root_.absoluteFilePath(*folder) : root;
        if (!folder || !isServable(file, base)) {
            file = index;
            if (path.startsWith("/assets/") || !isServable(index, root)) {
                connection.sendError(Status::NotFound, headOnly);
                return;
            }
        }
    }
    auto handle = std::make_unique<QFile>(file);
    if (!handle->open(QIODevice::ReadOnly)) {
        connection.sendError(Status::Forbidden, headOnly);
        return;
    }
    connection.sendFile(std::move(handle), headOnly);
}

}  // namespace kavo::http
