// The profile tree: round trips, storage ids, stale folders, failures and the files that must
// survive whatever the store could not read.
#include "common/cache/JsonCacheStore.h"

#include "CacheTestSupport.h"
#include "LogCapture.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QDir>

using namespace kavo;
using namespace kavo::test::cache;

namespace {

// The ids are upper case because folder names use that form. They also sort in the order P1, P2
// and E1, E2, E3. QJsonObject returns its keys sorted, and the expected key lists below rely on
// it.
const QString P1 = "4F0C2B8E-6A1D-4C3B-9E7F-0A1B2C3D4E5F";
const QString P2 = "7A3E91C4-2B5D-4E6F-8A9B-C0D1E2F3A4B5";
const QString E1 = "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5";
const QString E2 = "2D3E4F5A-6B7C-4D8E-9FA0-B1C2D3E4F5A6";
const QString E3 = "3E4F5A6B-7C8D-4E9F-A0B1-C2D3E4F5A6B7";

// Holds nothing but a version, so a profile seen after a load with these defaults must have come
// from the disk.
const QJsonObject kDefaults{{"version", "1.0"}};

// Relative to the folder of state.json, which is also how the index files record their paths.
QString profileDir(const QString& id) { return "profiles/" + id + ".kavoProfile"; }
QString eqDir(const QString& profile, const QString& eq) { return profileDir(profile) + "/eqProfiles/" + eq + ".kavoEqProfile"; }

// P1 holds E1 and E2, P2 holds E3 and guid(4). Two entries on each level let a test delete or
// damage one and check that its neighbour is left alone.
QJsonObject twoProfileDocument() {
    return deviceDocument({{P1, profile(P1, "Podcast", {{E1, eqProfile(E1, "Warm", 1.5)}, {E2, eqProfile(E2, "Bright", -2.25)}})},
                           {P2, profile(P2, "Stream", {{E3, eqProfile(E3, "Flat", 0.0)}, {guid(4), eqProfile(guid(4), "Air", 3.0)}})}});
}

// The document with profile P2 deleted and the EQ profiles of P1 edited.
template <typename Edit>
QJsonObject withoutP2ChangingP1Eq(QJsonObject doc, Edit edit) {
    // QJsonObject hands out nested objects by value. Each level is therefore taken out, changed
    // and put back from the inside outwards; leaving out one of the assignments would silently
    // lose the edit.
    QJsonObject profiles = doc["profiles"].toObject();
    profiles.remove(P2);
    QJsonObject p1 = profiles[P1].toObject();
    QJsonObject chain = p1["EqChain"].toObject();
    QJsonObject eqs = chain["eqProfiles"].toObject();
    edit(eqs);
    chain["eqProfiles"] = eqs;
    p1["EqChain"] = chain;
    profiles[P1] = p1;
    doc["profiles"] = profiles;
    return doc;
}

// Works on a device folder "dev" inside a temporary directory. Tests write through the store
// member and check the result in two ways: by looking at the files themselves and by calling
// reload(), which sees only what reached the disk.
class ProfileFilesTest : public ::testing::Test {
protected:
    // A constant stamp, so that documents from different stores and saves can be compared whole,
    // updatedData included.
    void SetUp() override { store.setTimestampSource([] { return QString("2026-12-21 10:00:00"); }); }
    QString file(const QString& rel) const { return QString::fromStdString(dir.str()) + "/dev/" + rel; }
    QString top() const { return file("state.json"); }

    // Loads the device's document in a fresh store, as the next start of the program would.
    QJsonObject reload() const {
        JsonCacheStore fresh;
        fresh.ensureLoaded("dev", top(), kDefaults, "1.0");
        return fresh.root("dev");
    }
    bool save(const QJsonObject& doc) {
        // Has an effect on the first call only, because a second load of the same id changes
        // nothing. Tests can therefore call save() repeatedly on one store.
        store.ensureLoaded("dev", top(), kDefaults, "1.0");
        return store.savePreparedRoot("dev", doc, "", true);
    }
    // Sorted by name, so that the result can be compared with a fixed list.
    QStringList folders(const QString& rel) const { return QDir(file(rel)).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name); }

    kavo::test::TempDir dir;
    JsonCacheStore store;
};

TEST_F(ProfileFilesTest, DeviceWithSeveralProfilesAndEqProfilesRoundTrips) {
    QJsonObject doc = twoProfileDocument();
    QJsonObject profiles = doc["profiles"].toObject();
    profiles.insert("Default", QJsonObject{{"name", "Default"}, {"isPreset", 1}});  // no id, no chain
    doc["profiles"] = profiles;
    ASSERT_TRUE(save(doc));

    const QJsonObject topDoc = readJson(top());
    EXPECT_FALSE(topDoc.contains("profiles"));
    EXPECT_EQ(topDoc["storageModel"].toString(), "profile-files-v1");
    EXPECT_EQ(topDoc["rev"].toInt(), 3);
    const QJsonObject index = readJson(file("profiles/index.json"));
    EXPECT_EQ(index["schemaVersion"].toInt(), 1);
    const QJsonObject entry = index["profiles"].toObject()[P1].toObject();
    // Compares the whole entry, so a field added to the index or left out of it fails here.
    EXPECT_EQ(entry, (QJsonObject{{"id", P1}, {"storageId", P1}, {"legacyKey", P1}, {"name", "Podcast"},
                                  {"path", profileDir(P1) + "/profile.json"}, {"isPreset", 0}}));
    const QJsonObject profileFile = readJson(file(profileDir(P1) + "/profile.json"));
    // The EQ profiles are cut out of profile.json and stored in files of their own; the rest of
    // the chain stays with the profile.
    EXPECT_FALSE(profileFile["EqChain"].toObject().contains("eqProfiles"));
    EXPECT_EQ(readJson(file(eqDir(P1, E2) + "/eqProfile.json")), eqProfile(E2, "Bright", -2.25));
    // guid(4) comes first because keys are sorted, not because of the order in which the profiles
    // were added.
    EXPECT_EQ(readJson(file(profileDir(P2) + "/eqProfiles/index.json"))["eqProfiles"].toObject().keys(),
              (QStringList{guid(4), E3}));

    const QJsonObject loaded = reload();
    // These keys describe how the tree is stored. They belong to the file and must not leak into
    // the document that callers see.
    for (const char* key : {"storageSchemaVersion", "storageModel", "indexes"}) EXPECT_FALSE(loaded.contains(key)) << key;
    // Starts from the store's document and not from doc, because the save itself sets fields such
    // as updatedData.
    QJsonObject expected = store.root("dev");
    QJsonObject expectedProfiles = expected["profiles"].toObject();
    // A profile stored without identity or chain comes back with its identity filled in, and
    // still without a chain.
    expectedProfiles["Default"] = QJsonObject{{"id", "Default"}, {"name", "Default"}, {"legacyKey", "Default"}, {"isPreset", 1}};
    expected["profiles"] = expectedProfiles;
    EXPECT_EQ(loaded, expected);
}

TEST_F(ProfileFilesTest, StorageIdsComeFromGuidKeysOrStayWithTheirIndexEntry) {
    const QString lower = P1.toLower();
    ASSERT_TRUE(save(deviceDocument({{lower, profile(lower, "Lower", {})}, {"Default", profile("Default", "Default", {})}})));
    const QJsonObject entries = readJson(file("profiles/index.json"))["profiles"].toObject();
    // The folder id is the upper-case form of the key, while "id" in the line below keeps the
    // spelling of the document.
    EXPECT_EQ(entries[lower].toObject()["storageId"].toString(), P1);
    EXPECT_EQ(entries[lower].toObject()["id"].toString(), lower);
    EXPECT_TRUE(QFileInfo::exists(file(profileDir(P1) + "/profile.json")));

    // "Default" is no GUID, so no folder name can be derived from it. The store makes one up, and
    // only the index entry ties the profile to its folder from then on.
    const QString random = entries["Default"].toObject()["storageId"].toString();
    EXPECT_TRUE(isGuidText(random));
    EXPECT_NE(random, P1);

    // Later saves, also by another store after a restart, find the same folder again.
    for (int round = 0; round < 2; ++round) {
        // A new store in each round knows nothing of the earlier ones, so it can find the made-up
        // id only on disk.
        JsonCacheStore next;
        next.ensureLoaded("dev", top(), kDefaults, "1.0");
        QJsonObject doc = next.root("dev");
        QJsonObject profiles = doc["profiles"].toObject();
        QJsonObject d = profiles["Default"].toObject();
        // -30 in the first round and -31 in the second, so that the profile really changes and has
        // to be written each time.
        d["Gate"] = QJsonObject{{"threshold", -30 - round}};
        profiles["Default"] = d;
        doc["profiles"] = profiles;
        ASSERT_TRUE(next.savePreparedRoot("dev", doc, "", true));
        EXPECT_EQ(readJson(file("profiles/index.json"))["profiles"].toObject()["Default"].toObject()["storageId"].toString(), random);
        // A storage id made up anew would show here as a third folder.
        EXPECT_EQ(folders("profiles").size(), 2);
    }
}

TEST_F(ProfileFilesTest, ProfilesWhoseGuidsDifferOnlyInCaseKeepTheirOwnFolders) {
    // Both keys have the same upper-case form, so deriving the folder from the key alone would
    // send two profiles to one folder and one would overwrite the other.
    copyTree(fixture("guid-case-collision"), file(""));
    store.ensureLoaded("dev", top(), kDefaults, "1.0");
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));

    EXPECT_EQ(folders("profiles").size(), 2);
    const QJsonObject loaded = reload()["profiles"].toObject();
    // Upper-case letters sort before lower-case ones, so P1 precedes its lower-case twin.
    ASSERT_EQ(loaded.keys(), (QStringList{P1, P1.toLower()}));
    EXPECT_EQ(loaded[P1].toObject()["name"].toString(), "Podcast");
    EXPECT_EQ(loaded[P1.toLower()].toObject()["name"].toString(), "Imported podcast");
    EXPECT_FALSE(loaded[P1.toLower()].toObject()["EqChain"].toObject()["enabled"].toBool());

    // The folders are stable: saving the same document again writes nothing.
    const auto before = snapshot(file(""));
    // Would also reveal a file that was rewritten with the very same bytes.
    const ino_t profileInode = inodeOf(file(profileDir(P1) + "/profile.json"));
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    EXPECT_EQ(snapshot(file("")), before);
    EXPECT_EQ(inodeOf(file(profileDir(P1) + "/profile.json")), profileInode);
}

TEST_F(ProfileFilesTest, DeletedProfilesAndEqProfilesLoseTheirFoldersOthersAreNotRewritten) {
    ASSERT_TRUE(save(twoProfileDocument()));
    // Lacks the .kavoProfile suffix. The clean-up must remove only folders of its own kind and
    // leave this one in place.
    QDir().mkpath(file("profiles/left-by-someone-else"));
    const ino_t untouchedEq = inodeOf(file(eqDir(P1, E1) + "/eqProfile.json"));

    // One save covers both kinds of deletion: the whole profile P2, and the single EQ profile E2
    // inside a profile that stays.
    const QJsonObject doc = withoutP2ChangingP1Eq(store.root("dev"), [](QJsonObject& eqs) { eqs.remove(E2); });
    ASSERT_TRUE(store.savePreparedRoot("dev", doc, "", true));

    EXPECT_EQ(folders("profiles"), (QStringList{P1 + ".kavoProfile", "left-by-someone-else"}));
    EXPECT_EQ(folders(profileDir(P1) + "/eqProfiles"), QStringList{E1 + ".kavoEqProfile"});
    // E1 did not change, so its file must still be the same one, not an equal copy written again.
    EXPECT_EQ(inodeOf(file(eqDir(P1, E1) + "/eqProfile.json")), untouchedEq);
    EXPECT_EQ(reload()["profiles"].toObject().keys(), QStringList{P1});
    // The journal stands beside the top document while a save is under way and must be gone once
    // the save has completed.
    EXPECT_FALSE(QFileInfo::exists(top() + ".journal"));
}

TEST_F(ProfileFilesTest, FilesChangedBehindTheStoreAreWrittenAgain) {
    ASSERT_TRUE(save(twoProfileDocument()));
    const QString eqFile = file(eqDir(P2, E3) + "/eqProfile.json");
    const QString eqIndex = file(profileDir(P1) + "/eqProfiles/index.json");
    const QByteArray eqBytes = readBytes(eqFile), indexBytes = readBytes(eqIndex);
    // Still valid JSON, so this is not the case of an unreadable file that gets kept aside; the
    // store simply has to put its own content back.
    writeBytes(eqFile, R"({"id": "edited elsewhere"})");
    QFile::remove(eqIndex);

    // The document is unchanged, yet the save must notice both differences. Comparing only with
    // what the store last wrote would miss the edited file and the removed index.
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    EXPECT_EQ(readBytes(eqFile), eqBytes);
    EXPECT_EQ(readBytes(eqIndex), indexBytes);
}

TEST_F(ProfileFilesTest, FailedEqWriteStopsBeforeTheIndexAndRemovesNothing) {
    ASSERT_TRUE(save(twoProfileDocument()));
    const QByteArray indexBefore = readBytes(file("profiles/index.json"));

    // P1 gets a new EQ profile whose folder cannot be made; P2 is deleted in the same save.
    const QString blocked = guid(9);
    // A plain file stands where the folder of the new EQ profile has to go, so that folder cannot
    // be created.
    writeBytes(file(eqDir(P1, blocked)), "a file where the folder should be");
    const QJsonObject doc = withoutP2ChangingP1Eq(store.root("dev"), [&](QJsonObject& eqs) {
        eqs.insert(blocked, eqProfile(blocked, "New", 1.0));
    });

    // Marked dirty beforehand, so the check after the save shows that a failure does not clear the
    // mark although clearDirty was asked for.
    store.markDirty("dev");
    EXPECT_FALSE(store.savePreparedRoot("dev", doc, "", true));
    EXPECT_TRUE(store.isDirty("dev"));
    // The order of a save shows here: profile files come first, then the index, and deletions
    // last. A failure in the first step therefore leaves the old index and the folder of P2 as
    // they were.
    EXPECT_EQ(readBytes(file("profiles/index.json")), indexBefore);
    EXPECT_TRUE(QFileInfo::exists(file(profileDir(P2) + "/profile.json")));

    // The cut-short save still reads back whole, as the document it was writing.
    EXPECT_EQ(reload(), store.root("dev"));

    QFile::remove(file(eqDir(P1, blocked)));
    // The store already holds the new document from the failed attempt, so passing its own root
    // finishes that save, including the deletion of P2.
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));
    EXPECT_FALSE(QFileInfo::exists(top() + ".journal"));
    EXPECT_FALSE(QFileInfo::exists(file(profileDir(P2))));
    EXPECT_EQ(reload(), store.root("dev"));
}

// A lost or broken profile index no longer loses the profiles: they are read from their folders.
TEST_F(ProfileFilesTest, ProfilesSurviveAMissingOrCorruptIndex) {
    for (const char* name : {"profile-index-missing", "profile-index-corrupt"}) {
        // A separate directory for each fixture, so the second run cannot find files that the
        // first one repaired.
        kavo::test::TempDir here;
        const QString root = QString::fromStdString(here.str());
        copyTree(fixture(name), root);
        JsonCacheStore s;
        s.ensureLoaded("dev", root + "/state.json", kDefaults, "1.0");
        const QJsonObject profiles = s.root("dev")["profiles"].toObject();
        ASSERT_EQ(profiles.keys(), (QStringList{P1, P2})) << name;
        EXPECT_EQ(profiles[P1].toObject()["name"].toString(), "Podcast") << name;
        EXPECT_EQ(profiles[P1].toObject()["EqChain"].toObject()["eqProfiles"].toObject().keys(), (QStringList{E1, E2})) << name;

        // Saving writes the index again from the profiles found in the folders. The second store
        // below then loads the same profiles with that index in place.
        ASSERT_TRUE(s.savePreparedRoot("dev", s.root("dev"), "", true)) << name;
        EXPECT_EQ(readJson(root + "/profiles/index.json")["profiles"].toObject().keys(), (QStringList{P1, P2})) << name;
        JsonCacheStore again;
        again.ensureLoaded("dev", root + "/state.json", kDefaults, "1.0");
        EXPECT_EQ(again.root("dev")["profiles"], s.root("dev")["profiles"]) << name;
    }
}

// A profile or EQ profile whose file cannot be read is kept on disk and in its index, and comes
// back once readable.
TEST_F(ProfileFilesTest, UnreadableProfilesAreKeptUntilTheyCanBeRead) {
    copyTree(fixture("profile-file-unreadable"), file(""));
    // Taken before the load, so that a change made by loading would be noticed as well as one made
    // by saving.
    const auto p2Before = snapshot(file(profileDir(P2)));
    const QByteArray e2Before = readBytes(file(eqDir(P1, E2) + "/eqProfile.json"));
    store.ensureLoaded("dev", top(), kDefaults, "1.0");
    QJsonObject doc = store.root("dev");
    // The document shows only what could be read: P2 is absent as a profile, and E2 is absent
    // within P1. To the save this looks just like a deletion, and the store has to tell the two
    // apart.
    ASSERT_EQ(doc["profiles"].toObject().keys(), QStringList{P1});
    ASSERT_EQ(doc["profiles"].toObject()[P1].toObject()["EqChain"].toObject()["eqProfiles"].toObject().keys(), QStringList{E1});

    QJsonObject profiles = doc["profiles"].toObject();
    QJsonObject p1 = profiles[P1].toObject();
    // Changes P1 so that the save has to write into the very profile that holds the unreadable E2.
    p1["Gate"] = QJsonObject{{"threshold", -60}};
    profiles[P1] = p1;
    doc["profiles"] = profiles;
    ASSERT_TRUE(store.savePreparedRoot("dev", doc, "", true));
    // The second save must keep the unreadable files too, so what the store knows about them has
    // to outlast the first.
    ASSERT_TRUE(store.savePreparedRoot("dev", doc, "", true));

    EXPECT_EQ(snapshot(file(profileDir(P2))), p2Before);
    EXPECT_EQ(readBytes(file(eqDir(P1, E2) + "/eqProfile.json")), e2Before);
    // The index still names P2 although the saved document does not contain it. Without the entry
    // the profile could not be traced once its file is readable again.
    EXPECT_EQ(readJson(file("profiles/index.json"))["profiles"].toObject().keys(), (QStringList{P1, P2}));
    EXPECT_EQ(readJson(file(profileDir(P1) + "/eqProfiles/index.json"))["eqProfiles"].toObject().keys(), (QStringList{E1, E2}));

    // The new profile.json has no EqChain. That E3 is nevertheless found under P2 below shows that
    // the EQ profiles are read from their own files and joined to the profile on load.
    writeBytes(file(profileDir(P2) + "/profile.json"), R"({"id": ")" + P2.toUtf8() + R"(", "name": "Stream"})");
    writeBytes(file(eqDir(P1, E2) + "/eqProfile.json"), R"({"id": ")" + E2.toUtf8() + R"(", "name": "Bright"})");
    const QJsonObject loaded = reload()["profiles"].toObject();
    EXPECT_EQ(loaded.keys(), (QStringList{P1, P2}));
    EXPECT_EQ(loaded[P1].toObject()["Gate"].toObject()["threshold"].toInt(), -60);
    EXPECT_EQ(loaded[P1].toObject()["EqChain"].toObject()["eqProfiles"].toObject().keys(), (QStringList{E1, E2}));
    EXPECT_EQ(loaded[P2].toObject()["EqChain"].toObject()["eqProfiles"].toObject().keys(), QStringList{E3});
}

// A profile whose index entry names another folder than its id moves into a folder of its own;
// an EQ profile file there that the store could not read is kept, not removed with the old folder.
TEST_F(ProfileFilesTest, AMovedProfileFolderKeepsTheFilesItCouldNotRead) {
    copyTree(fixture("profile-file-unreadable"), file(""));
    const QString old = guid(9);
    // Sets up a profile whose id is P1 but whose files lie in the folder of another GUID. The
    // indexes have to be adapted to match, or the files would not be found under their recorded
    // paths.
    ASSERT_TRUE(QDir().rename(file(profileDir(P1)), file(profileDir(old))));
    for (const QString& index : {file("profiles/index.json"), file(profileDir(old) + "/eqProfiles/index.json")}) {
        QByteArray text = readBytes(index);
        // Replaces whole folder names including the suffix, so the plain ids in the same text keep
        // the value P1.
        text.replace((profileDir(P1)).toUtf8(), profileDir(old).toUtf8());
        writeBytes(index, text);
    }
    QJsonObject index = readJson(file("profiles/index.json"));
    QJsonObject profiles = index["profiles"].toObject();
    QJsonObject entry = profiles[P1].toObject();
    // The storage id has no suffix and was not reached by the text replacement, so it is set
    // separately to agree with the path.
    entry["storageId"] = old;
    profiles[P1] = entry;
    index["profiles"] = profiles;
    writeBytes(file("profiles/index.json"), QJsonDocument(index).toJson());
    const QByteArray broken = readBytes(file(eqDir(old, E2) + "/eqProfile.json"));

    kavo::test::LogCapture log;
    store.ensureLoaded("dev", top(), kDefaults, "1.0");
    ASSERT_EQ(store.root("dev")["profiles"].toObject()[P1].toObject()["EqChain"].toObject()["eqProfiles"].toObject().keys(),
              QStringList{E1});
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));

    EXPECT_FALSE(QFileInfo::exists(file(profileDir(old))));
    EXPECT_TRUE(QFileInfo::exists(file(profileDir(P1) + "/profile.json")));
    // The broken file travels to the new folder under another name. The eqProfile.json name stays
    // free there, and the old folder can be removed without losing the content.
    const QStringList kept = QDir(file(eqDir(P1, E2))).entryList({"eqProfile.unreadable-*.json"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readBytes(file(eqDir(P1, E2) + "/" + kept.first())), broken);
    // The warning names the place where the file was found, in the old folder, and not where it
    // was moved to.
    EXPECT_TRUE(log.contains("profile-files unreadable file kept path=" + file(eqDir(old, E2) + "/eqProfile.json")));
    // E2 is still missing from the document: its content is preserved on disk but is not loaded
    // under its new name.
    EXPECT_EQ(reload()["profiles"].toObject()[P1].toObject()["EqChain"].toObject()["eqProfiles"].toObject().keys(),
              QStringList{E1});
}

// Defaults that replace a broken top document do not delete the profiles stored beside it.
TEST_F(ProfileFilesTest, DefaultsReplacingABrokenTopDocumentKeepTheStoredProfiles) {
    copyTree(fixture("profile-file-unreadable"), file(""));
    // Cut off in the middle of a value, so the parser must reject it.
    writeBytes(top(), "{\"version\": ");
    const QString mine = guid(7);
    // The defaults bring a profile of their own. Saving them writes a tree whose document knows
    // nothing of P1 and P2, which would normally count as their deletion.
    const QJsonObject defaults = deviceDocument({{mine, profile(mine, "Factory", {})}});
    store.ensureLoaded("dev", top(), defaults, "1.0");
    // The load uses the defaults alone and does not mix in the profiles from the disk.
    ASSERT_EQ(store.root("dev")["profiles"].toObject().keys(), QStringList{mine});
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));

    // The folders of the default profile, of P1 and of P2.
    EXPECT_EQ(folders("profiles").size(), 3);
    EXPECT_EQ(QDir(file("")).entryList({"state.unreadable-*.json"}, QDir::Files).size(), 1);
    // After the save P1 is part of the document again, so it was given a place in the profile tree
    // beside the default one.
    EXPECT_EQ(reload()["profiles"].toObject().keys(), (QStringList{mine, P1}));  // P2's file is still unreadable
}

// Loading and saving again and again gives the document back as it was: no EQ set or chain
// appears in a profile that had none.
TEST_F(ProfileFilesTest, RepeatedLoadAndSaveAddsNothing) {
    // P1 has no chain at all, and P2 has a chain without an EQ set. All identity fields are given,
    // so a load has nothing to fill in and any difference is something the store added.
    const QJsonObject doc = deviceDocument({{P1, QJsonObject{{"id", P1}, {"name", "Bare"}, {"legacyKey", P1}, {"isPreset", 0}}},
                                            {P2, QJsonObject{{"id", P2}, {"name", "Chain"}, {"legacyKey", P2}, {"isPreset", 0},
                                                             {"EqChain", QJsonObject{{"enable", 1}}}}}});
    ASSERT_TRUE(save(doc));
    const QJsonObject first = reload();
    for (int round = 0; round < 2; ++round) {
        JsonCacheStore again;
        again.ensureLoaded("dev", top(), kDefaults, "1.0");
        ASSERT_TRUE(again.savePreparedRoot("dev", again.root("dev"), "", true));
        EXPECT_EQ(reload(), first) << "round " << round;
    }
    // Ties the repeated rounds to the input. Comparing them only with each other would miss a
    // field added by the very first save.
    EXPECT_EQ(first["profiles"], doc["profiles"]);
    // An EQ index for a profile without a set would make the next load produce an empty one.
    EXPECT_FALSE(QFileInfo::exists(file(profileDir(P1) + "/eqProfiles/index.json")));
}

// A profile whose EQ set was dropped from the document (its chain kept) reads back without a set,
// not with an empty one, and stays so over further loads and saves.
TEST_F(ProfileFilesTest, AChainWhoseEqSetWasDroppedReadsBackWithoutOne) {
    // Puts EQ folders and an EQ index for P1 on disk first, so that the later save has something
    // to clear away.
    ASSERT_TRUE(save(twoProfileDocument()));
    // Emptying the set leaves "eqProfiles" in the chain as an empty object. That differs from
    // having no set, so the key itself is removed further down.
    const QJsonObject dropped = withoutP2ChangingP1Eq(twoProfileDocument(), [](QJsonObject& eqs) { eqs = {}; });
    QJsonObject doc = dropped;
    QJsonObject profiles = doc["profiles"].toObject();
    QJsonObject p1 = profiles[P1].toObject();
    QJsonObject chain = p1["EqChain"].toObject();
    chain.remove("eqProfiles");
    p1["EqChain"] = chain;
    profiles[P1] = p1;
    doc["profiles"] = profiles;
    ASSERT_TRUE(save(doc));
    for (int round = 0; round < 2; ++round) {
        const QJsonObject loaded = reload();
        const QJsonObject loadedChain = loaded["profiles"].toObject()[P1].toObject()["EqChain"].toObject();
        EXPECT_FALSE(loadedChain.contains("eqProfiles")) << "round " << round;
        // Compares the whole profile, so the rest of the chain must have survived the removal of
        // the set.
        EXPECT_EQ(loaded["profiles"].toObject()[P1], doc["profiles"].toObject()[P1]) << "round " << round;
        JsonCacheStore again;
        again.ensureLoaded("dev", top(), kDefaults, "1.0");
        ASSERT_TRUE(again.savePreparedRoot("dev", again.root("dev"), "", true));
    }
    // The folder has to go as well, index included; if it stayed, a later load could take it for
    // an empty set.
    EXPECT_FALSE(QFileInfo::exists(file(profileDir(P1) + "/eqProfiles")));
}

// A compact document with profiles is saved as the tree; a file already where the tree goes that
// the store cannot read is kept aside, not overwritten.
TEST_F(ProfileFilesTest, TreeSaveKeepsAsideAnUnreadableFileInItsWay) {
    // The profiles stand inside state.json and no storageModel is named, so this is the compact
    // form, and the save has to turn it into the tree.
    writeBytes(top(), QJsonDocument(QJsonObject{{"version", "1.0"}, {"profiles", QJsonObject{{P1, profile(P1, "Mine", {})}}}}).toJson());
    const QByteArray broken = "{\"id\": \"" + P1.toUtf8() + "\", ";
    // Lies at the exact path where the save will put P1's profile file. The load reads P1 from the
    // compact document, so the broken file first matters when saving.
    writeBytes(file(profileDir(P1) + "/profile.json"), broken);

    kavo::test::LogCapture log;
    store.ensureLoaded("dev", top(), kDefaults, "1.0");
    ASSERT_TRUE(store.savePreparedRoot("dev", store.root("dev"), "", true));

    const QStringList kept = QDir(file(profileDir(P1))).entryList({"profile.unreadable-*.json"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readBytes(file(profileDir(P1) + "/" + kept.first())), broken);
    // The readable profile took over the name, while the broken bytes live on beside it.
    EXPECT_EQ(readJson(file(profileDir(P1) + "/profile.json"))["name"].toString(), "Mine");
    EXPECT_TRUE(log.contains("profile-files unreadable file kept path=" + file(profileDir(P1) + "/profile.json")));
    EXPECT_EQ(reload()["profiles"].toObject().keys(), QStringList{P1});
}

TEST(ProfileFilesHelpers, GuidTextAndStorageIdFromPath) {
    // Surrounding blanks and lower case are accepted.
    EXPECT_TRUE(isGuidText(" " + P1.toLower() + " "));
    // Rejected are an empty text, a plain word, a GUID in braces, and texts one character too
    // short (35) or too long (37).
    for (const QString& text : {QString(), QString("Default"), "{" + P1 + "}", P1.left(35), P1 + "0"}) EXPECT_FALSE(isGuidText(text)) << text;

    // The folder name is recognised with either kind of slash, with any letter case in the suffix
    // and with blanks around the path, and the id comes back in upper case. A folder name that is
    // no GUID or lacks the suffix gives an empty id.
    const struct {
        QString path;
        QString id;
    } cases[] = {
        {"profiles/" + P1.toLower() + ".KAVOPROFILE/profile.json", P1},
        {" profiles\\" + P1 + ".kavoProfile\\profile.json ", P1},
        {"profiles/Default.kavoProfile/profile.json", ""},
        {"profiles/" + P1 + "/profile.json", ""},
        {"profile.json", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(storageIdFromPath(c.path, ".kavoProfile"), c.id) << c.path;

    // The sources are tried in order: storageId, then id, then the folder named in path. A value
    // that is no GUID, such as "x", is passed over, and with no usable source a new GUID is made.
    EXPECT_EQ(resolveStorageId(QJsonObject{{"storageId", P2.toLower()}, {"id", P1}}, ".kavoProfile"), P2);
    EXPECT_EQ(resolveStorageId(QJsonObject{{"storageId", "x"}, {"id", P1}}, ".kavoProfile"), P1);
    EXPECT_EQ(resolveStorageId(QJsonObject{{"path", "profiles/" + P2 + ".kavoProfile/profile.json"}}, ".kavoProfile"), P2);
    const QString fresh = resolveStorageId({}, ".kavoProfile");
    EXPECT_TRUE(isGuidText(fresh));
    EXPECT_EQ(fresh, fresh.toUpper());
}

TEST(ProfileFilesHelpers, IndexEntryFillsOnlyEmptyOrGuidNames) {
    // Each row merges an index entry into a profile stored under the key "K". The id is always the
    // key, even over a stale one. A name is taken from the entry, trimmed, only if the profile's
    // own is empty or looks like a GUID. legacyKey and isPreset are filled in only where absent,
    // so an isPreset of 0 stays 0.
    const struct {
        QJsonObject object;
        QJsonObject entry;
        QJsonObject merged;
    } cases[] = {
        {{{"name", ""}}, {{"name", " Podcast "}}, {{"id", "K"}, {"name", "Podcast"}}},
        {{{"name", P1}}, {{"name", "Podcast"}}, {{"id", "K"}, {"name", "Podcast"}}},
        {{{"name", "Mine"}}, {{"name", "Podcast"}}, {{"id", "K"}, {"name", "Mine"}}},
        {{}, {{"legacyKey", "old"}}, {{"id", "K"}, {"legacyKey", "old"}}},
        {{{"legacyKey", "kept"}}, {{"legacyKey", "old"}}, {{"id", "K"}, {"legacyKey", "kept"}}},
        {{{"id", "stale"}}, {{"isPreset", 1}}, {{"id", "K"}, {"isPreset", 1}}},
        {{{"isPreset", 0}}, {{"isPreset", 1}}, {{"id", "K"}, {"isPreset", 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(mergeIndexEntry(c.object, "K", c.entry), c.merged);
}

TEST_F(ProfileFilesTest, EntryWithoutPathLoadsAsAMissingProfile) {
    ASSERT_TRUE(save(twoProfileDocument()));
    QJsonObject index = readJson(file("profiles/index.json"));
    QJsonObject entries = index["profiles"].toObject();
    QJsonObject entry = entries[P2].toObject();
    // The storageId and the folder of P2 are still there, but with a readable index the load goes
    // by the recorded path. Without one the profile is left out and P1 still loads.
    entry.remove("path");
    entries[P2] = entry;
    index["profiles"] = entries;
    writeBytes(file("profiles/index.json"), QJsonDocument(index).toJson());
    EXPECT_EQ(reload()["profiles"].toObject().keys(), QStringList{P1});
}

}  // namespace
