// Loading once, versions, the dirty set, saving and the choice of layout.
#include "common/cache/JsonCacheStore.h"

#include "CacheTestSupport.h"
#include "DeepJson.h"
#include "LogCapture.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

using namespace kavo;
using namespace kavo::test::cache;

namespace {

// Carries its own version, so a load with an empty version argument still has one to fall back on.
// The nested logLevel lets a test tell that these defaults, and not the text on disk, ended up in
// the document.
const QJsonObject kDefaults{{"version", "1.0"}, {"global", QJsonObject{{"logLevel", 2}}}};

// Gives each test a temporary folder of its own and a store whose clock is the stamp member. A
// test moves time forward by assigning stamp and then checks which document changes picked up the
// new value and which kept the old one.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Captures this and reads stamp at call time, so a later assignment to stamp takes effect
        // without setting the source again.
        store.setTimestampSource([this] { return stamp; });
    }
    QString file(const QString& rel) const { return QString::fromStdString(dir.str()) + "/" + rel; }
    QStringList namesIn(const QString& rel, const QString& pattern) const {
        // QDir::System is needed beside QDir::Files because Qt leaves out symbolic links that lead
        // nowhere without it, and one test expects exactly such a link among the files moved
        // aside.
        return QDir(file(rel)).entryList({pattern}, QDir::Files | QDir::System);
    }

    kavo::test::TempDir dir;
    JsonCacheStore store;
    QString stamp = "2026-12-21 10:00:00";
};

// Runs each row with a fresh store and its own folder. A load counts as dirty when the document in
// memory differs from what was on disk: a missing file, a replaced version, a dropped deviceId or
// a supplied updatedData stamp. The row with " 1.0 " on disk stays clean because versions are
// compared after trimming.
TEST_F(StoreTest, LoadResolvesVersionAndDirtiesOnlyWhatItChanged) {
    const struct {
        const char* name;
        const char* onDisk;      // nullptr: no file
        // Passed on untrimmed: " 2.0 " must end up as "2.0", and an empty text must fall back to
        // the version in the defaults.
        const char* versionArg;
        bool loaded;
        const char* version;
        bool dirty;
    } cases[] = {
        {"missing file, version argument", nullptr, " 2.0 ", true, "2.0", true},
        {"missing file, version of the defaults", nullptr, "", true, "1.0", true},
        {"stored version equal after trimming", R"({"version":" 1.0 ","updatedData":"x"})", "1.0", true, " 1.0 ", false},
        {"other stored version", R"({"version":"0.9","updatedData":"x"})", "1.0", true, "1.0", true},
        {"stored deviceId", R"({"version":"1.0","updatedData":"x","deviceId":"D"})", "1.0", true, "1.0", true},
        {"no updatedData", R"({"version":"1.0"})", "1.0", true, "1.0", true},
        {"updatedData not a string", R"({"version":"1.0","updatedData":5})", "1.0", true, "1.0", true},
    };
    for (const auto& c : cases) {
        JsonCacheStore s;
        // c is a reference into the array, so the pointer difference is the row number: the first
        // row uses 0/state.json, the second 1/state.json. No row sees the file of another.
        const QString path = file(QString("%1/state.json").arg(&c - cases));
        if (c.onDisk) writeBytes(path, c.onDisk);
        s.ensureLoaded("dev", path, kDefaults, c.versionArg);
        ASSERT_EQ(s.hasCache("dev"), c.loaded) << c.name;
        EXPECT_EQ(s.root("dev")["version"].toString(), QString(c.version)) << c.name;
        // version() reports the trimmed text while the document keeps the stored one. For the row
        // with " 1.0 " on disk, the root holds " 1.0 " and version() gives "1.0".
        EXPECT_EQ(s.version("dev"), QString(c.version).trimmed()) << c.name;
        EXPECT_EQ(s.isDirty("dev"), c.dirty) << c.name;
        EXPECT_FALSE(s.root("dev").contains("deviceId")) << c.name;
        // Holds for every row, including the one that stored the number 5: a value that is no
        // string is replaced by a stamp.
        EXPECT_TRUE(s.root("dev")["updatedData"].isString()) << c.name;
    }
}

TEST_F(StoreTest, LoadIsRefusedWithoutIdPathDefaultsOrVersion) {
    store.ensureLoaded("", file("a.json"), kDefaults, "1");
    store.ensureLoaded("noPath", "", kDefaults, "1");
    store.ensureLoaded("noDefaults", file("b.json"), {}, "1");
    // The argument trims to nothing and these defaults hold no version either, so neither source
    // can supply one and the load is refused.
    store.ensureLoaded("noVersion", file("c.json"), QJsonObject{{"x", 1}}, " ");
    EXPECT_TRUE(store.dirtyDeviceIds().isEmpty());
    // A refused load leaves no entry behind; reading the root or version of such an id gives empty
    // values.
    for (const char* id : {"", "noPath", "noDefaults", "noVersion"}) EXPECT_FALSE(store.hasCache(id)) << id;
    EXPECT_TRUE(store.root("noVersion").isEmpty());
    EXPECT_TRUE(store.version("noVersion").isEmpty());
}

// The path is bound to the id by the first load. The two files differ in "which", so the test can
// see both where the document was read from and, after a save, which file was written.
TEST_F(StoreTest, SecondLoadWithAnotherPathKeepsTheFirst) {
    writeBytes(file("one.json"), R"({"version":"1.0","updatedData":"x","which":1})");
    writeBytes(file("two.json"), R"({"version":"1.0","updatedData":"x","which":2})");
    store.ensureLoaded("dev", file("one.json"), kDefaults, "1.0");
    store.ensureLoaded("dev", file("two.json"), kDefaults, "1.0");
    EXPECT_EQ(store.root("dev")["which"].toInt(), 1);
    store.replaceRoot("dev", QJsonObject{{"which", 3}}, true);
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    EXPECT_EQ(readJson(file("one.json"))["which"].toInt(), 3);
    EXPECT_EQ(readJson(file("two.json"))["which"].toInt(), 2);
}

TEST_F(StoreTest, ReplaceSetAndMarkChangeOnlyLoadedDocuments) {
    store.replaceRoot("ghost", QJsonObject{{"a", 1}}, true);
    EXPECT_FALSE(store.setValue("ghost", "/a", 1));
    store.markDirty("");
    EXPECT_TRUE(store.dirtyDeviceIds().isEmpty());
    EXPECT_FALSE(store.hasCache("ghost"));

    // The version matches and updatedData is a string, so the load has nothing to correct and the
    // document starts clean. Without that, the dirty checks below could not be traced to the calls
    // they follow.
    writeBytes(file("state.json"), R"({"version":"1.0","updatedData":"old"})");
    store.ensureLoaded("dev", file("state.json"), kDefaults, "1.0");
    ASSERT_FALSE(store.isDirty("dev"));

    // With false as the last argument the root is taken as given: neither the dirty mark nor the
    // caller's updatedData is touched. With true, as in the next call, the document becomes dirty
    // and gets the current stamp.
    store.replaceRoot("dev", QJsonObject{{"a", 1}, {"updatedData", "kept"}}, false);
    EXPECT_FALSE(store.isDirty("dev"));
    EXPECT_EQ(store.root("dev")["updatedData"].toString(), "kept");
    store.replaceRoot("dev", QJsonObject{{"a", 2}}, true);
    EXPECT_TRUE(store.isDirty("dev"));
    EXPECT_EQ(store.root("dev")["updatedData"].toString(), stamp);

    stamp = "2026-12-21 11:00:00";
    // An empty path is refused rather than taken as the whole document, and the document stays as
    // it was.
    EXPECT_FALSE(store.setValue("dev", "", 5));
    EXPECT_EQ(store.root("dev")["a"].toInt(), 2);
    // "b" does not exist yet. The index 0 in the path makes the store create it as an array, so
    // the value is read back with toArray().at(0).
    EXPECT_TRUE(store.setValue("dev", "/b/0", 5));
    EXPECT_EQ(store.root("dev")["b"].toArray().at(0).toInt(), 5);
    EXPECT_EQ(store.root("dev")["updatedData"].toString(), stamp);
    EXPECT_EQ(store.dirtyDeviceIds(), QSet<QString>{"dev"});
}

TEST_F(StoreTest, SavePreparesVersionDeviceIdAndStamp) {
    EXPECT_FALSE(store.savePreparedRoot("ghost", kDefaults, "1", true));

    store.ensureLoaded("dev", file("state.json"), kDefaults, "1.0");
    stamp = "2026-12-21 12:00:00";
    // Both identity fields must be overruled. The version argument of the save is empty, so the
    // loaded "1.0" wins over "9.9", and deviceId must reach neither the memory nor the file.
    const QJsonObject prepared{{"version", "9.9"}, {"deviceId", "D"}, {"value", 0.707}};
    ASSERT_TRUE(store.savePreparedRoot("dev", prepared, "", false));
    EXPECT_TRUE(store.isDirty("dev"));  // clearDirty not asked

    const QJsonObject expected{{"version", "1.0"}, {"value", 0.707}, {"updatedData", stamp}};
    EXPECT_EQ(store.root("dev"), expected);
    EXPECT_EQ(readJson(file("state.json")), expected);

    // A version argument that is not empty replaces the document's version, and clearDirty set to
    // true removes the mark that the save before left in place.
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "2.0", true));
    EXPECT_FALSE(store.isDirty("dev"));
    EXPECT_EQ(store.version("dev"), "2.0");
    EXPECT_EQ(readJson(file("state.json"))["version"].toString(), "2.0");
}

TEST_F(StoreTest, SavingAnUnchangedDocumentWritesNothing) {
    store.ensureLoaded("dev", file("state.json"), kDefaults, "1.0");
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    // The inode shows whether the file was written: a write puts a new file in place of the old
    // one, so the same inode means no write took place. The last part of the test confirms that a
    // real change does give a new inode.
    const ino_t written = inodeOf(file("state.json"));

    stamp = "2026-12-21 10:05:00";  // a later save of the same content keeps the earlier stamp
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    EXPECT_EQ(inodeOf(file("state.json")), written);
    EXPECT_EQ(readJson(file("state.json"))["updatedData"].toString(), "2026-12-21 10:00:00");

    // A real change is written, with the new stamp.
    QJsonObject changed = store.root("dev");
    // logLevel goes from 2 to 3, a difference in content and not just in the stamp, which alone
    // would not lead to a write.
    changed["global"] = QJsonObject{{"logLevel", 3}};
    ASSERT_TRUE(store.savePreparedRoot("dev", changed, "", true));
    EXPECT_NE(inodeOf(file("state.json")), written);
    EXPECT_EQ(readJson(file("state.json"))["updatedData"].toString(), "2026-12-21 10:05:00");
}

TEST_F(StoreTest, FailedWriteKeepsTheDocumentDirtyAndInMemoryAndSaysSo) {
    // A plain file where a folder is needed makes the write fail for root too, whom permission
    // bits would not stop.
    writeBytes(file("blocker"), "a file where the folder should be");
    // One row per layout: the first document is saved compactly, the second has a profiles object
    // and so goes to the tree. They fail at different steps and log different warnings.
    const struct {
        QJsonObject changed;
        QString warning;
    } cases[] = {
        {{{"version", "1.0"}, {"x", 1}}, "settings document write failed deviceId=dev path=" + file("blocker/state.json")},
        {{{"version", "1.0"}, {"x", 1}, {"profiles", QJsonObject{}}}, "profile-files base mkdir failed path=" + file("blocker")},
    };
    for (const auto& c : cases) {
        JsonCacheStore s;
        s.ensureLoaded("dev", file("blocker/state.json"), kDefaults, "1.0");
        // Started after the load, so the captured lines come from the save alone.
        kavo::test::LogCapture log;
        EXPECT_FALSE(s.savePreparedRoot("dev", c.changed, "", true));
        EXPECT_TRUE(s.isDirty("dev"));
        // The new content is already the document in memory although nothing reached the disk, so
        // a later save can try again with it.
        EXPECT_EQ(s.root("dev")["x"].toInt(), 1);
        EXPECT_TRUE(log.has(QtWarningMsg, c.warning)) << log.lines().join("\n").toStdString();
    }
}

TEST_F(StoreTest, LayoutIsChosenByTheRootOrByTheFileOnDisk) {
    const struct {
        const char* name;
        const char* onDisk;
        QJsonObject root;
        bool tree;
    } cases[] = {
        {"profiles object over a compact file", R"({"version":"1.0","updatedData":"x"})",
         QJsonObject{{"profiles", QJsonObject{}}}, true},
        {"no profiles, file on disk is a tree", R"({"version":"1.0","updatedData":"x","storageModel":"profile-files-v1"})",
         QJsonObject{{"a", 1}}, true},
        {"root names the tree", nullptr, QJsonObject{{"storageModel", "profile-files-v1"}}, true},
        {"profiles that are no object", nullptr, QJsonObject{{"profiles", QJsonArray{}}}, false},
        {"nothing says tree", R"({"version":"1.0"})", QJsonObject{{"a", 1}}, false},
    };
    for (const auto& c : cases) {
        const QString path = file(QString("%1/state.json").arg(&c - cases));
        if (c.onDisk) writeBytes(path, c.onDisk);
        // Asks the layout question directly, before any load has touched the file. The save
        // further down must then come to the same answer.
        EXPECT_EQ(isProfileFilesModel(path, c.root), c.tree) << c.name;

        JsonCacheStore s;
        s.ensureLoaded("dev", path, kDefaults, "1.0");
        ASSERT_TRUE(s.savePreparedRoot("dev", c.root, "", true)) << c.name;
        const QJsonObject top = readJson(path);
        EXPECT_EQ(top["storageModel"].toString() == "profile-files-v1", c.tree) << c.name;
        // The index is written for the tree layout even when the root has no profiles at all, as
        // in the row whose file on disk is already a tree.
        EXPECT_EQ(QFileInfo::exists(QFileInfo(path).absolutePath() + "/profiles/index.json"), c.tree) << c.name;
        if (c.tree) {
            EXPECT_FALSE(top.contains("profiles")) << c.name;
            EXPECT_EQ(top["storageSchemaVersion"].toInt(), 2) << c.name;
            EXPECT_EQ(top["indexes"].toObject()["profiles"].toString(), "profiles/index.json") << c.name;
        }
    }
}

// A user's document that cannot be parsed is kept beside the defaults that replace it.
TEST_F(StoreTest, UnparseableDocumentIsMovedAsideBeforeDefaultsReplaceIt) {
    copyTree(fixture("corrupt-state"), file("dev"));
    // Read before the load, since the load moves this file away.
    const QByteArray original = readBytes(file("dev/state.json"));
    ASSERT_FALSE(original.isEmpty());

    store.ensureLoaded("dev", file("dev/state.json"), kDefaults, "1.0");
    EXPECT_TRUE(store.isDirty("dev"));
    EXPECT_EQ(store.root("dev")["global"], kDefaults["global"]);
    const QStringList kept = namesIn("dev", "state.unreadable-*.json");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readBytes(file("dev/" + kept.first())), original);

    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    EXPECT_EQ(readJson(file("dev/state.json"))["global"], kDefaults["global"]);
    // The save writes a new state.json and must leave the copy that was set aside as it is.
    EXPECT_EQ(readBytes(file("dev/" + kept.first())), original);
}

// Nesting beyond the readers' bound counts as unparseable: kept aside, never parsed or copied.
TEST_F(StoreTest, DeeplyNestedDocumentIsKeptAsideLikeAnUnparseableOne) {
    QDir().mkpath(file("dev"));
    // The closing brace completes the object, so only the depth of the arrays can make the store
    // turn this text down.
    const QByteArray deep = QByteArray::fromStdString(R"({"version": "1.0", "global": )" +
                                                      kavo::test::nestedJsonArrays(200) + "}");
    writeBytes(file("dev/state.json"), deep);

    store.ensureLoaded("dev", file("dev/state.json"), kDefaults, "1.0");
    EXPECT_EQ(store.root("dev")["global"], kDefaults["global"]);
    const QStringList kept = namesIn("dev", "state.unreadable-*.json");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readBytes(file("dev/" + kept.first())), deep);
}

// A file that is there but cannot be opened is never written over.
TEST_F(StoreTest, UnopenableDocumentIsNeverOverwritten) {
    QDir().mkpath(file("dev"));
    // The link points to itself, so opening it fails with a loop error for any user, root
    // included.
    ASSERT_EQ(::symlink("state.json", QFile::encodeName(file("dev/state.json")).constData()), 0);  // opens never

    store.ensureLoaded("dev", file("dev/state.json"), kDefaults, "1.0");
    EXPECT_TRUE(store.isDirty("dev"));
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    const QStringList kept = namesIn("dev", "state.unreadable-*.json");
    ASSERT_EQ(kept.size(), 1);
    // The link itself was renamed, not followed. The save then created an ordinary file under the
    // old name.
    EXPECT_TRUE(QFileInfo(file("dev/" + kept.first())).isSymLink());
    EXPECT_EQ(readJson(file("dev/state.json"))["version"].toString(), "1.0");
}

TEST_F(StoreTest, DocumentThatCannotBeMovedAsideBlocksEverySave) {
    copyTree(fixture("corrupt-state"), file("dev"));
    const QByteArray original = readBytes(file("dev/state.json"));
    // Only an immutable folder stops root from renaming; skip where attributes are unsupported.
    if (std::system(("chattr +i " + file("dev").toStdString() + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "chattr +i not available";
    }
    store.ensureLoaded("dev", file("dev/state.json"), kDefaults, "1.0");
    const bool saved = store.savePreparedRoot("dev", store.root("dev"), "", true);
    // Must run before the first check that can leave the test. Otherwise the folder would stay
    // immutable and the temporary directory could not be removed. For the same reason the result
    // of the save is held in a variable and checked afterwards.
    std::system(("chattr -i " + file("dev").toStdString()).c_str());
    EXPECT_FALSE(saved);
    EXPECT_TRUE(store.isDirty("dev"));
    EXPECT_EQ(readBytes(file("dev/state.json")), original);

    // The same store recovers without a new load: the blocked move is tried again as part of this
    // save.
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));  // once it can move, it does
    EXPECT_EQ(namesIn("dev", "state.unreadable-*.json").size(), 1);
}

// Values with more than two decimals survive a load and save untouched.
TEST_F(StoreTest, PreciseValuesSurviveLoadAndSave) {
    copyTree(fixture("precise-numbers"), file("dev"));
    store.ensureLoaded("dev", file("dev/state.json"), kDefaults, "1.0");
    QJsonObject root = store.root("dev");
    // Makes the document differ from the file. An unchanged one would be skipped, and the test
    // would then read back the fixture and not the store's own output.
    root["touched"] = true;
    ASSERT_TRUE(store.savePreparedRoot("dev", root, "", true));

    const QJsonObject eq = readJson(file("dev/state.json"))["eq"].toObject();
    // Exact comparison is intended. Rounding to two decimals would turn 0.707 into 0.71, and 0.004
    // and 1e-8 into 0.
    EXPECT_EQ(eq["q"].toDouble(), 0.707);
    EXPECT_EQ(eq["gateOpen"].toDouble(), 0.004);
    EXPECT_EQ(eq["threshold"].toDouble(), 1e-8);
    EXPECT_EQ(eq["legacyRounded"].toDouble(), 0.71);  // written under the old rule, loads as it was
    EXPECT_TRUE(readBytes(file("dev/state.json")).contains("\"gain\": 2,"));
}

// The allocator's bytes in use, small blocks and mapped ones alike.
size_t heapInUse() {
    // uordblks counts the bytes in use in the allocator's arenas, hblkhd those in blocks mapped on
    // their own. Large buffers land in the second, so either figure alone could miss growth.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Every change replaces the "updatedData" stamp and the value; Qt keeps replaced string bytes in
// the object, so without rebuilds the document held ~12 MB more after these changes.
TEST_F(StoreTest, ReplacedStringsDoNotGrowTheDocumentInMemory) {
    int tick = 0;
    // Pads the counter to nine digits, so the first stamp ends in .000000001Z. Each stamp is a new
    // string of the same length, and its size adds nothing to the measurement.
    store.setTimestampSource([&tick] { return QString("2026-12-21T10:00:00.%1Z").arg(++tick, 9, 10, QChar('0')); });
    store.ensureLoaded("dev", file("state.json"), kDefaults, "1.0");
    const auto change = [this](int i) {
        ASSERT_TRUE(store.setValue("dev", "/global/name", QString("microphone %1").arg(i)));
        // Saves now and then, so that the measurement covers saving as well. As 0 is a multiple
        // too, the first save falls into the warm-up below.
        if (i % 20000 == 0) {
            ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
        }
    };
    // Warm-up: buffers that are allocated once and then kept are in place before the first
    // measurement and do not count as growth.
    for (int i = 0; i < 1000; ++i) change(i);
    const size_t before = heapInUse();
    constexpr int kChanges = 200000;
    for (int i = 1000; i < kChanges; ++i) change(i);
    const size_t after = heapInUse();
    // The subtraction is evaluated only when the check fails. By then after is the larger number,
    // so the unsigned result cannot wrap.
    EXPECT_LT(after, before + 512 * 1024) << "grew by " << (after - before) << " bytes";

    const QJsonObject root = store.root("dev");
    EXPECT_EQ(root["global"].toObject()["name"].toString(), QString("microphone %1").arg(kChanges - 1));
    EXPECT_EQ(root["global"].toObject()["logLevel"].toInt(), 2);
    // tick is the number of the last stamp handed out, so the document must hold the newest one,
    // however many stamps the load and the saves used up.
    EXPECT_EQ(root["updatedData"].toString(), QString("2026-12-21T10:00:00.%1Z").arg(tick, 9, 10, QChar('0')));
}

}  // namespace
