/*
 * Checks that a manifest is loaded only when its detached signature verifies against the
 * configured public key, and that it is taken only from a local file or over trusted https. The
 * fixture gives each test a fresh folder and key pair; local cases write the manifest and its
 * ".sig" there, network cases serve both from loopback servers. Refusals are told apart by their
 * error text, and by request counts where nothing may be fetched.
 */
#include "updater/ManifestSignature.h"

#include "TempRoots.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>

using namespace kavo::updater;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The only "00" in this text is the package digest, which the tampering test relies on to find the
// byte it changes.
const QByteArray kManifest = R"({"schemaVersion": 1, "bundleVersion": "2.0.0", "platforms": {"linux-x64": {"components":
    {"app": {"version": "2.0.0", "installStrategy": "replace", "url": "https://x/app.zip", "sha256": "00"}}}}})";

// A failed ASSERT here leaves only this helper, not the calling test. The file is closed, and so
// flushed, when f goes out of scope, before the caller reads it.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class SignedManifest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return QDir(QString::fromStdString(dir.str())).filePath(name); }
    // Writes the manifest and, unless `signature` is null, its ".sig" beside it.
    QString place(const QByteArray& bytes, const QByteArray* signature) {
        // Each call in a test reuses the same name, so a ".sig" from an earlier call stays in
        // place when `signature` is null; a caller that needs an unsigned manifest must remove it
        // first.
        const QString p = path("m.json");
        writeFile(p, bytes);
        if (signature) writeFile(p + ".sig", *signature);
        return p;
    }

    kavo::test::TempDir dir;
    kavo::test::SigningKey key;
};

}  // namespace

TEST_F(SignedManifest, AManifestSignedByTheKeyVerifiesAndLoads) {
    const QByteArray signature = key.signBase64(kManifest) + "\n";  // a trailing line end is fine
    Manifest m;
    // Starts non-empty so that the check below proves a successful load clears the text.
    QString error = "stale";
    ASSERT_TRUE(loadSignedManifest(place(kManifest, &signature), key.publicKeyBase64(), &m, &error))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(m.components.value("app").sha256, "00");
}

TEST_F(SignedManifest, TamperedForeignUnsignedOrKeylessManifestsAreRefusedAndChangeNothing) {
    kavo::test::SigningKey other;
    QByteArray tampered = kManifest;
    // Turns the digest "00" into "10": still well-formed JSON, so only the signature can give the
    // change away.
    tampered[tampered.indexOf("00")] = '1';  // one byte of the package digest
    const QByteArray good = key.signBase64(kManifest);
    const QByteArray foreign = other.signBase64(kManifest);
    const QByteArray garbage = "not base64 at all!";
    // Valid base64 that decodes to 63 bytes, one short of a signature, so the length check is
    // reached rather than the decoding one.
    const QByteArray shortSig = QByteArray(63, 'x').toBase64();

    // One refusal: the inputs to place and load, and a part of the error expected. A null
    // signature means that no ".sig" is written.
    struct Case {
        const char* name;
        QByteArray bytes;
        const QByteArray* signature;
        QString key;
        const char* error;
    };
    const Case cases[] = {
        {"changed by a byte", tampered, &good, key.publicKeyBase64(), "does not verify"},
        {"signed by another key", kManifest, &foreign, key.publicKeyBase64(), "does not verify"},
        {"unsigned", kManifest, nullptr, key.publicKeyBase64(), "Manifest signature not found: "},
        {"signature not base64", kManifest, &garbage, key.publicKeyBase64(), "64-byte"},
        {"signature too short", kManifest, &shortSig, key.publicKeyBase64(), "64-byte"},
        {"no key configured", kManifest, &good, QString(), "No update public key is configured"},
        {"key of the wrong size", kManifest, &good, QString::fromLatin1(QByteArray(31, 'k').toBase64()), "32-byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the signature left by the previous round; otherwise the "unsigned" case would
        // find the foreign one.
        QFile::remove(path("m.json.sig"));
        Manifest m;
        // A marker that a load would overwrite with "2.0.0", so a manifest filled in before the
        // refusal would show.
        m.bundleVersion = "untouched";
        QString error;
        EXPECT_FALSE(loadSignedManifest(place(c.bytes, c.signature), c.key, &m, &error));
        EXPECT_THAT(error.toStdString(), HasSubstr(c.error));
        EXPECT_EQ(m.bundleVersion, "untouched");
        EXPECT_TRUE(m.components.isEmpty());
    }
}

TEST_F(SignedManifest, PlainHttpIsRefusedBeforeAnythingIsFetched) {
    kavo::test::LoopbackServer server;
    server.serve("/m.json", {200, kManifest, {}});
    // Manifest and signature are both valid and available, so the scheme alone is the reason for
    // the refusal.
    server.serve("/m.json.sig", {200, key.signBase64(kManifest), {}});
    Manifest m;
    QString error;
    EXPECT_FALSE(loadSignedManifest(server.url("/m.json"), key.publicKeyBase64(), &m, &error));
    EXPECT_EQ(error, "Manifest source must be a local file or an https URL: " + server.url("/m.json"));
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(SignedManifest, HttpsWithTheSignatureBesideTheManifest) {
    const auto cert = kavo::test::LoopbackCertificate::generate();
    const kavo::test::TrustedCertificate trust(cert.certificate);
    kavo::test::LoopbackServer server(&cert);
    server.serve("/m.json", {200, kManifest, {}});
    server.serve("/m.json.sig", {200, key.signBase64(kManifest), {}});
    // Served without a ".sig" beside it; the same bytes load from /m.json, so the absent signature
    // is what makes the second load fail.
    server.serve("/unsigned.json", {200, kManifest, {}});

    Manifest m;
    QString error;
    ASSERT_TRUE(loadSignedManifest(server.url("/m.json"), key.publicKeyBase64(), &m, &error)) << error.toStdString();
    EXPECT_EQ(m.bundleVersion, "2.0.0");

    EXPECT_FALSE(loadSignedManifest(server.url("/unsigned.json"), key.publicKeyBase64(), &m, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Manifest signature not found: " + server.url("/unsigned.json.sig").toStdString()));
}

// The plain server holds a correctly signed pair, so following the redirect would find a manifest
// that verifies. Its request count of zero shows that the redirect target was never contacted.
TEST_F(SignedManifest, ARedirectFromHttpsToHttpIsNotFollowed) {
    const auto cert = kavo::test::LoopbackCertificate::generate();
    const kavo::test::TrustedCertificate trust(cert.certificate);
    kavo::test::LoopbackServer plain;
    plain.serve("/m.json", {200, kManifest, {}});
    plain.serve("/m.json.sig", {200, key.signBase64(kManifest), {}});
    kavo::test::LoopbackServer tls(&cert);
    tls.serve("/m.json", {302, {}, plain.url("/m.json").toLatin1()});

    Manifest m;
    QString error;
    EXPECT_FALSE(loadSignedManifest(tls.url("/m.json"), key.publicKeyBase64(), &m, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Failed to download manifest: "));
    EXPECT_EQ(plain.requests(), 0);
}

// Like the https test above but with no TrustedCertificate set up. The expected text is that of
// the manifest download, so the load ends there and the signature is not reached.
TEST_F(SignedManifest, AnUntrustedCertificateIsRefused) {
    const auto cert = kavo::test::LoopbackCertificate::generate();
    kavo::test::LoopbackServer server(&cert);
    server.serve("/m.json", {200, kManifest, {}});
    Manifest m;
    QString error;
    EXPECT_FALSE(loadSignedManifest(server.url("/m.json"), key.publicKeyBase64(), &m, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Failed to download manifest: "));
}

TEST(UpdatePublicKey, ReadFromTheProgramFoldersManifest) {
    kavo::test::TempDir dir;
    const QString folder = QString::fromStdString(dir.str());
    // The folder has no Manifest.json yet, which gives an empty key rather than an error.
    EXPECT_TRUE(updatePublicKey(folder).isEmpty());
    writeFile(folder + "/Manifest.json", R"({"runtime": {}, "updatePublicKey": "  a2V5  "})");
    // The surrounding blanks are trimmed; the key is returned as its base64 text, not decoded.
    EXPECT_EQ(updatePublicKey(folder), "a2V5");
}
