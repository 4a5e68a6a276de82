/*
 * Covers the updater's record of what is installed: parsing it, writing it, rebuilding it from the
 * install folder, and the folders it is kept in. Some tests work on VersionState values in memory;
 * those on the InstalledState fixture lay out files below temporary roots, call the updater and
 * read the state file back. loadOrInitVersionState joins the pieces, combining the stored file
 * with what the install folder declares and writing the result when it differs. File contents are
 * compared byte for byte, so a change in key order, indentation or escaping fails here.
 */
#include "updater/UpdaterFolders.h"
#include "updater/VersionState.h"

#include "TempRoots.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gmock/gmock.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

using namespace kavo::updater;

namespace {

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper; the
// calling test is marked as failed but carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Malformed text gives an empty object and no error, so a typo in a test's JSON shows up as
// missing values.
QJsonObject json(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// Each test gets its own temporary roots. The fixture creates neither the install folder nor the
// state file, so a test that writes nothing starts like a first run.
class InstalledState : public ::testing::Test {
protected:
    QString install(const QString& rel = {}) const {
        const QString base = QString::fromStdString(roots.base().string()) + "/install";
        return rel.isEmpty() ? base : base + "/" + rel;
    }
    // Spelled out instead of asking localManifestPath(), so the tests notice if the updater starts
    // to look elsewhere.
    QString localFile() const { return QString::fromStdString(roots.roaming().string()) + "/KavoStudio/manifest.json"; }

    kavo::test::TempRoots roots;
};

}  // namespace

TEST(NormalizeVersionText, Table) {
    // Trimming comes first, then exactly one v or V is removed, and nothing is trimmed again:
    // "VV2" keeps "V2", and " v 1" becomes "v 1" and then " 1" with its inner space.
    const std::pair<QString, QString> cases[] = {
        {"  V1.4.0 ", "1.4.0"}, {"v2", "2"}, {"V", ""}, {"VV2", "V2"}, {" v 1", " 1"}, {"1.0", "1.0"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeVersionText(in), out) << in.toStdString();
}

TEST(FlatWriter, ExactBytes) {
    VersionState s;
    s.bundleVersion = "1.4.0";
    s.components.insert("KavoStudio.exe", {"1.4.0", true});
    s.components.insert("driver", {"2.0.0", true});
    s.components.insert("updater.exe", {" 1.2.0 ", true});
    s.components.insert("gone", {"9", false});
    s.components.insert("blank", {"  ", true});
    // Five components make three lines: "gone" is not installed and "blank" has no version once
    // trimmed. The bundle version leads, followed by the ids sorted without regard to case, which
    // puts "driver" before "KavoStudio.exe".
    EXPECT_EQ(serializeLocalManifest(s),
              "{\n"
              "    \"manifestVersion\": \"1.4.0\",\n"
              "    \"driver\": \"2.0.0\",\n"
              "    \"KavoStudio.exe\": \"1.4.0\",\n"
              "    \"updater.exe\": \"1.2.0\"\n"
              "}\n");

    // With neither a bundle version nor components, the braces enclose one empty line.
    EXPECT_EQ(serializeLocalManifest(VersionState{}), "{\n\n}\n");

    VersionState order;
    for (const char* id : {"Zeta", "alpha", "Beta"}) order.components.insert(id, {"1", true});
    EXPECT_EQ(serializeLocalManifest(order),
              "{\n    \"alpha\": \"1\",\n    \"Beta\": \"1\",\n    \"Zeta\": \"1\"\n}\n");

    VersionState escaped;
    escaped.components.insert("a\"b\\c\n\u00e9", {"1", true});
    EXPECT_EQ(serializeLocalManifest(escaped), "{\n    \"a\\\"b\\\\c\\n\xc3\xa9\": \"1\"\n}\n");
}

TEST(ParseVersionState, FlatAndStructuredForms) {
    // In the flat form string members other than manifestVersion are installed components. The
    // number and the blank strings are dropped, which leaves "app" alone.
    const VersionState flat = parseVersionState(json(R"({"manifestVersion": " v1.4 ", "app": "V2.0", "n": 3,
        "empty": "", "blank": "  "})"));
    EXPECT_EQ(flat.bundleVersion, "1.4");
    EXPECT_EQ(flat.components.size(), 1);
    EXPECT_EQ(flat.components.value("app").version, "2.0");
    EXPECT_TRUE(flat.components.value("app").installed);

    // Without a manifestVersion the bundle version is taken from a component, here KavoStudio's
    // 1.1 and not app's 1.0.
    const VersionState derived = parseVersionState(json(R"({"KavoStudio": "1.1", "app": "1.0"})"));
    EXPECT_EQ(derived.bundleVersion, "1.1");

    // The structured form has an explicit flag, and a component without it counts as not
    // installed. Even "c", which is no object, keeps an entry, so three components come back but
    // only "a" is installed.
    const VersionState structured = parseVersionState(json(R"({"schemaVersion": 2, "platform": "p",
        "manifestVersion": "V3", "installedAt": "i", "updatedAt": "u", "installDir": "/d",
        "components": {"a": {"version": " v1 ", "installed": true}, "b": {"version": "2"}, "c": 1}})"));
    EXPECT_EQ(structured.schemaVersion, 2);
    EXPECT_EQ(structured.platform, "p");
    EXPECT_EQ(structured.bundleVersion, "3");
    EXPECT_EQ(structured.installDir, "/d");
    EXPECT_EQ(structured.components.size(), 3);
    EXPECT_EQ(structured.components.value("a").version, "1");
    EXPECT_TRUE(structured.components.value("a").installed);
    EXPECT_FALSE(structured.components.value("b").installed);
    EXPECT_FALSE(structured.components.value("c").installed);

    // An empty structured table reads as flat: its string members become components.
    const VersionState asFlat = parseVersionState(json(R"({"platform": "linux-x64", "installDir": "/d", "components": {}})"));
    EXPECT_EQ(asFlat.components.value("platform").version, "linux-x64");
    EXPECT_EQ(asFlat.components.value("installDir").version, "/d");
}

TEST_F(InstalledState, InstallFolderDeclarationsAndComponentManifests) {
    writeFile(install("Manifest.json"), R"({"manifestVersion": " v1.5 ", "runtime": {"appId": " KavoStudio.exe ",
        "appVersion": "V1.2.0", "updaterId": "updater.exe", "updaterVersion": "1.0"},
        "components": {"updater.exe": "1.1", "num": 3}})");
    writeFile(install("plugins/devices/talumam1/manifest.json"), R"({"id": "talumam1", "version": "v0.3"})");
    // The file name is matched without regard to case.
    writeFile(install("plugins/devices/b/MANIFEST.JSON"), R"({"id": "b", "version": "1"})");
    // Two manifests that must not produce a component: this one has no version, and the next lies
    // in a hidden folder.
    writeFile(install("plugins/devices/noversion/manifest.json"), R"({"id": "x"})");
    writeFile(install(".hidden/manifest.json"), R"({"id": "hidden", "version": "1"})");
    writeFile(install("z/manifest.json"), R"({"id": "talumam1", "version": "0.4"})");  // walked after plugins/

    const VersionState s = initVersionStateFromInstallDir(install());
    EXPECT_EQ(s.bundleVersion, "1.5");
    EXPECT_EQ(s.installDir, install());
    EXPECT_FALSE(s.installedAt.isEmpty());
    EXPECT_EQ(s.components.value("KavoStudio.exe").version, "1.2.0");
    EXPECT_EQ(s.components.value("updater.exe").version, "1.1");  // "components" overwrites "runtime"
    EXPECT_EQ(s.components.value("talumam1").version, "0.4");
    EXPECT_EQ(s.components.value("b").version, "1");
    EXPECT_FALSE(s.components.contains("x"));
    EXPECT_FALSE(s.components.contains("hidden"));
    EXPECT_FALSE(s.components.contains("num"));

    // When manifestVersion is missing, the app version under "runtime" doubles as the bundle
    // version, with its V removed.
    VersionState onlyRuntime;
    writeFile(install("Manifest.json"), R"({"runtime": {"appId": "KavoStudio.exe", "appVersion": "V1.2.0"}})");
    EXPECT_TRUE(readInstallDirManifest(install("Manifest.json"), onlyRuntime));
    EXPECT_EQ(onlyRuntime.bundleVersion, "1.2.0");
    // An id without a version declares nothing, so the call returns false just as it does for an
    // absent file.
    VersionState nothing;
    writeFile(install("Manifest.json"), R"({"runtime": {"appId": "KavoStudio.exe"}})");
    EXPECT_FALSE(readInstallDirManifest(install("Manifest.json"), nothing));
    EXPECT_FALSE(readInstallDirManifest(install("Absent.json"), nothing));
}

TEST(MergeVersionStateSeed, TheInstallFolderWinsAndNothingIsRemoved) {
    VersionState state;
    state.bundleVersion = "1.0";
    state.installDir = "/old";
    state.components.insert("fileOnly", {"3", true});
    state.components.insert("same", {"2", true});
    state.components.insert("older", {"1", true});
    state.components.insert("notInstalled", {"5", false});

    // Each id stands for one rule. "same" changes nothing, "older" gets the seed's version, and
    // "notInstalled" has equal versions, so only its flag flips. "ignored" and "blank" must not
    // create entries, since the seed does not hold them as installed with a version.
    VersionState seed;
    seed.bundleVersion = " v1.1";
    seed.installDir = "/new";
    seed.components.insert("same", {"2", true});
    seed.components.insert("older", {"1.5", true});
    seed.components.insert("notInstalled", {"5", true});
    seed.components.insert("ignored", {"9", false});
    seed.components.insert("blank", {" ", true});

    EXPECT_TRUE(mergeVersionStateSeed(state, seed));
    EXPECT_EQ(state.bundleVersion, "1.1");
    EXPECT_EQ(state.installDir, "/new");
    EXPECT_EQ(state.components.value("fileOnly").version, "3");
    EXPECT_EQ(state.components.value("older").version, "1.5");
    EXPECT_TRUE(state.components.value("notInstalled").installed);
    EXPECT_FALSE(state.components.contains("ignored"));
    EXPECT_FALSE(state.components.contains("blank"));
    // This holds only if the seed's " v1.1" is normalised before it is compared: taken as written,
    // it would differ from the stored "1.1" on each merge and report a change every time.
    EXPECT_FALSE(mergeVersionStateSeed(state, seed));  // a second merge finds nothing to change
}

TEST_F(InstalledState, ANewFileIsBuiltFromTheInstallFolder) {
    writeFile(install("Manifest.json"), R"({"runtime": {"appId": "KavoStudio.exe", "appVersion": "V1.2.0"}})");
    writeFile(install("plugins/devices/talumam1/manifest.json"), R"({"id": "talumam1", "version": "0.3"})");
    // Starts out filled to show that a successful load clears the caller's error text.
    QString error = "stale";
    const VersionState s = loadOrInitVersionState(install(), &error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(s.bundleVersion, "1.2.0");
    EXPECT_EQ(readFile(localFile()),
              "{\n    \"manifestVersion\": \"1.2.0\",\n    \"KavoStudio.exe\": \"1.2.0\",\n    \"talumam1\": \"0.3\"\n}\n");
}

TEST_F(InstalledState, AStoredFileIsMergedWithTheInstallFolder) {
    writeFile(install("Manifest.json"), R"({"manifestVersion": "2.0", "components": {"app": "2.0"}})");
    // The stored bundle is once older and once newer than the folder's 2.0, and both rounds end at
    // 2.0: the install folder wins because it declares a version, not because that version is
    // higher. "extra" survives since the folder says nothing about it.
    for (const char* stored : {"1.0", "3.0"}) {
        SCOPED_TRACE(stored);
        writeFile(localFile(), QByteArray(R"({"manifestVersion": ")") + stored + R"(", "app": "1.0", "extra": "7"})");
        const VersionState s = loadOrInitVersionState(install());
        EXPECT_EQ(s.bundleVersion, "2.0");
        EXPECT_EQ(s.components.value("extra").version, "7");
        EXPECT_EQ(s.installDir, install());
        EXPECT_EQ(readFile(localFile()),
                  "{\n    \"manifestVersion\": \"2.0\",\n    \"app\": \"2.0\",\n    \"extra\": \"7\"\n}\n");
    }
}

TEST_F(InstalledState, AStoredFileWithoutBundleVersionTakesItFromItsComponents) {
    // No install folder exists here, so the stored file is the only source. The bundle version 1.3
    // is filled in for the returned state only; the file keeps even its one-line layout, which a
    // rewrite would have replaced.
    writeFile(localFile(), R"({"app": "1.3"})");
    const VersionState s = loadOrInitVersionState(install());
    EXPECT_EQ(s.bundleVersion, "1.3");
    EXPECT_EQ(s.installDir, install());
    EXPECT_FALSE(s.installedAt.isEmpty());
    EXPECT_EQ(readFile(localFile()), R"({"app": "1.3"})");  // nothing the install folder declares differs
}

TEST_F(InstalledState, AMalformedFileIsRebuilt) {
    writeFile(install("Manifest.json"), R"({"manifestVersion": "2.0"})");
    // Text that does not parse is handled like a missing file: the state is built again from the
    // install folder and written over it.
    writeFile(localFile(), "{ torn");
    const VersionState s = loadOrInitVersionState(install());
    EXPECT_EQ(s.bundleVersion, "2.0");
    EXPECT_EQ(readFile(localFile()), "{\n    \"manifestVersion\": \"2.0\"\n}\n");
}

TEST_F(InstalledState, ANotInstalledComponentIsNotWrittenSoItIsGoneAfterTheNextLoad) {
    VersionState s;
    s.components.insert("keep", {"1", true});
    // The flat file has no place for the installed flag, so the entry is left out when writing,
    // and the absent install folder offers nothing that would bring it back.
    s.components.insert("drop", {"1", false});
    ASSERT_TRUE(writeLocalManifest(s));
    EXPECT_FALSE(loadOrInitVersionState(install()).components.contains("drop"));
}

TEST_F(InstalledState, WritesWaitForTheOtherProgramsLockAndReplaceTheFileWhole) {
    VersionState s;
    s.bundleVersion = "1.0";
    ASSERT_TRUE(writeLocalManifest(s));
    const QByteArray before = readFile(localFile());

    // Another program holds the state file's lock: no write gets through, the old text stays.
    const int fd = ::open(QFile::encodeName(localFile() + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock() locks belong to the open file description, so this separate open() shuts the writer
    // out even within one process. The lock sits on a file beside the manifest, so replacing the
    // manifest does not swap the locked file away.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    s.bundleVersion = "2.0";
    QString error;
    // (The write waits up to its bound for the lock before it gives up.)
    EXPECT_FALSE(writeLocalManifest(s, &error));
    EXPECT_EQ(error, "Failed to write manifest.json: " + localFile());
    EXPECT_EQ(readFile(localFile()), before);
    ::close(fd);

    // Closing the descriptor released the lock, so the same write now succeeds, and it clears the
    // error left by the failed attempt.
    EXPECT_TRUE(writeLocalManifest(s, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(readFile(localFile()), "{\n    \"manifestVersion\": \"2.0\"\n}\n");
}

TEST_F(InstalledState, AFailedWriteOfANewFileIsTheLoadsError) {
    // A folder where the file should be: the new state cannot be written.
    QDir().mkpath(localFile());
    QString error;
    const VersionState s = loadOrInitVersionState(install(), &error);
    EXPECT_EQ(error, "Failed to write manifest.json: " + localFile());
    // A failed write does not spoil the load: the caller still gets the state in memory and learns
    // of the failure through `error`.
    EXPECT_EQ(s.installDir, install());
}

TEST(SetInstalledComponent, TrimsAndNormalises) {
    VersionState s;
    // Of these three calls only the first leaves an entry. A blank id is refused, and so is "v",
    // which has nothing left once its prefix is removed.
    setInstalledComponent(s, " app ", " V1 ");
    setInstalledComponent(s, " ", "1");
    setInstalledComponent(s, "b", "v");
    EXPECT_EQ(s.components.size(), 1);
    EXPECT_EQ(s.components.value("app").version, "1");
    EXPECT_TRUE(s.components.value("app").installed);
    EXPECT_EQ(bundleVersionFromComponents(s), "1");
}

TEST(UpdaterFolders, ComeFromTheSharedRoamingRoot) {
    kavo::test::TempRoots roots;
    const QString roaming = QString::fromStdString(roots.roaming().string()) + "/KavoStudio";
    // Asking for the roaming root only yields a path, as the next check shows; the folders appear
    // when stagingRoot() is called.
    EXPECT_EQ(roamingRoot(), roaming);
    EXPECT_FALSE(QFileInfo::exists(roaming));
    // One call makes the whole chain.
    EXPECT_EQ(stagingRoot(), roaming + "/updater/staging");
    EXPECT_TRUE(QFileInfo(roaming + "/updater/staging").isDir());
    EXPECT_EQ(backupRoot(), roaming + "/updater/backup");
    EXPECT_EQ(localManifestPath(), roaming + "/manifest.json");
    EXPECT_FALSE(QFileInfo::exists(roaming + "/manifest.json"));

    // A file in the updater root's place: the path is still returned; writes inside it fail later.
    QDir(roaming + "/updater").removeRecursively();
    writeFile(roaming + "/updater", "file");
    EXPECT_EQ(updaterRoot(), roaming + "/updater");
    // The file in the way is neither deleted nor replaced by a folder.
    EXPECT_TRUE(QFileInfo(roaming + "/updater").isFile());
}
