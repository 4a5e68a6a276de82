/*
 * Pins how manifest JSON becomes a Manifest with its component specs, and how the document is
 * fetched before that. The parsing tests feed literal documents and show where a wrong member
 * falls back to a default, drops one component or refuses the whole document. The loading tests
 * read a temporary file or a loopback server, including one that answers with an error and one
 * that stalls. Parsing and loading share the same outputs, a manifest and an error text.
 */
#include "updater/UpdateManifest.h"

#include "TempRoots.h"
#include "UpdaterTestSupport.h"

#include <QElapsedTimer>
#include <QFile>

#include <gmock/gmock.h>

using namespace kavo::updater;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Wraps a components object in an otherwise valid document. The raw strings end and begin with a
// quotation mark, so the platform name lands between quotes.
QByteArray withComponents(const QByteArray& components, const QByteArray& platform = "linux-x64") {
    return R"({"schemaVersion": 1, "bundleVersion": "2.0.0", "platforms": {")" + platform +
           R"(": {"components": )" + components + "}}}";
}

// The last two members are compared only for accepted documents, so refused rows leave them at 0
// and empty.
struct RootCase {
    const char* name;
    QByteArray document;
    bool accepted;
    int schemaVersion;
    QString bundleVersion;
};

}  // namespace

TEST(UpdateManifest, RootMembersAndTheirFallbacks) {
    // A number in manifestVersion can serve as the schema version but never as the bundle version,
    // so 3 alone is refused. A blank bundleVersion falls back to the trimmed manifestVersion text,
    // giving "v1.2", while a usable one keeps its spaces. A schemaVersion of 1.5 ends as 1, but
    // 4.5 in manifestVersion is refused.
    const RootCase cases[] = {
        {"version text only", R"({"manifestVersion": "2.0.1", "platforms": {}})", true, 1, "2.0.1"},
        {"version number only", R"({"manifestVersion": 3})", false, 0, {}},
        {"schema zero", R"({"schemaVersion": 0, "bundleVersion": "1.0"})", false, 0, {}},
        {"schema not integral", R"({"schemaVersion": 1.5, "bundleVersion": "1.0"})", true, 1, "1.0"},
        {"schema from a number version", R"({"manifestVersion": 4, "bundleVersion": "1.0"})", true, 4, "1.0"},
        {"schema from a fractional version", R"({"manifestVersion": 4.5, "bundleVersion": "1.0"})", false, 0, {}},
        {"blank bundle, framed version text", R"({"bundleVersion": "  ", "manifestVersion": "  v1.2 "})", true, 1, "v1.2"},
        {"bundle kept untrimmed", R"({"bundleVersion": " 1.3 "})", true, 1, " 1.3 "},
        {"bundle of another type", R"({"bundleVersion": 5})", false, 0, {}},
        {"not an object", R"([1, 2])", false, 0, {}},
        {"not JSON", R"({"bundleVersion": )", false, 0, {}},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        // A marker for both outcomes: an accepted document without a channel must clear it, and a
        // refused one must leave it alone.
        m.channel = "untouched";
        QString error = "stale";
        // Stops the test on a mismatch, since the checks below depend on which outcome occurred.
        ASSERT_EQ(parseManifest(c.document, &m, &error), c.accepted) << error.toStdString();
        if (c.accepted) {
            EXPECT_TRUE(error.isEmpty());
            EXPECT_EQ(m.schemaVersion, c.schemaVersion);
            EXPECT_EQ(m.bundleVersion, c.bundleVersion);
            EXPECT_TRUE(m.channel.isEmpty());
        } else {
            EXPECT_EQ(m.channel, "untouched");  // a refused document changes nothing
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

TEST(UpdateManifest, ErrorTexts) {
    Manifest m;
    QString error;
    EXPECT_FALSE(parseManifest("nope", &m, &error));
    EXPECT_EQ(error, "Manifest is not a valid JSON object.");
    EXPECT_FALSE(parseManifest(R"({"manifestVersion": 3})", &m, &error));
    EXPECT_EQ(error, "Manifest version is missing or invalid.");
    // The path does not exist either, so the text shows that the output pointer is checked before
    // the file is opened.
    EXPECT_FALSE(loadManifest("/x", nullptr, &error));
    EXPECT_EQ(error, "Manifest output pointer is null.");
}

TEST(UpdateManifest, ReleaseMembers) {
    Manifest m;
    // There is no platforms member here; a document without one is still accepted.
    ASSERT_TRUE(parseManifest(R"({"bundleVersion": "1", "channel": "beta", "releasedAt": "yesterday",
        "releaseNotes": "notes", "minUpdaterVersion": "0.9", "minInstallerVersion": "0.8", "forceUpdate": true})",
                              &m));
    EXPECT_EQ(m.channel, "beta");
    // The release date is kept as plain text, so a word that is no date passes.
    EXPECT_EQ(m.releasedAt, "yesterday");
    EXPECT_EQ(m.releaseNotes, "notes");
    EXPECT_EQ(m.minUpdaterVersion, "0.9");
    EXPECT_EQ(m.minInstallerVersion, "0.8");
    EXPECT_TRUE(m.forceUpdate);
    // Set by the parser from the platform it serves, as the document does not mention one.
    EXPECT_EQ(m.platform, "linux-x64");
}

TEST(UpdateManifest, ComponentMembers) {
    Manifest m;
    // Mixes good and bad entries to show that a bad one is dropped or defaulted without spoiling
    // its neighbours.
    ASSERT_TRUE(parseManifest(withComponents(R"({
        "app": {"version": "1.2", "kind": "app", "deviceKey": "M1", "required": true, "installStrategy": "replace",
                "restartRequired": true, "url": "https://x/app.zip", "sha256": "ab", "size": 1234.9,
                "scriptPath": "s.sh", "scriptArgs": ["-a", 3, "b"],
                "targets": ["bin/a", {"from": "lib"}, {"from": "x", "to": "y"}, {"to": "only"}, 7, " "]},
        "noversion": {"version": "", "url": "u"},
        "blanks": {"version": "  "},
        "notobject": 5,
        "defaults": {"version": "1", "required": "yes", "size": "9", "scriptArgs": "no", "targets": {}}
    })"), &m));
    // Of the five entries, noversion has an empty version and notobject is no object, so both are
    // dropped. That leaves app, blanks and defaults.
    ASSERT_EQ(m.components.size(), 3);
    const ComponentSpec app = m.components.value("app");
    EXPECT_EQ(app.id, "app");
    EXPECT_EQ(app.version, "1.2");
    EXPECT_EQ(app.kind, "app");
    EXPECT_EQ(app.deviceKey, "M1");
    EXPECT_TRUE(app.required);
    EXPECT_EQ(app.installStrategy, "replace");
    EXPECT_TRUE(app.restartRequired);
    EXPECT_EQ(app.url, "https://x/app.zip");
    EXPECT_EQ(app.sha256, "ab");
    // The fraction of 1234.9 is cut off, not rounded up.
    EXPECT_EQ(app.size, 1234);
    EXPECT_EQ(app.scriptPath, "s.sh");
    // The number becomes an empty string instead of vanishing, so later arguments keep their
    // positions.
    EXPECT_EQ(app.scriptArgs, QStringList({"-a", "", "b"}));
    // Six entries go in and three remain: one without "from", a number and a blank string are
    // skipped.
    ASSERT_EQ(app.targets.size(), 3);
    EXPECT_EQ(app.targets[0].from, "bin/a");
    // A plain string, like an object without "to", uses the same path on both sides.
    EXPECT_EQ(app.targets[0].to, "bin/a");
    EXPECT_EQ(app.targets[1].from, "lib");
    EXPECT_EQ(app.targets[1].to, "lib");
    EXPECT_EQ(app.targets[2].from, "x");
    EXPECT_EQ(app.targets[2].to, "y");

    EXPECT_EQ(m.components.value("blanks").version, "  ");  // no trimming in the version test
    // Each member here has the wrong type and is treated as absent: "yes" is not true, and "9" is
    // not a number.
    const ComponentSpec d = m.components.value("defaults");
    EXPECT_FALSE(d.required);
    EXPECT_EQ(d.size, 0);
    EXPECT_TRUE(d.scriptArgs.isEmpty());
    EXPECT_TRUE(d.targets.isEmpty());
}

// Components listed only for another platform are not an error; the parse succeeds with an empty
// list.
TEST(UpdateManifest, ReadsOnlyThisPlatformsComponents) {
    Manifest m;
    ASSERT_TRUE(parseManifest(withComponents(R"({"a": {"version": "1"}})", "windows-x64"), &m));
    EXPECT_TRUE(m.components.isEmpty());
    ASSERT_TRUE(parseManifest(withComponents(R"({"a": {"version": "1"}})"), &m));
    EXPECT_EQ(m.components.size(), 1);
}

// The component itself is valid, so the missing output alone causes the refusal.
TEST(UpdateManifest, ParseComponentSpecWithoutOutput) {
    EXPECT_FALSE(parseComponentSpec("a", QJsonObject{{"version", "1"}}, nullptr));
}

TEST(UpdateManifest, LocalSources) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/m.json";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"bundleVersion": "1.0"})");
    // Closing writes out the buffered bytes before loadManifest opens the file by its path.
    f.close();

    Manifest m;
    QString error;
    EXPECT_TRUE(loadManifest(path, &m, &error));
    EXPECT_EQ(m.bundleVersion, "1.0");

    // A file URL is not of the http family: it is opened under its whole text, and fails.
    const QString fileUrl = "file://" + path;
    EXPECT_FALSE(loadManifest(fileUrl, &m, &error));
    EXPECT_EQ(error, "Failed to open manifest file: " + fileUrl);
    EXPECT_FALSE(loadManifest(path + ".missing", &m, &error));
    EXPECT_EQ(error, "Failed to open manifest file: " + path + ".missing");
}

// The loader takes http as well as https; limiting the source to https is left to the update
// service.
TEST(UpdateManifest, FetchesOverHttpAndHttpsWhateverTheSchemesCase) {
    const auto cert = kavo::test::LoopbackCertificate::generate();
    const kavo::test::TrustedCertificate trust(cert.certificate);
    kavo::test::LoopbackServer plain;
    // Passing the certificate makes this server speak TLS, while the one above stays on plain
    // http.
    kavo::test::LoopbackServer tls(&cert);
    for (kavo::test::LoopbackServer* server : {&plain, &tls})
        server->serve("/m.json", {200, R"({"bundleVersion": "3.1"})", {}});

    // The third address is the second with its scheme in capitals, which must still be seen as a
    // URL and not as a file path.
    for (const QString& url : {plain.url("/m.json"), tls.url("/m.json"), tls.url("/m.json").replace("https", "HTTPS")}) {
        SCOPED_TRACE(url.toStdString());
        // Fresh in each turn, so a version left by the previous address cannot hide a failed load.
        Manifest m;
        QString error;
        EXPECT_TRUE(loadManifest(url, &m, &error)) << error.toStdString();
        EXPECT_EQ(m.bundleVersion, "3.1");
    }
}

// Nothing is served under this path, so the server's answer must count as a failure and not be
// parsed as a manifest. Only the start of the text is fixed; the rest depends on the network
// layer.
TEST(UpdateManifest, AnHttpErrorIsAFailedDownload) {
    kavo::test::LoopbackServer server;
    Manifest m;
    QString error;
    EXPECT_FALSE(loadManifest(server.url("/absent.json"), &m, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Failed to download manifest: "));
}

TEST(UpdateManifest, AStallingServerEndsTheFetch) {
    kavo::test::LoopbackServer server;
    // The connection is accepted but no answer comes, so only the fetch's own time limit can end
    // the call.
    server.setStall(true);
    Manifest m;
    QString error;
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(loadManifest(server.url("/m.json"), &m, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Failed to download manifest: "));
    // A reason has to follow the prefix, even though no server reply exists to supply one.
    EXPECT_GT(error.size(), QString("Failed to download manifest: ").size());
    // The fetch gives up after 3 s without data (5 s at most); the bound only catches a hang.
    EXPECT_LT(elapsed.elapsed(), 50000);
}
