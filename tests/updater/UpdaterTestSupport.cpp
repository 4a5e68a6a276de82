/*
 * Supplies what the updater's tests run against: Ed25519 signatures, a self-signed loopback
 * certificate, HTTP(S) servers, hand-built archives and snapshots of folder trees. A TLS test
 * generates a certificate, passes it to a server and keeps a TrustedCertificate alive while its
 * clients connect. LoopbackServer answers from the event loop of the thread it lives on;
 * LoopbackServerThread gives it a thread of its own and sends work there with blocking calls. The
 * servers keep only a pointer to the certificate, so it has to outlive them.
 */
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kavo::test {

struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
};

// Each instance makes a new random pair, so a signature from one SigningKey does not verify with
// the public key of another.
SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    EVP_PKEY_CTX_free(ctx);
}

SigningKey::~SigningKey() { EVP_PKEY_free(impl_->key); }

// This is the bare 32-byte key without a PEM or DER wrapper, which makes 44 base64 characters.
QString SigningKey::publicKeyBase64() const {
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(impl_->key, raw, &size);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(size)).toBase64());
}

QByteArray SigningKey::signBase64(const QByteArray& bytes) const {
    unsigned char signature[64];
    size_t size = sizeof signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument has to be null, and the whole message
    // goes through a single EVP_DigestSign call. `size` goes in as the buffer's capacity and comes
    // back as the signature's length.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(bytes.constData()),
                   static_cast<size_t>(bytes.size()));
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(size)).toBase64();
}

namespace {
// Takes ownership of `bio`. The data pointer leads into the BIO's own buffer, so the bytes are
// copied before the BIO is freed.
QByteArray bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray text(data, size);
    BIO_free(bio);
    return text;
}
}  // namespace

LoopbackCertificate LoopbackCertificate::generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, so a slightly different clock reading does not
    // make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients check an IP address against the subject alternative name, and the CA flag lets this
    // certificate act as its own trust anchor. X509_add_ext stores a copy, so each extension is
    // freed here.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    X509_sign(cert, key, EVP_sha256());

    BIO* certBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    LoopbackCertificate out{QSslCertificate(bioText(certBio), QSsl::Pem),
                            QSslKey(bioText(keyBio), QSsl::Ec, QSsl::Pem)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// The default configuration is shared by the whole process and is copied by whoever uses it, so
// create this before the client. Nested instances must end in reverse order, since each puts back
// the complete configuration it found.
TrustedCertificate::TrustedCertificate(const QSslCertificate& certificate)
    : saved_(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration trusting = saved_;
    trusting.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
}

TrustedCertificate::~TrustedCertificate() { QSslConfiguration::setDefaultConfiguration(saved_); }

// Port 0 lets the system choose a free port, which is known once listen() returns, so url() works
// straight after construction.
LoopbackServer::LoopbackServer(const LoopbackCertificate* tls) : tls_(tls) {
    if (!listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no loopback port");
}

QString LoopbackServer::url(const QString& path) const {
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls_ ? "https" : "http").arg(serverPort()).arg(path);
}

void LoopbackServer::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = nullptr;
    // A stalling server uses a plain socket even when it has a certificate, so the client does not
    // get a TLS handshake either.
    if (tls_ && !stall_) {
        auto* ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(descriptor);
        ssl->setLocalCertificate(tls_->certificate);
        ssl->setPrivateKey(tls_->key);
        // The handshake continues from the event loop, and readyRead then delivers decrypted
        // bytes, so answer() serves both schemes alike.
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
    if (stall_) return;  // kept open, never read, never answered
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
}

void LoopbackServer::answer(QTcpSocket* socket) {
    // A request can arrive in pieces; the bytes so far are kept in a property of the socket until
    // the blank line that ends the header has arrived.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    socket->setProperty("head", head);
    if (!head.contains("\r\n\r\n")) return;
    // Counted before the route is looked up, so requests answered with 404 or 403 count too, while
    // stalled connections do not.
    ++requests_;
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
    // Without a '?' indexOf() gives -1, for which left() returns the whole string: "/a?x=1" and
    // "/a" both become "/a".
    path = path.left(path.indexOf(QLatin1Char('?')));  // routes ignore the query
    const auto it = routes_.constFind(path);
    Response r = it != routes_.constEnd() ? *it : Response{404, "not found", {}};
    // Overrides whatever the route gave. The agent is matched as a prefix of the header's value,
    // so "abc" also rejects "abc/1.0".
    if (!rejectedAgent_.isEmpty() && head.contains("User-Agent: " + rejectedAgent_)) r = Response{403, "no", {}};
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\nContent-Length: " +
                       QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n";
    if (!r.location.isEmpty()) reply += "Location: " + r.location + "\r\n";
    socket->write(reply + "\r\n" + r.body);
    // The socket closes only after the pending reply has been written.
    socket->disconnectFromHost();
}

LoopbackServerThread::LoopbackServerThread(const LoopbackCertificate* tls) {
    anchor_.moveToThread(&thread_);
    thread_.start();
    // The anchor lives on the new thread, so the server and its sockets are created there and
    // belong to it. Blocking guarantees that server_ is set before the next line reads it.
    QMetaObject::invokeMethod(&anchor_, [this, tls] { server_ = new LoopbackServer(tls); }, Qt::BlockingQueuedConnection);
    url_ = [url = server_->url(QString())](const QString& path) { return url + path; };
}

LoopbackServerThread::~LoopbackServerThread() {
    // The server must be deleted on its own thread while that event loop still runs; after quit()
    // nobody would pick up this call and it would block forever.
    QMetaObject::invokeMethod(&anchor_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

// Must not be called from the server's own thread, where the blocking call would wait for itself.
void LoopbackServerThread::configure(const std::function<void(LoopbackServer&)>& configure) {
    QMetaObject::invokeMethod(&anchor_, [this, &configure] { configure(*server_); }, Qt::BlockingQueuedConnection);
}

void writeArchive(const QString& path, const QList<ArchiveMember>& members, const QByteArray& format) {
    archive* a = archive_write_new();
    if (format == "zip") {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    if (archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write archive");
    for (const ArchiveMember& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.constData());
        switch (m.kind) {
        case ArchiveMember::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, m.permissions);
            // The size is part of the entry's header, so it has to be set before the header is
            // written.
            archive_entry_set_size(e, m.content.size());
            break;
        case ArchiveMember::Folder:
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
            break;
        case ArchiveMember::SymLink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_set_symlink(e, m.linkTarget.constData());
            break;
        case ArchiveMember::HardLink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_hardlink(e, m.linkTarget.constData());
            break;
        }
        archive_write_header(a, e);
        // Content given for a folder or a link is ignored; their entries consist of the header
        // alone.
        if (m.kind == ArchiveMember::File && !m.content.isEmpty()) archive_write_data(a, m.content.constData(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Keys are relative to `folder`. Links are tested before folders because isDir() follows a link
// and would report its target; linked folders are listed but not entered. QDir::System is what
// brings in broken links.
QMap<QString, QByteArray> snapshotTree(const QString& folder) {
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString key = QDir(folder).relativeFilePath(path);
        if (info.isSymLink()) out.insert(key, "link:" + QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir()) out.insert(key, "folder");
        else out.insert(key, readTestFile(path));
    }
    return out;
}

void writeTestFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
    f.write(bytes);
}

// A file that cannot be opened reads as empty bytes, so the result alone does not tell a missing
// file from an empty one.
QByteArray readTestFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace kavo::test
