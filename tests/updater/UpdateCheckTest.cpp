/*
 * Checks the two halves of an update check: choosing where the manifest comes from, and deciding
 * whether a signed manifest offers something newer than the installed folder. Both tests run
 * tables of cases with inputs from environment variables, temporary folders and a loopback https
 * server. The first looks only at the chosen locations, the channel and the warning. The second
 * writes manifests with detached signatures beside them and compares the result with the versions
 * recorded in the install folder.
 */
#include "updater/UpdateCheck.h"

#include "TempRoots.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>

#include <optional>

using namespace kavo::updater;
using kavo::test::writeTestFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Sets (or unsets, with nullopt) one environment variable for its lifetime.
class ScopedVariable {
public:
    // The old value is read before the new one is set. Only the name's pointer is kept, so the
    // name must outlive this object, as a string literal does.
    ScopedVariable(const char* name, std::optional<QByteArray> value) : name_(name), saved_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        if (value) qputenv(name, *value);
        else qunsetenv(name);
    }
    // A variable that was unset is removed again instead of being left set to an empty value.
    ~ScopedVariable() {
        if (had_) qputenv(name_, saved_);
        else qunsetenv(name_);
    }

private:
    const char* name_;
    QByteArray saved_;
    bool had_;
};

}  // namespace

// The order of precedence is the manifest variable, the configuration's manifestUrl, the entry for
// the channel, then the local fallback. If the configuration cannot be loaded, the manifest
// shipped with the application is used when there is one.
TEST(UpdateSource, Resolution) {
    kavo::test::TempRoots roots;
    const auto cert = kavo::test::LoopbackCertificate::generate();
    // The test's own certificate has to be trusted first, or the https fetches of the
    // configuration would fail.
    const kavo::test::TrustedCertificate trust(cert.certificate);
    kavo::test::LoopbackServer server(&cert);
    const auto serve = [&](const QString& path, const QByteArray& body) { server.serve(path, {200, body, {}}); };
    // The spaces around the address must be trimmed. The file names its own channel, which wins
    // over the channel variable when manifestUrl is used.
    serve("/both.json", R"({"manifestUrl": " https://m.example/u.json ", "channel": "stable", "channels": {"beta": "https://b"}})");
    serve("/channels.json", R"({"channel": "stable", "channels": {"beta": "https://beta.example/m.json"}})");
    // "Beta" does not match the requested "beta", so the lookup falls through to the local
    // manifest.
    serve("/fallback.json", R"({"channels": {"Beta": "https://x"}, "fallbackLocalManifest": "manifests/local.json"})");
    serve("/fallback-url.json", R"({"fallbackLocalManifest": "HTTPS://Example.org/M.json"})");
    serve("/not-an-object.json", "[1]");
    // A relative fallback path is resolved against this folder, so manifests/local.json becomes
    // roaming + "/manifests/local.json". The file is never created here: resolving does not
    // require it to exist.
    const QString roaming = QString::fromStdString(roots.roaming().string()) + "/KavoStudio";
    const QString appDir = QString::fromStdString(roots.base().string()) + "/app";
    QDir().mkpath(appDir);

    // An empty optional means that the variable is unset for the case. The warning is only the
    // start of the expected text, because what follows can depend on the network error.
    struct Case {
        const char* name;
        std::optional<QByteArray> manifestVariable, configVariable, channelVariable;
        bool shipped;
        QString manifestSource, configSource, channel;
        const char* warning;
    };
    // Drops the trailing slash, so that appending "/both.json" does not give two.
    const QByteArray config = server.url("/").chopped(1).toUtf8();
    // With the manifest variable set, the configuration's address is still reported although it is
    // not fetched. When loading the configuration fails, its address comes back empty and the
    // reason goes into the warning.
    const Case cases[] = {
        {"manifest variable", "https://env/m.json", config + "/both.json", "beta", false, "https://env/m.json",
         config + "/both.json", "beta", ""},
        {"manifestUrl wins, with its channel", std::nullopt, config + "/both.json", "beta", false, "https://m.example/u.json",
         config + "/both.json", "stable", ""},
        {"channel variable picks the channel", std::nullopt, config + "/channels.json", "beta", false,
         "https://beta.example/m.json", config + "/channels.json", "beta", ""},
        {"channel key compared exactly, then the fallback", std::nullopt, config + "/fallback.json", "beta", false,
         roaming + "/manifests/local.json", config + "/fallback.json", "beta", ""},
        {"fallback URL kept as written", std::nullopt, config + "/fallback-url.json", std::nullopt, false,
         "HTTPS://Example.org/M.json", config + "/fallback-url.json", "", ""},
        {"unreachable configuration, shipped manifest", std::nullopt, config + "/missing.json", std::nullopt, true,
         appDir + "/UpdateManifest.json", "", "", "Failed to load UpdateConfig.json: "},
        {"unreachable configuration, nothing shipped", std::nullopt, config + "/missing.json", std::nullopt, false, "", "", "",
         "Failed to load UpdateConfig.json: "},
        {"not an object", std::nullopt, config + "/not-an-object.json", std::nullopt, false, "", "", "",
         "Failed to load UpdateConfig.json: Invalid JSON document."},
        {"configuration over plain http", std::nullopt, "http://127.0.0.1:9/UpdateConfig.json", std::nullopt, false, "", "", "",
         "Failed to load UpdateConfig.json: Update configuration must come from an https URL: http://127.0.0.1:9/UpdateConfig.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These three live for one turn of the loop, so each case starts from the surrounding
        // environment and hides any of these variables set there.
        ScopedVariable manifest("KAVO_UPDATE_MANIFEST_URL", c.manifestVariable);
        ScopedVariable configUrl("KAVO_UPDATE_CONFIG_URL", c.configVariable);
        ScopedVariable channel("KAVO_UPDATE_CHANNEL", c.channelVariable);
        // Removing the file matters as much as writing it, since the folder is shared and an
        // earlier case may have left one.
        if (c.shipped) writeTestFile(appDir + "/UpdateManifest.json", "{}");
        else QFile::remove(appDir + "/UpdateManifest.json");
        // The server is shared by all cases, so requests are judged by the difference from this
        // count.
        const int requests = server.requests();
        const UpdateSource source = resolveUpdateSource(appDir);
        EXPECT_EQ(source.manifestSource, c.manifestSource);
        EXPECT_EQ(source.configSource, c.configSource);
        EXPECT_EQ(source.channel, c.channel);
        EXPECT_THAT(source.sourceWarning.toStdString(), StartsWith(c.warning));
        // Every text starts with an empty prefix, so a case without a warning needs this stricter
        // check.
        if (!*c.warning) {
            EXPECT_TRUE(source.sourceWarning.isEmpty());
        }
        if (c.manifestVariable) {
            EXPECT_EQ(server.requests(), requests);  // nothing fetched
        }
    }
}

// A check can succeed and still offer nothing: false is returned for a manifest that cannot be
// used, while hasUpdate tells whether there is something newer.
TEST(UpdateService, OnlyASignedManifestOffersAnUpdate) {
    kavo::test::TempRoots roots;
    kavo::test::SigningKey key;
    const QString base = QString::fromStdString(roots.base().string());
    const QString install = base + "/install";
    // The install folder holds both the versions to compare with and the public key that belongs
    // to the signing key above.
    writeTestFile(install + "/Manifest.json",
                  QJsonDocument(QJsonObject{{"manifestVersion", "1.0.0"},
                                            {"components", QJsonObject{{"KavoStudio.exe", "1.0.0"}, {"fw", "3.0"}}},
                                            {"updatePublicKey", key.publicKeyBase64()}})
                      .toJson());
    // Writes a manifest and, unless told otherwise, its signature under the same name plus ".sig".
    // The signature covers the exact bytes, so the same array is written and signed.
    const auto publish = [&](const QString& name, const QByteArray& components, const QByteArray& bundle, bool sign = true) {
        const QByteArray bytes = R"({"schemaVersion": 1, "bundleVersion": ")" + bundle +
                                 R"(", "platforms": {"linux-x64": {"components": )" + components + "}}}";
        writeTestFile(base + "/" + name, bytes);
        if (sign) writeTestFile(base + "/" + name + ".sig", key.signBase64(bytes));
        return base + "/" + name;
    };
    // Against the installed versions only KavoStudio.exe is newer, 1.1.0 over 1.0.0; fw stays at
    // 3.0. Asking about fw must therefore find nothing even though the bundle has an update.
    const QString newer = publish("newer.json",
                                  R"({"KavoStudio.exe": {"version": "1.1.0", "installStrategy": "replace"},
                                      "fw": {"version": "3.0", "installStrategy": "manual"}})",
                                  "1.1.0");
    const QString same = publish("same.json", R"({"KavoStudio.exe": {"version": "1.0.0", "installStrategy": "replace"}})", "1.0.0");
    const QString unsigned_ = publish("unsigned.json", R"({})", "9.0", false);

    struct Case {
        const char* name;
        QString source;
        QString componentId;
        bool ok;
        bool hasUpdate;
        QString version;
        const char* error;
    };
    // An empty id asks about any component. Spaces around an id are ignored, but its letter case
    // is not. The service refuses plain http although loadManifest itself accepts it.
    const Case cases[] = {
        {"any component", newer, "", true, true, "1.1.0", ""},
        {"the component asked about", newer, " KavoStudio.exe ", true, true, "1.1.0", ""},
        {"a component the plan does not hold", newer, "fw", true, false, "", ""},
        {"another letter case", newer, "kavostudio.exe", true, false, "", ""},
        {"nothing newer", same, "", true, false, "", ""},
        {"unsigned", unsigned_, "", false, false, "", "Manifest signature not found: "},
        {"plain http", "http://127.0.0.1:9/m.json", "", false, false, "", "Manifest source must be a local file or an https URL: "},
        {"no source", "  ", "", false, false, "", "Manifest source is empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateCheckResult result;
        // Old content must not survive, not even in the cases where the check fails.
        result.version = "stale";
        QString error = "stale";
        EXPECT_EQ(UpdateService().checkComponentUpdate(c.source, install, c.componentId, &result, &error), c.ok);
        EXPECT_EQ(result.hasUpdate, c.hasUpdate);
        EXPECT_EQ(result.updateAvailable, c.hasUpdate);
        EXPECT_EQ(result.version, c.version);
        // The trimmed id is returned on failure too.
        EXPECT_EQ(result.componentId, c.componentId.trimmed());
        EXPECT_THAT(error.toStdString(), StartsWith(c.error));
        if (c.ok) {
            EXPECT_TRUE(error.isEmpty());
            // Comes from manifestVersion in the install folder's manifest.
            EXPECT_EQ(result.localBundleVersion, "1.0.0");
            EXPECT_FALSE(result.manifestBundleVersion.isEmpty());
        }
    }

    UpdateCheckResult result;
    ASSERT_TRUE(UpdateService().checkComponentUpdate(newer, install, {}, &result));
    // The availability and the version each appear under two names. No component id was asked for,
    // so the object has no member for it.
    EXPECT_EQ(result.toJson(), (QJsonObject{{"hasUpdate", true}, {"version", "1.1.0"}, {"updateAvailable", true},
                                            {"availableVersion", "1.1.0"}, {"manifestBundleVersion", "1.1.0"},
                                            {"localBundleVersion", "1.0.0"}}));
    QString error;
    // A missing result pointer is reported as an error and not written through.
    EXPECT_FALSE(UpdateService().checkComponentUpdate(newer, install, {}, nullptr, &error));
    EXPECT_EQ(error, "UpdateCheckResult output pointer is null.");
}
