// The "Shell" plug-in: its "__shell__" document rules, and the staged library as the agent loads
// it from the program folder, driven through the plug-in host like the agent drives it.

#include "PluginTestSupport.h"
#include "plugins/DevicePluginManager.h"
#include "plugins/shell/ShellDocument.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gmock/gmock.h>

using namespace kavo;
using namespace kavo::test;

namespace {

// Serves both as the virtual device id and as the id under which the recording host keeps the
// document.
const QString kShell = "__shell__";

// A file that cannot be opened or parsed gives an empty object, which is why the seeding test
// asserts that its defaults are not empty.
QJsonObject readObject(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(ShellSettingsDocument, GlobalSettingsAreReadAsTheAgentReadsThem) {
    // Holds just two of the settings, so the rows with a missing logLevel or enableQtLog show the
    // built-in fallbacks, 2 and false.
    const QJsonObject defaults{{"global", QJsonObject{{"language", "Español"}, {"launchOnStart", true}}}};
    // Language is trimmed, and a value of another type falls back to the default. For switches a
    // number counts by its whole part, so 1 is true and 0.5 is false, and text is false rather
    // than the default. The log level accepts numeric text, drops fractions and is clamped to
    // 0..4, so 9 becomes 4 and -1 becomes 0.
    struct Case {
        const char* key;
        QJsonValue stored;  // undefined: the key is missing
        QJsonValue expected;
    } cases[] = {
        {"language", QJsonValue::Undefined, "Español"},
        {"language", "  简体中文 ", "简体中文"},
        {"language", 5, "Español"},
        {"launchOnStart", QJsonValue::Undefined, true},
        {"launchOnStart", false, false},
        {"launchOnStart", 1, true},
        {"launchOnStart", 0, false},
        {"launchOnStart", 0.5, false},
        {"launchOnStart", "yes", false},
        {"logLevel", QJsonValue::Undefined, 2},
        {"logLevel", 3, 3},
        {"logLevel", "3", 3},
        {"logLevel", 9, 4},
        {"logLevel", -1, 0},
        {"logLevel", 2.5, 2},
        {"enableQtLog", QJsonValue::Undefined, false},
        {"enableJsLog", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QJsonObject global{{"other", "kept"}};
        if (!c.stored.isUndefined())
            global.insert(c.key, c.stored);
        const QJsonObject out = shell::normalizeShellDocument({{"global", global}}, defaults);
        EXPECT_EQ(out["global"][QLatin1String(c.key)], c.expected);
        // Normalizing keeps global members it does not know.
        EXPECT_EQ(out["global"]["other"], "kept");
    }
}

TEST(ShellSettingsDocument, ProfilesOrderAndActiveProfileAreSettledWithoutLosingBindings) {
    // Each entry is damaged in its own way: a binding and a profile of the wrong type, bindings
    // that are text, an order with an unknown, a repeated and an untrimmed id, and an active
    // profile that does not exist.
    const QJsonObject current{
        {"rev", 41},
        {"profiles", QJsonObject{
            {"B", QJsonObject{{"bindings", QJsonObject{{"TalumaM1", QJsonObject{{"sceneProfileId", "P"}, {"extra", 1}}},
                                                       {"Broken", 3}}}}},
            {"A", QJsonObject{{"name", " Stage "}, {"bindings", "not an object"}}},
            {"C", "not a profile"},
        }},
        {"profileOrder", QJsonArray{"B", "X", "B", " A "}},
        {"activeProfile", "X"},
    };
    const QJsonObject out = shell::normalizeShellDocument(current, {});
    EXPECT_EQ(out["schemaVersion"], 2);
    EXPECT_EQ(out["rev"], 41);
    // "C" is text and is dropped, while "A" is repaired: it gets its id, a trimmed name and empty
    // bindings in place of the text.
    EXPECT_EQ(out["profiles"].toObject().keys(), QStringList({"A", "B"}));
    EXPECT_EQ(out["profiles"]["A"], QJsonObject({{"id", "A"}, {"name", "Stage"}, {"bindings", QJsonObject{}}}));
    // A profile without a name takes its id as the name.
    EXPECT_EQ(out["profiles"]["B"]["name"], "B");
    // Only the binding that is not an object goes; the unknown member "extra" inside the good one
    // survives.
    EXPECT_EQ(out["profiles"]["B"]["bindings"],
              QJsonObject({{"TalumaM1", QJsonObject{{"sceneProfileId", "P"}, {"extra", 1}}}}));
    // From B, X, B, " A " the unknown X and the second B are removed and " A " is trimmed, leaving
    // B, A.
    EXPECT_EQ(out["profileOrder"], QJsonArray({"B", "A"}));
    // The missing "X" is replaced by the first profile in the settled order. Key order would have
    // given "A".
    EXPECT_EQ(out["activeProfile"], "B");
}

TEST(ShellSettingsDocument, DocumentWithoutProfilesIsSeeded) {
    const QJsonObject defaults = readObject(QStringLiteral(KAVO_SHELL_SOURCE_DIR) + "/shell-defaults.json");
    ASSERT_FALSE(defaults.isEmpty());
    // An empty "profiles" object counts as having none, so the profiles and the active profile
    // come from the defaults.
    const QJsonObject fromDefaults = shell::normalizeShellDocument({{"profiles", QJsonObject{}}}, defaults);
    EXPECT_EQ(fromDefaults["profiles"], defaults["profiles"]);
    EXPECT_EQ(fromDefaults["activeProfile"], defaults["activeProfile"]);
    EXPECT_EQ(shell::normalizeShellDocument(defaults, defaults), defaults) << "the shipped seed is normal";

    // With neither profiles nor defaults, one profile is made under a new id, an upper-case UUID
    // without braces. The id changes from run to run, so the test reads it from activeProfile and
    // checks its form.
    const QJsonObject fresh = shell::normalizeShellDocument({}, {});
    ASSERT_EQ(fresh["profiles"].toObject().size(), 1);
    const QString id = fresh["activeProfile"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(fresh["profiles"][id]["name"], "default");
    EXPECT_EQ(fresh["profiles"][id]["legacyKey"], "mode_default");
    EXPECT_EQ(fresh["profileOrder"], QJsonArray({id}));
}

TEST(ShellSettingsDocument, OnlyKnownPathsWithValidValuesAreWritten) {
    const QJsonObject doc = shell::normalizeShellDocument(
        {{"profiles", QJsonObject{{"A", QJsonObject{}}, {"B", QJsonObject{}}}}}, {});
    // Writing is stricter than normalizing: level 5 is refused here although normalizing clamps 9
    // to 4, and the number 1 is refused for a switch although it is read as true. Unknown
    // settings, unknown profiles and whole bindings cannot be written. `readBack` is null for
    // refused rows, which never use it.
    struct Case {
        const char* path;
        QJsonValue value;
        bool accepted;
        const char* readBack;
    } cases[] = {
        {"/global/language", "Español", true, "/global/language"},
        {"/global/language", "  ", false, nullptr},
        {"/global/launchOnStart", true, true, "/global/launchOnStart"},
        {"/global/launchOnStart", "yes", false, nullptr},
        {"/global/logLevel", 4, true, "/global/logLevel"},
        {"/global/logLevel", 5, false, nullptr},
        {"/global/logLevel", 1.5, false, nullptr},
        {"/global/enableJsLog", 1, false, nullptr},
        {"/global/update", QJsonObject{{"hasUpdate", false}}, true, "/global/update/hasUpdate"},
        {"/global/update", "later", false, nullptr},
        {"/global/theme", "dark", false, nullptr},
        {"/activeProfile", "B", true, "/activeProfile"},
        {"/activeProfile", "Z", false, nullptr},
        {"/profiles/A/name", "Live", true, "/profiles/A/name"},
        {"/profiles/Z/name", "Live", false, nullptr},
        {"/profiles/A/bindings", QJsonObject{}, false, nullptr},
        {"/", 1, false, nullptr},
        {"", 1, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QJsonObject out{{"untouched", true}};
        QString error;
        EXPECT_EQ(shell::setShellValue(doc, c.path, c.value, &out, &error), c.accepted);
        if (!c.accepted) {
            // A refused write leaves the output object as it was and explains itself through the
            // error text.
            EXPECT_EQ(out, QJsonObject({{"untouched", true}}));
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        QJsonValue stored;
        ASSERT_TRUE(shell::shellValueAt(out, c.readBack, &stored));
        // The update state is an object and is read back through its member path, so that member
        // is compared instead of the whole value.
        EXPECT_EQ(stored, c.value.isObject() ? c.value["hasUpdate"] : c.value);
        // Activating or renaming a profile must neither add nor remove one.
        EXPECT_EQ(out["profiles"].toObject().keys(), doc["profiles"].toObject().keys());
    }
}

TEST(ShellSettingsDocument, StorageFormAndStatePayload) {
    const QJsonObject doc{{"deviceId", kShell}, {"global", QJsonObject{{"language", "Español"}}}};
    // The storage form drops the device id but is otherwise normalized, as the added schemaVersion
    // shows.
    const QJsonObject stored = shell::shellStorageForm(doc);
    EXPECT_FALSE(stored.contains("deviceId"));
    EXPECT_EQ(stored["global"]["language"], "Español");
    EXPECT_EQ(stored["schemaVersion"], 2);

    // An empty document gives an empty payload rather than one made of fallbacks. A partial
    // document is completed: the log level 2 is not in `doc`.
    EXPECT_TRUE(shell::shellStatePayload({}).isEmpty());
    const QJsonObject payload = shell::shellStatePayload(doc);
    EXPECT_EQ(payload["global"]["language"], "Español");
    EXPECT_EQ(payload["global"]["logLevel"], 2);
    EXPECT_TRUE(payload["languages"].toArray().contains("简体中文"));
    EXPECT_FALSE(payload.contains("deviceId"));
}

// The staged program folder, loaded as the agent loads it.
class StagedShell : public ::testing::Test {
protected:
    // Loads the real plug-in from the folder named by the environment. The host is registered
    // before any runtime exists, so the runtime has it from its first message.
    void SetUp() override {
        programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
        ASSERT_FALSE(programDir.isEmpty());
        ASSERT_TRUE(manager.initialize(programDir + "/plugins/devices", programDir, base));
        ASSERT_TRUE(manager.pluginMetadata("Shell", &metadata));
        manager.setHost(&host);
    }

    // Searches from the newest call backwards, so a test sees the latest push of that kind even
    // after several. Without a match it returns an empty object, and comparisons with expected
    // members then fail.
    QJsonObject lastPushed(const QString& op) const {
        for (auto it = host.calls.crbegin(); it != host.calls.crend(); ++it)
            if ((*it)["name"] == "pushToWeb" && (*it)["message"]["op"] == op)
                return (*it)["message"].toObject();
        return {};
    }

    const QUrl base{"http://127.0.0.1:43210/"};
    QString programDir;
    DevicePluginManager manager;
    DevicePluginMetadata metadata;
    RecordingHost host;
};

TEST_F(StagedShell, LoadsFromTheProgramFolderWithAPageUrlAndASeedDocument) {
    EXPECT_EQ(metadata.uiUrl, "http://127.0.0.1:43210/plugins/devices/Shell/ui/index.html");
    EXPECT_EQ(metadata.deviceKey, "shell");
    EXPECT_TRUE(QFile::exists(metadata.uiEntryPath));
    EXPECT_TRUE(QFile::exists(metadata.defaultConfigPath));
    // The shell stands for no hardware: it lists no vid/pid pairs, and its id must not appear
    // among the known device UI maps either.
    EXPECT_TRUE(metadata.vidpids.isEmpty());
    for (const KnownDeviceUiMap& known : manager.knownDeviceUiMaps())
        EXPECT_NE(known.pluginId, "Shell");
    for (const char* file : {"shell.js", "shell.css"})
        EXPECT_TRUE(QFile::exists(metadata.pluginDir + "/ui/" + file)) << file;
}

TEST_F(StagedShell, SeedIsNormalisedOnceARuntimeExists) {
    const QJsonObject seed = readObject(metadata.defaultConfigPath);
    QJsonObject out;
    // Normalizing does not create a runtime, so the first attempt fails. The same call succeeds
    // further down, once the uiReady message has created one.
    EXPECT_FALSE(manager.normalizeVirtualCacheRoot("Shell", kShell, seed, seed, &out));

    // The plug-in takes its document from the host, so the document must be in place before
    // uiReady asks for the state.
    host.setDocument(kShell, seed);
    EXPECT_TRUE(manager.handleVirtualMessage("Shell", kShell, {{"op", "uiReady"}, {"page", "shell"}}));
    const QJsonObject state = lastPushed("shellState");
    EXPECT_EQ(state["deviceId"], kShell);
    EXPECT_EQ(state["source"], "uiReady");
    EXPECT_EQ(state["state"]["global"], seed["global"]);

    ASSERT_TRUE(manager.normalizeVirtualCacheRoot("Shell", kShell, seed, seed, &out));
    EXPECT_EQ(out, seed);
    // The device id is added and must be gone again in the storage form, which makes the result
    // equal to the seed.
    QJsonObject withId = seed;
    withId.insert("deviceId", kShell);
    ASSERT_TRUE(manager.prepareVirtualCacheForStorage("Shell", kShell, withId, &out));
    EXPECT_EQ(out, seed);
}

TEST_F(StagedShell, PageSettingsChangeTheDocumentThroughTheHost) {
    const QJsonObject seed = readObject(metadata.defaultConfigPath);
    host.setDocument(kShell, seed);

    EXPECT_TRUE(manager.handleVirtualMessage(
        "Shell", kShell, {{"op", "set"}, {"page", "shell"}, {"path", "/global/language"}, {"value", "简体中文"},
                          {"requestId", "r1"}}));
    // A setting from the page leads to exactly one replacement of the whole document, with the
    // revision bumped and the profiles unchanged.
    const QList<QJsonObject> replaced = host.callsNamed("replaceCacheRoot");
    ASSERT_EQ(replaced.size(), 1);
    EXPECT_EQ(replaced[0]["deviceId"], kShell);
    EXPECT_EQ(replaced[0]["bumpRevision"], true);
    EXPECT_EQ(replaced[0]["root"]["global"]["language"], "简体中文");
    EXPECT_EQ(replaced[0]["root"]["profiles"], seed["profiles"]);
    // The acknowledgement is compared as a whole: it repeats the path and request id so the page
    // can match it to its request.
    EXPECT_EQ(lastPushed("setAck"), QJsonObject({{"op", "setAck"}, {"page", "shell"}, {"deviceId", kShell},
                                                 {"path", "/global/language"}, {"ok", true}, {"requestId", "r1"}}));
    const QJsonObject state = lastPushed("shellState");
    EXPECT_EQ(state["state"]["global"]["language"], "简体中文");

    // Clears the accepted write's calls; otherwise the checks below would find its
    // replaceCacheRoot.
    host.calls.clear();
    EXPECT_FALSE(manager.handleVirtualMessage(
        "Shell", kShell, {{"op", "set"}, {"path", "/global/launchOnStart"}, {"value", "yes"}}));
    // A refused value leaves the document alone, but the page still receives an acknowledgement
    // with ok false.
    EXPECT_TRUE(host.callsNamed("replaceCacheRoot").isEmpty());
    EXPECT_EQ(lastPushed("setAck")["ok"], false);

    // The agent's own writes (the update state) go through the same rules.
    QJsonObject out;
    QString source;
    // Here the document comes in as an argument and the changed one goes back through `out`. The
    // source text is "shell" followed by the path.
    EXPECT_TRUE(manager.setVirtualCacheValue("Shell", kShell, "/global/update", QJsonObject{{"hasUpdate", true}},
                                             "updater", seed, &out, &source));
    EXPECT_EQ(std::as_const(out)["global"]["update"]["hasUpdate"], true);
    EXPECT_EQ(source, "shell/global/update");
}

TEST_F(StagedShell, PickerOperationsCallTheHost) {
    // Ids are trimmed, and openDevice without a device id is refused. runUpdater fills in what is
    // missing: mode "check", an empty component and page "shell". A given mode is trimmed and
    // lower-cased, so " Apply " becomes "apply". An unknown operation is not handled.
    struct Case {
        QJsonObject message;
        bool handled;
        QJsonObject expectedCall;  // empty: no host call besides state pushes
    } cases[] = {
        {{{"op", "openDevice"}, {"args", QJsonObject{{"deviceId", " {EP-1} "}}}}, true,
         {{"slot", 12}, {"name", "switchToDeviceMode"}, {"deviceId", "{EP-1}"}}},
        {{{"op", "openDevice"}}, false, {}},
        {{{"op", "openShell"}}, true, {{"slot", 11}, {"name", "switchToShellMode"}}},
        {{{"op", "runUpdater"}, {"requestId", " q "}}, true,
         {{"slot", 13}, {"name", "runUpdaterFromUi"}, {"componentId", ""}, {"mode", "check"},
          {"requestId", "q"}, {"page", "shell"}, {"background", false}}},
        {{{"op", "runUpdater"}, {"args", QJsonObject{{"mode", " Apply "}, {"componentId", "KavoStudio"}}}}, true,
         {{"slot", 13}, {"name", "runUpdaterFromUi"}, {"componentId", "KavoStudio"}, {"mode", "apply"},
          {"requestId", ""}, {"page", "shell"}, {"background", false}}},
        {{{"op", "renameDevice"}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.message).toJson(QJsonDocument::Compact).toStdString());
        // All rows share one manager and host, so the calls of the previous row are removed first.
        host.calls.clear();
        EXPECT_EQ(manager.handleVirtualMessage("Shell", kShell, c.message), c.handled);
        // The complete call list is compared, so an additional host call fails the row as well as
        // a wrong one.
        if (c.expectedCall.isEmpty())
            EXPECT_TRUE(host.calls.isEmpty());
        else
            EXPECT_EQ(host.calls, QList<QJsonObject>{c.expectedCall});
    }
}

TEST_F(StagedShell, WithoutHostNothingIsHandled) {
    // Removes the host before the first message, so the runtime is created without one. The
    // uiReady message, handled in the tests above, then returns false.
    manager.setHost(nullptr);
    EXPECT_FALSE(manager.handleVirtualMessage("Shell", kShell, {{"op", "uiReady"}}));
    EXPECT_TRUE(host.calls.isEmpty());
}

}  // namespace
