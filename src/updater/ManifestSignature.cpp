/*
 * Accepts a manifest only after its detached Ed25519 signature verifies under the configured
 * public key. Loading goes through fixed gates: decode the key, check the source's scheme, read
 * the manifest, read the signature, verify, and only then parse. Each gate returns early with its
 * own error text, so nothing unverified reaches the parser. The same key decoder serves both the
 * loader and the verifier, so both refuse a missing or malformed key with the same message.
 */
#include "updater/ManifestSignature.h"
#include "updater/UpdaterError.h"

#include "common/JsonFile.h"
#include "updater/ManifestFetch.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace kavo::updater {
namespace {

constexpr qsizetype kPublicKeySize = 32;
constexpr qsizetype kSignatureSize = 64;

// Invalid text yields an empty array, which the callers' exact size checks then refuse, so no
// separate error path is needed. Blanks around the text, such as a final newline, are trimmed
// first.
QByteArray strictBase64(const QByteArray& text) {
    const auto decoded = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

// The manifest's and the signature's bytes from where the source names them.
bool readSource(const QString& source, bool isUrl, QByteArray* bytes, QString* reason) {
    // The true asks for https at the end of any redirects, for the signature as well as for the
    // manifest.
    if (isUrl) return fetchBytes(QUrl(source, QUrl::TolerantMode), true, bytes, reason);
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}

bool decodePublicKey(const QString& publicKeyBase64, QByteArray* key, QString* error) {
    if (publicKeyBase64.trimmed().isEmpty()) {
        setError(error, QStringLiteral("No update public key is configured (\"updatePublicKey\" in Manifest.json): "
                                       "no manifest is accepted for an installation."));
        return false;
    }
    *key = strictBase64(publicKeyBase64.toLatin1());
    // 32 raw bytes are 44 base64 characters with padding; any other decoded length, including the
    // zero of a failed decoding, is refused here.
    if (key->size() != kPublicKeySize) {
        setError(error, QStringLiteral("The update public key is not the base64 text of a 32-byte Ed25519 key."));
        return false;
    }
    return true;
}

}  // namespace

// A missing file, a missing key or a value that is not a string all come out as empty text, which
// the key decoder reports as no key configured.
QString updatePublicKey(const QString& programDir) {
    const QJsonObject manifest = readJsonObject(QDir(programDir).filePath(QStringLiteral("Manifest.json")));
    return manifest.value(QLatin1String("updatePublicKey")).toString().trimmed();
}

bool verifyManifestSignature(const QByteArray& bytes, const QByteArray& signatureText,
                             const QString& publicKeyBase64, QString* error) {
    QByteArray key;
    if (!decodePublicKey(publicKeyBase64, &key, error)) return false;
    const QByteArray signature = strictBase64(signatureText);
    if (signature.size() != kSignatureSize) {
        setError(error, QStringLiteral("Manifest signature is not the base64 text of a 64-byte Ed25519 signature."));
        return false;
    }
    // OpenSSL returns null for a key or context it can't make; the chain below tests both before
    // using them, and the deleters free them on every return.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                    static_cast<size_t>(key.size())),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs the message itself, so there is no digest to name and no streaming.
    const bool verified =
        pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         static_cast<size_t>(signature.size()),
                         reinterpret_cast<const unsigned char*>(bytes.constData()),
                         static_cast<size_t>(bytes.size())) == 1;
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for
    // other errors. Comparing with 1 matters: a plain truth test would take a negative result as
    // success.
    if (!verified) {
        setError(error, QStringLiteral("Manifest signature does not verify against the update public key."));
        return false;
    }
    if (error) error->clear();
    return true;
}

bool loadSignedManifest(const QString& source, const QString& publicKeyBase64, Manifest* out, QString* error) {
    if (!out) {
        setError(error, QStringLiteral("Manifest output pointer is null."));
        return false;
    }
    // A missing or broken key refuses before anything is read.
    QByteArray key;
    if (!decodePublicKey(publicKeyBase64, &key, error)) return false;
    QUrl url;
    const bool isUrl = isNetworkSource(source, &url);
    // A source counts as a network one from the prefix "http", so plain http gets this far and is
    // turned away before any request is made.
    if (isUrl && url.scheme() != QLatin1String("https")) {
        setError(error, QStringLiteral("Manifest source must be a local file or an https URL: %1").arg(source));
        return false;
    }
    QByteArray bytes;
    QString reason;
    if (!readSource(source, isUrl, &bytes, &reason)) {
        setError(error, isUrl ? QStringLiteral("Failed to download manifest: %1").arg(reason)
                              : QStringLiteral("Failed to open manifest file: %1").arg(source));
        return false;
    }
    // The suffix goes on the source text itself, so "dir/m.json" is paired with "dir/m.json.sig"
    // and both are read by the same route.
    const QString signatureSource = source + QStringLiteral(".sig");
    QByteArray signature;
    if (!readSource(signatureSource, isUrl, &signature, &reason)) {
        setError(error, QStringLiteral("Manifest signature not found: %1 (%2)").arg(signatureSource, reason));
        return false;
    }
    // Kept apart from the caller's error so that the source can be added to the text.
    QString verifyError;
    if (!verifyManifestSignature(bytes, signature, publicKeyBase64, &verifyError)) {
        setError(error, QStringLiteral("%1 Manifest: %2").arg(verifyError, source));
        return false;
    }
    // Parses the very bytes that verified. Reading the source again here could yield content the
    // signature does not cover.
    return parseManifest(bytes, out, error);
}

}  // namespace kavo::updater
