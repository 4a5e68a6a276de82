#pragma once
// What the updater's tests share: Ed25519 keys and signatures made in the test, and loopback
// HTTP(S) servers with a certificate generated in the test.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace kavo::test {

// An Ed25519 key pair: the public key as the base64 text Manifest.json carries.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    QString publicKeyBase64() const;
    // The base64 text of the 64-byte signature over `bytes`, as "<manifest>.sig" holds it.
    QByteArray signBase64(const QByteArray& bytes) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A self-signed certificate for 127.0.0.1 with its private key.
struct LoopbackCertificate {
    QSslCertificate certificate;
    QSslKey key;
    static LoopbackCertificate generate();
};

// While it lives, the default TLS configuration also trusts `certificate`.
class TrustedCertificate {
public:
    explicit TrustedCertificate(const QSslCertificate& certificate);
    ~TrustedCertificate();

private:
    QSslConfiguration saved_;
};

// A server on 127.0.0.1 (a free port) that answers GET requests from a table of paths, over TLS
// when given a certificate. `stall` accepts connections and never says anything.
class LoopbackServer : public QTcpServer {
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray location;  // for redirects
    };

    explicit LoopbackServer(const LoopbackCertificate* tls = nullptr);
    void serve(const QString& path, const Response& response) { routes_.insert(path, response); }
    void setStall(bool stall) { stall_ = stall; }
    // Answers 403 to requests that carry this User-Agent (to send a client to its fallback).
    void rejectUserAgent(const QByteArray& agent) { rejectedAgent_ = agent; }
    QString url(const QString& path) const;
    int requests() const { return requests_.load(); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void answer(QTcpSocket* socket);

    const LoopbackCertificate* tls_;
    QHash<QString, Response> routes_;
    bool stall_ = false;
    QByteArray rejectedAgent_;
    std::atomic<int> requests_{0};
};

// A LoopbackServer on a thread of its own, for clients that block the test's thread (curl).
class LoopbackServerThread {
public:
    explicit LoopbackServerThread(const LoopbackCertificate* tls = nullptr);
    ~LoopbackServerThread();
    // Runs `configure` on the server's thread and waits for it.
    void configure(const std::function<void(LoopbackServer&)>& configure);
    QString url(const QString& path) const { return url_(path); }
    int requests() const { return server_->requests(); }

private:
    QThread thread_;
    QObject anchor_;
    LoopbackServer* server_ = nullptr;
    std::function<QString(const QString&)> url_;
};

// One member of an archive written by the test: a file (`content`), a folder, a symbolic link or
// a hard link, under any name the test wants, escaping ones included.
struct ArchiveMember {
    enum Kind { File, Folder, SymLink, HardLink };
    ArchiveMember(QByteArray n, QByteArray c = {}, Kind k = File, QByteArray target = {}, int mode = 0644)
        : name(std::move(n)), content(std::move(c)), kind(k), linkTarget(std::move(target)), permissions(mode) {}
    // A program as a package carries it.
    static ArchiveMember program(QByteArray n, QByteArray c) { return {std::move(n), std::move(c), File, {}, 0755}; }
    QByteArray name;
    QByteArray content;
    Kind kind;
    QByteArray linkTarget;
    int permissions;  // of a file
};

// Writes a zip ("zip") or a gzip-compressed tar ("tar.gz") archive.
void writeArchive(const QString& path, const QList<ArchiveMember>& members, const QByteArray& format = "zip");

// Every file, folder and link below `folder` (hidden ones included) with its bytes or link
// target, to compare trees byte for byte.
QMap<QString, QByteArray> snapshotTree(const QString& folder);

void writeTestFile(const QString& path, const QByteArray& bytes);
QByteArray readTestFile(const QString& path);

}  // namespace kavo::test
