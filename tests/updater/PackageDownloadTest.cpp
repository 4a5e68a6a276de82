/*
 * Checks how a component's package gets into the staging folder and how its digest is verified. A
 * download goes from the URL to a file name, then to a copy of a local file or a network transfer,
 * with curl as the second road when that transfer fails; the digest check is a separate call on
 * the resulting path. Temporary roots keep staging inside the test, and loopback servers play the
 * network, including refusals and stalls.
 */
#include "updater/PackageDownload.h"
#include "updater/UpdaterFolders.h"

#include "TempRoots.h"
#include "UpdaterTestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <gmock/gmock.h>

using namespace kavo::updater;
using kavo::test::readTestFile;
using kavo::test::writeTestFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Sets just what a download needs; the digest stays unset because the tests pass it to the
// verification themselves.
ComponentSpec component(const QString& id, const QString& url) {
    ComponentSpec c;
    c.id = id;
    c.version = "1";
    c.url = url;
    return c;
}

// Gives 64 lower-case hex digits, the form in which mismatch errors print the actual digest.
QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class Download : public ::testing::Test {
protected:
    QString base() const { return QString::fromStdString(roots.base().string()); }
    kavo::test::TempRoots roots;
    // 200003 bytes; the distinct ending makes a copy that lost its tail differ in content.
    const QByteArray body = QByteArray(200000, 'p') + "end";
};

}  // namespace

TEST(PackageFileName, Table) {
    // The name is the last path segment, without the query and percent-decoded. Where that leaves
    // nothing usable, as with a trailing slash or a decoded "..", the component id with its dot
    // replaced plus ".zip" is used. "a%2F.." is such a case: decoded it reads "a/..", which must
    // not become a path.
    const std::pair<QString, QString> cases[] = {
        {"https://example.test/r/app-1.2.zip?token=abc", "app-1.2.zip"},
        {"https://example.test/r/", "KavoStudio_exe.zip"},
        {"HTTPS://example.test/r/a%20b.tar.gz", "a b.tar.gz"},
        {"file:///srv/pkgs/app.zip", "app.zip"},
        {"/srv/pkgs/app.zip", "app.zip"},
        {"pkgs/rel.zip", "rel.zip"},
        {"https://example.test/r/..", "KavoStudio_exe.zip"},
        {"https://example.test/r/%2E%2E", "KavoStudio_exe.zip"},
        {"https://example.test/r/a%2F..", "KavoStudio_exe.zip"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(packageFileName(component("KavoStudio.exe", url)), name) << url.toStdString();
}

TEST_F(Download, AnEmptyUrlCreatesNothing) {
    QString error;
    EXPECT_FALSE(downloadComponentPackage(component("app", ""), nullptr, &error));
    EXPECT_EQ(error, "Component URL is empty: app");
    // The check for an empty URL comes before the staging folder is made.
    EXPECT_FALSE(QFileInfo::exists(roamingRoot() + "/updater/staging"));
}

TEST_F(Download, LocalFilesAreCopiedIntoStaging) {
    const QString source = base() + "/pkgs/app.zip";
    writeTestFile(source, body);
    // A plain path and its file URL lead to the same staging file, so the second round also shows
    // that an existing copy is no obstacle.
    for (const QString& url : {source, "file://" + source}) {
        SCOPED_TRACE(url.toStdString());
        QString path;
        QString error = "stale";
        ASSERT_TRUE(downloadComponentPackage(component("KavoStudio.exe", url), &path, &error)) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(path, stagingRoot() + "/KavoStudio_exe/app.zip");
        EXPECT_EQ(readTestFile(path), body);
        EXPECT_TRUE(verifyPackageSha256(path, sha256(body)));
    }
    QString error;
    EXPECT_FALSE(downloadComponentPackage(component("app", source + ".missing"), nullptr, &error));
    EXPECT_EQ(error, "Local package does not exist: " + source + ".missing");
}

TEST_F(Download, OverLoopbackHttpsWithProgress) {
    const auto cert = kavo::test::LoopbackCertificate::generate();
    const kavo::test::TrustedCertificate trust(cert.certificate);
    kavo::test::LoopbackServerThread server(&cert);
    server.configure([&](kavo::test::LoopbackServer& s) { s.serve("/r/app-1.2.zip", {200, body, {}}); });
    qint64 lastReceived = -1;
    QString path;
    QString error;
    // The query "?t=1" is sent with the request but must not show up in the file name checked
    // below.
    ASSERT_TRUE(downloadComponentPackage(component("app", server.url("/r/app-1.2.zip") + "?t=1"), &path, &error,
                                         [&](qint64 received, qint64) { lastReceived = received; }))
        << error.toStdString();
    EXPECT_EQ(path, stagingRoot() + "/app/app-1.2.zip");
    EXPECT_EQ(readTestFile(path), body);
    // The last progress report has to carry the full size, 200003; the starting value of -1 would
    // remain if the callback were never run.
    EXPECT_EQ(lastReceived, body.size());
    EXPECT_TRUE(verifyPackageSha256(path, sha256(body)));
}

TEST_F(Download, ANetworkFailureFallsBackToCurl) {
    kavo::test::LoopbackServerThread server;
    server.configure([&](kavo::test::LoopbackServer& s) {
        s.serve("/app.zip", {200, body, {}});
        // Turns away only the first road's user agent, so that road fails while curl, which sends
        // another, gets the same file.
        s.rejectUserAgent("KavoStudio-Updater/1.0");
    });
    QString path;
    QString error = "stale";
    ASSERT_TRUE(downloadComponentPackage(component("app", server.url("/app.zip")), &path, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(readTestFile(path), body);
    // One refused request and one from curl; the empty error shows that the first failure is not
    // reported once the fallback succeeds.
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(Download, AFailureOfBothRoadsKeepsBothTexts) {
    kavo::test::LoopbackServerThread server;
    QString error;
    // Nothing is served at this path, so both roads fail, and the combined text has to keep the
    // status and final URL of the first along with curl's message.
    EXPECT_FALSE(downloadComponentPackage(component("app", server.url("/absent.zip")), nullptr, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Download failed for app: "));
    EXPECT_THAT(error.toStdString(), HasSubstr("httpStatus=404"));
    EXPECT_THAT(error.toStdString(), HasSubstr("finalUrl=" + server.url("/absent.zip").toStdString()));
    EXPECT_THAT(error.toStdString(), HasSubstr("curl fallback: curl failed: "));
    EXPECT_THAT(error.toStdString(), HasSubstr("404"));
}

TEST_F(Download, AStalledServerEndsBothRoadsWithinTheirLimits) {
    kavo::test::LoopbackServerThread server;
    server.configure([](kavo::test::LoopbackServer& s) { s.setStall(true); });
    DownloadLimits limits;
    // Each road has its own limit, so both must be shortened: about 300 ms for the transfer and
    // then 500 ms for curl, instead of the defaults.
    limits.transferTimeoutMs = 300;
    limits.curlRunMs = 500;
    QString error;
    EXPECT_FALSE(downloadComponentPackage(component("app", server.url("/app.zip")), nullptr, &error, {}, limits));
    EXPECT_THAT(error.toStdString(), StartsWith("Download failed for app: "));
    EXPECT_THAT(error.toStdString(), HasSubstr("curl fallback: curl timed out."));
}

TEST_F(Download, CurlResultsWithoutAUsableFile) {
    kavo::test::LoopbackServerThread server;
    server.configure([](kavo::test::LoopbackServer& s) { s.serve("/empty.zip", {200, {}, {}}); });
    const QString out = base() + "/out.zip";
    // An older file at the output path must not be mistaken for the result of a transfer that
    // delivered nothing.
    writeTestFile(out, "stale");
    QString error;
    // The server answers 200 with an empty body, so curl itself succeeds and the unusable output
    // is what fails the call.
    EXPECT_FALSE(downloadWithCurl(server.url("/empty.zip"), out, &error));
    EXPECT_EQ(error, "curl completed but output file is missing: " + out);

    DownloadLimits missing;
    missing.curlProgram = base() + "/no-curl";
    EXPECT_FALSE(downloadWithCurl(server.url("/empty.zip"), out, &error, missing));
    EXPECT_EQ(error, "curl not found.");
    EXPECT_FALSE(QFileInfo::exists(out));  // removed before anything else
}

TEST_F(Download, Sha256Verification) {
    const QString path = base() + "/p.zip";
    writeTestFile(path, body);
    const QString digest = sha256(body);
    QString error = "stale";
    // The expected digest may have blanks around it and upper-case digits; it is normalised before
    // the comparison.
    EXPECT_TRUE(verifyPackageSha256(path, "  " + digest.toUpper() + "\n", &error));
    EXPECT_TRUE(error.isEmpty());

    QString wrong = digest;
    // Swaps the first digit for one sure to differ, keeping the length and the hex form, so the
    // mismatch is in the value alone.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const auto before = kavo::test::snapshotTree(base());
    EXPECT_FALSE(verifyPackageSha256(path, wrong, &error));
    EXPECT_EQ(error, "SHA256 mismatch for " + path + ". expected=" + wrong + " actual=" + digest);
    EXPECT_EQ(kavo::test::snapshotTree(base()), before);  // refused with nothing changed, the package kept

    // A blank expected digest is a failure and does not mean that the check is skipped.
    EXPECT_FALSE(verifyPackageSha256(path, "  ", &error));
    EXPECT_THAT(error.toStdString(), HasSubstr(path.toStdString()));
    EXPECT_FALSE(verifyPackageSha256(path + ".missing", digest, &error));
    EXPECT_EQ(error, "Failed to open package for verification: " + path + ".missing");
}
