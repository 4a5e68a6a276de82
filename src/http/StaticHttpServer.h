#pragma once
// Serves files to the UI's browser over loopback HTTP/1.1: GET and HEAD only, one request
// per connection, a fixed set of headers, plain-text error bodies, and a fallback to the
// root's index.html for paths that name no file (outside "/assets/" and the mounts).

#include <QDir>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <optional>


namespace kavo::http {

class HttpConnection;

class StaticHttpServer : public QObject {
    Q_OBJECT
public:
    explicit StaticHttpServer(const QString& rootPath, QObject* parent = nullptr);

    // The prefix gains a leading and a trailing "/" when it lacks them; the folder is made
    // absolute; an earlier folder of the same prefix is replaced.
    void addMount(QString prefix, const QString& folder);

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
    struct Target {
        QString file;
        QString base;  // the folder the file must lie inside
    };
    std::optional<Target> resolveMount(const QString& path) const;
    void handleRequest(HttpConnection& connection, const QByteArray& head) const;
    void serveFile(HttpConnection& connection, QString path, bool headOnly) const;

    QTcpServer server_;
    QDir root_;
    quint16 port_ = 0;
    QHash<QString, QString> mounts_;
};

}  // namespace kavo::http
