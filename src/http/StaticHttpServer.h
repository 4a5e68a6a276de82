#pragma once
// Serves files to the UI's browser over loopback HTTP/1.1: GET and HEAD only, one request
// per connection, a fixed set of headers, plain-text error bodies, and a fallback to the
// root's index.html for paths that name no file (outside "/assets/" and the mounts).
//
// Every local process of every user can connect, so the root (the program folder) serves only
// what pages need: its index.html, the UI folder "ui/" and each plug-in's page folder
// "plugins/devices/<plug-in>/ui/"; never logs, Manifest.json or libraries. A mount may require
// the per-start token, sent as the cookie "kavoToken" (which the pages set) or the query item
// "token". Connections are capped per local user and in all; at a cap the newest connection is
// served and the oldest one still waiting for its request head is closed.

#include "http/HttpConnection.h"
#include "http/HttpRequestHead.h"

#include <QDir>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <list>
#include <optional>


namespace kavo::http {

class StaticHttpServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int connectionsPerPeer = 32;  // a browser opens about six at a time
        int connections = 128;
        int headDeadlineMs = HttpConnection::kHeadDeadlineMs;
    };

    explicit StaticHttpServer(const QString& rootPath, QObject* parent = nullptr);

    void setLimits(const Limits& limits) { limits_ = limits; }

    // The prefix gains a leading and a trailing "/" when it lacks them; the folder is made
    // absolute; an earlier folder of the same prefix is replaced. With a token, the mount's
    // files go only to requests that carry it (else 403).
    void addMount(QString prefix, const QString& folder, const QString& token = QString());

    // Listens on 127.0.0.1 only; 0 picks a free port.
    bool start(quint16 port = 0);
    quint16 port() const { return port_; }
    QUrl baseUrl() const;

    // The file a mounted path names, or empty when no mount matches or the rest of the
    // path would leave the mount's folder.
    QString resolveMountedPath(const QString& path) const;

private slots:
    void onNewConnection();

private:
    struct Mount {
        QString folder;
        QString token;
    };
    struct Target {
        QString file;
        QString base;  // the folder the file must lie inside
        QString token;  // the token the request must carry, when not empty
    };
    std::optional<Target> resolveMount(const QString& path) const;
    void handleRequest(HttpConnection& connection, const QByteArray& head) const;
    void serveFile(HttpConnection& connection, const HttpRequestHead& request, bool headOnly) const;
    // Closes the oldest connection (of `peer`, when given) still waiting for its head; false
    // when every one of them is answering.
    bool closeOldestWaiting(const QString* peer);
    void forget(const QTcpSocket* socket);

    QTcpServer server_;
    QDir root_;
    quint16 port_ = 0;
    QHash<QString, Mount> mounts_;
    Limits limits_;
    struct Open {
        QTcpSocket* socket;
        HttpConnection* connection;
        QString peer;
    };
    std::list<Open> open_;  // in the order they were accepted
    QHash<QString, int> peerConnections_;
    int connections_ = 0;
};

}  // namespace kavo::http
