#pragma once
// Manifests that drive an installation are signed by the release: "<manifest>.sig" beside the
// manifest (path or URL) holds the base64 text of a 64-byte Ed25519 signature over the manifest's
// exact bytes, and the program folder's Manifest.json carries the public key as "updatePublicKey",
// the base64 text of the 32-byte raw key. The package SHA-256 values are trusted only through a
// manifest that verified.

#include "updater/UpdateManifest.h"

#include <QByteArray>
#include <QString>

namespace kavo::updater {

// The "updatePublicKey" text of <programDir>/Manifest.json, trimmed; empty when there is none.
QString updatePublicKey(const QString& programDir);

// True when `signatureText` (base64 of 64 bytes, surrounding blanks allowed) is a valid Ed25519
// signature of `bytes` under `publicKeyBase64`.
bool verifyManifestSignature(const QByteArray& bytes, const QByteArray& signatureText,
                             const QString& publicKeyBase64, QString* error = nullptr);

// loadManifest for an installation: only a local file or an https URL (a redirect to anything
// but https is refused), and only when "<source>.sig" verifies under the key; a missing key
// accepts nothing. On failure `out` is left as it was.
bool loadSignedManifest(const QString& source, const QString& publicKeyBase64, Manifest* out,
                        QString* error = nullptr);

}  // namespace kavo::updater
