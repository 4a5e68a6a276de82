/*
 * Writes small manifests into temporary folders, loads them and compares the resulting fields and
 * the warning. The loader always gives a usable manifest: built-in values stand wherever the file
 * has no usable entry, and the warning is kept for files that could not be read as an object at
 * all. The warning string starts as "stale", so a load that leaves it untouched is noticed.
 */
#include "common/RuntimeManifest.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace kavo;

namespace {

// The file is closed when f is destroyed on return, so the text is on disk before the loader opens
// it.
QString writeManifest(const kavo::test::TempDir& dir, const QByteArray& text) {
    QFile f(QString::fromStdString(dir.str()) + "/Manifest.json");
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return f.fileName();
}

TEST(RuntimeManifest, AnEmptyRuntimeSectionKeepsEveryBuiltInValue) {
    kavo::test::TempDir dir;
    writeManifest(dir, R"({"runtime": {}})");
    QString warning = "stale";
    const RuntimeManifest m = loadRuntimeManifest(QString::fromStdString(dir.str()), &warning);
    EXPECT_TRUE(warning.isEmpty());
    EXPECT_EQ(m.appName, "KavoStudio");
    EXPECT_EQ(m.singleInstanceKey, "KavoStudio_SingleInstance");
    EXPECT_EQ(m.appId, "KavoStudio.exe");
    EXPECT_EQ(m.appVersion, "");
    EXPECT_EQ(m.updaterId, "updater.exe");
    EXPECT_EQ(m.mainExecutable, "KavoStudio.exe");
    EXPECT_EQ(m.updaterExecutable, "KavoUpdater.exe");
    EXPECT_EQ(m.uiRootDir, "ui");
    EXPECT_EQ(m.loadingEntry, "ui/loading.html");
    EXPECT_EQ(m.pluginDevicesDir, "plugins/devices");
    EXPECT_EQ(m.driverRootDir, "driver");
    EXPECT_EQ(m.localUpdateManifest, "UpdateManifest.json");
    EXPECT_EQ(m.updateDefaultComponentId, "KavoStudio.exe");
}

// A missing file, an empty one, broken JSON and a root that is not an object are treated alike,
// down to the same warning with the full path.
TEST(RuntimeManifest, UnreadableFilesGiveDefaultsAndAWarning) {
    const char* contents[] = {nullptr, "", "[1, 2]", "{ not json", "\"text\""};
    for (const char* text : contents) {
        kavo::test::TempDir dir;
        const QString path = QString::fromStdString(dir.str()) + "/Manifest.json";
        if (text) writeManifest(dir, text);
        QString warning = "stale";
        const RuntimeManifest m = loadRuntimeManifest(QString::fromStdString(dir.str()), &warning);
        EXPECT_EQ(warning, "Runtime manifest not found, using defaults: " + path) << (text ? text : "(no file)");
        EXPECT_EQ(m.appName, "KavoStudio");
    }
}

// The last four entries show how uiRootDir is settled. The folder of loadingEntry wins, so
// web/start.html gives "web" although "ui" is configured. An entry without a folder, with or
// without "./", leaves the configured "pages". When only uiRootDir is given, the default entry
// ui/loading.html still decides and the result is "ui".
TEST(RuntimeManifest, EntriesAreTrimmedTextOrKeepTheirDefault) {
    const struct {
        const char* json;
        // A pointer to member lets one table check different fields.
        QString RuntimeManifest::*field;
        const char* expected;
    } cases[] = {
        {R"({"runtime": {"appVersion": " 1.2.3 "}})", &RuntimeManifest::appVersion, "1.2.3"},
        {R"({"runtime": {"appVersion": 5}})", &RuntimeManifest::appVersion, ""},
        {R"({"runtime": {"appName": "   "}})", &RuntimeManifest::appName, "KavoStudio"},
        {R"({"runtime": {"updaterExecutable": "Up.exe"}})", &RuntimeManifest::updaterExecutable, "Up.exe"},
        {R"({"runtime": ["x"]})", &RuntimeManifest::appName, "KavoStudio"},
        {R"({"other": {"appName": "X"}})", &RuntimeManifest::appName, "KavoStudio"},
        {R"({"runtime": {"loadingEntry": "web/start.html", "uiRootDir": "ui"}})", &RuntimeManifest::uiRootDir, "web"},
        {R"({"runtime": {"loadingEntry": "start.html", "uiRootDir": "pages"}})", &RuntimeManifest::uiRootDir, "pages"},
        {R"({"runtime": {"loadingEntry": "./start.html", "uiRootDir": "pages"}})", &RuntimeManifest::uiRootDir, "pages"},
        {R"({"runtime": {"uiRootDir": "pages"}})", &RuntimeManifest::uiRootDir, "ui"},
    };
    for (const auto& c : cases) {
        kavo::test::TempDir dir;
        writeManifest(dir, c.json);
        QString warning = "stale";
        const RuntimeManifest m = loadRuntimeManifest(QString::fromStdString(dir.str()), &warning);
        EXPECT_EQ((m.*(c.field)).toStdString(), c.expected) << c.json;
        // A wrong type or a blank entry is replaced without a warning.
        EXPECT_TRUE(warning.isEmpty()) << c.json;
    }
}

// The suffix is matched without regard to case, and a name without it is returned unchanged.
TEST(RuntimeManifest, ProgramFileNameDropsTheWindowsSuffix) {
    EXPECT_EQ(programFileName("KavoStudio.exe"), "KavoStudio");
    EXPECT_EQ(programFileName("KavoUpdater.EXE"), "KavoUpdater");
    EXPECT_EQ(programFileName("KavoAgent"), "KavoAgent");
}

}  // namespace
