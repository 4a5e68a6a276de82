/*
 * Checks how a device document of any age is brought into its current shape: profiles and EQ sets
 * keyed by UUID, missing modules filled in, scene bindings kept in step. Documents go through
 * normalizeCacheRoot, and the result goes through again to show that a second pass alters nothing;
 * prepareCacheForStorage then produces what is saved. New ids are random, so freshIds and
 * canonical rename them before a fixture comparison. RecordingHost holds the shell document under
 * "__shell__" and records the calls made to it.
 */
#include "plugins/audio/core/AudioTalumaCore.h"
#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/DocumentNormalization.h"
#include "plugins/audio/core/ProfileDefaults.h"

#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace kavo;
using namespace kavo::talumam1;

namespace {

QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }
QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// A missing or unreadable file gives an empty object, the same as a file holding {}. The exists
// flag is the only way to tell them apart, which matters for the optional shell fixture.
QJsonObject readFixture(const QString& path, bool* exists = nullptr) {
    QFile f(path);
    if (exists) *exists = f.exists();
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Fresh random ids cannot be written in a fixture: each id that the input did not hold is named
// "@" + its legacy key instead.
QMap<QString, QString> freshIds(const QJsonObject& out, const QByteArray& input) {
    QMap<QString, QString> names;
    // Entries in different containers may end up with the same name, such as "@Def_eq" in two
    // profiles. That is harmless, because the names only have to differ within one container.
    const auto collect = [&](const QJsonObject& container) {
        for (auto it = container.begin(); it != container.end(); ++it) {
            // The search covers the whole input text, not just its keys, so an id held only in an
            // "id" member counts as known. The second test ignores case: an id that normalisation
            // merely turned to upper case is not fresh and keeps its own text.
            if (!input.contains(it.key().toUtf8()) && !input.toLower().contains(it.key().toLower().toUtf8()))
                names.insert(it.key(), "@" + it.value().toObject().value("legacyKey").toString());
        }
    };
    const QJsonObject profiles = out["profiles"].toObject();
    collect(profiles);
    // A profile without an EqChain yields an undefined value here, which toObject turns into an
    // empty container, so it adds no names.
    for (const QJsonValue& p : profiles) collect(p["EqChain"]["eqProfiles"].toObject());
    return names;
}

// Replacing in the text reaches an id wherever it occurs: as a key, in an "id" member, in an order
// list or in a scene binding. Parsing again sorts the renamed keys, so the order in which the
// random ids happened to sort has no effect on the comparison.
QJsonObject canonical(const QJsonObject& doc, const QMap<QString, QString>& names) {
    QByteArray text = compact(doc);
    for (auto it = names.begin(); it != names.end(); ++it) text.replace(it.key().toUtf8(), it.value().toUtf8());
    return QJsonDocument::fromJson(text).object();
}

// Expected profiles list only what differs from the built-in modules; the rest is filled here.
QJsonObject completeExpected(QJsonObject expected) {
    QJsonObject profiles = expected["profiles"].toObject();
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        QJsonObject profile = it.value().toObject();
        const QJsonObject builtIn = buildDefaultProfile();
        // A module the fixture leaves out becomes an empty object here and so takes every member
        // of the built-in one.
        for (auto m = builtIn.begin(); m != builtIn.end(); ++m)
            profile.insert(m.key(), mergeJsonObjects(profile[m.key()].toObject(), m.value().toObject()));
        it.value() = profile;
    }
    // toObject returned a copy, so the completed profiles have to be put back; without this the
    // caller would get the expected document unchanged.
    expected.insert("profiles", profiles);
    return expected;
}

// The parameter is the name of a folder below "normalize".
class NormalizeFixture : public ::testing::TestWithParam<const char*> {};

// Each folder gives an input, the defaults and the expected result; a shell document with its
// expected form is optional. The core runs with a host attached, so changes to scene bindings can
// be seen in the host's documents.
TEST_P(NormalizeFixture, MatchesExpectedAndIsIdempotent) {
    const QString dir = QStringLiteral(KAVO_TALUMAM1_FIXTURES "/normalize/") + GetParam();
    const QJsonObject input = readFixture(dir + "/input.json");
    const QJsonObject defaults = readFixture(dir + "/defaults.json");
    bool hasShell = false;
    const QJsonObject shell = readFixture(dir + "/shell.json", &hasShell);

    RecordingHost host;
    // Inserted only when the fixture has one, so the other cases run with a host that holds no
    // shell document.
    if (hasShell) host.documents.insert("__shell__", shell);
    AudioTalumaCore core;
    core.attachHost(&host);
    LogicalDevice device;
    device.deviceId = "{DEV-1}";
    device.deviceKey = " TalumaM1 ";

    QJsonObject out;
    EXPECT_TRUE(core.normalizeCacheRoot(device, input, defaults, &out));
    const auto names = freshIds(out, compact(input));
    EXPECT_EQ(canonical(out, names), completeExpected(readFixture(dir + "/expected.json")))
        << compact(canonical(out, names)).toStdString();
    if (hasShell) {
        // The same name map serves both documents. A binding therefore matches only if it points
        // at the very id that the profile received in the device document.
        EXPECT_EQ(canonical(host.documents["__shell__"], names), readFixture(dir + "/expected-shell.json"))
            << compact(canonical(host.documents["__shell__"], names)).toStdString();
    }

    // A normalised document is left as it is; one without profiles still reports a change.
    QJsonObject again;
    const bool changedAgain = core.normalizeCacheRoot(device, out, defaults, &again);
    // Compared without canonical on purpose of strictness: a second pass that drew new ids would
    // differ here even if the shape were the same.
    EXPECT_EQ(again, out);
    EXPECT_EQ(changedAgain, out["profiles"].toObject().isEmpty());
}

// A new case needs its folder of fixtures and its name in this list.
INSTANTIATE_TEST_SUITE_P(Documents, NormalizeFixture, ::testing::Values("empty", "legacy-default", "legacy-mixed"));

// An empty document takes its profiles from the defaults file, whose legacy keys must be turned
// into ids on the way. The core has no host here, so seeding cannot depend on one.
TEST(Normalize, SeedsFromTheShippedDefaultsDocument) {
    const QJsonObject defaults = readJsonObjectFile(QStringLiteral(KAVO_TALUMAM1_SHIPPED "/default-config.json"));
    ASSERT_FALSE(defaults.isEmpty());
    AudioTalumaCore core;
    QJsonObject out;
    ASSERT_TRUE(core.normalizeCacheRoot(LogicalDevice(), QJsonObject(), defaults, &out));
    const QJsonObject profiles = out["profiles"].toObject();
    ASSERT_EQ(profiles.size(), defaults["profiles"].toObject().size());
    const QString active = out["activeProfile"].toString();
    // Ids differ on each run, so the active profile is recognised by the legacy key it keeps: the
    // id in activeProfile must lead to the entry that was called "Default".
    EXPECT_EQ(profiles[active]["legacyKey"].toString(), "Default");
    EXPECT_EQ(out["version"], defaults["version"]);
    for (const QJsonValue& p : profiles) {
        const QJsonObject chain = p["EqChain"].toObject();
        const QString activeEq = chain["activeEqProfileId"].toString();
        EXPECT_TRUE(isUuidId(activeEq)) << activeEq.toStdString();
        EXPECT_EQ(chain["eqProfiles"][activeEq]["legacyKey"].toString(), "Def_eq");
        // The template's own EQ set is not added beside the migrated one.
        EXPECT_EQ(chain["eqProfiles"].toObject().size(), 2);
        // Each built-in module must be present as an object, whether or not the defaults file
        // lists it.
        for (const QString& module : buildDefaultProfile().keys()) EXPECT_TRUE(p[module].isObject());
    }
    QJsonObject again;
    EXPECT_FALSE(core.normalizeCacheRoot(LogicalDevice(), out, defaults, &again));
}

// A profile without EQ profiles of its own takes the defaults' set: under ids, drawn once. An EQ
// set that is no object counts as none: kept, the store would drop it and the next load would
// fill the set then, so a load, save and load would change the document.
TEST(Normalize, EqProfilesTakenFromTheDefaultsGetIdsThatStayAcrossNormalisationAndStorage) {
    const QJsonObject defaults = readJsonObjectFile(QStringLiteral(KAVO_TALUMAM1_SHIPPED "/default-config.json"));
    ASSERT_FALSE(defaults.isEmpty());
    // Already an upper-case UUID, so the profile keeps its key and can be looked up by it in the
    // results below.
    const QString id = "AAAAAAAA-0000-4000-8000-000000000001";
    const struct {
        const char* name;
        QJsonObject profile;
    } cases[] = {
        {"no chain", {{"id", id}, {"name", "Mine"}}},
        {"a list for a set", {{"id", id}, {"name", "Mine"}, {"EqChain", QJsonObject{{"eqProfiles", QJsonArray()}}}}},
        {"a number for a set", {{"id", id}, {"name", "Mine"}, {"EqChain", QJsonObject{{"enable", 1}, {"eqProfiles", 3}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject current{{"activeProfile", id}, {"profiles", QJsonObject{{id, c.profile}}}};
        AudioTalumaCore core;
        QJsonObject out;
        ASSERT_TRUE(core.normalizeCacheRoot(LogicalDevice(), current, defaults, &out));
        const QJsonObject chain = out["profiles"][id]["EqChain"].toObject();
        const QJsonObject eqProfiles = chain["eqProfiles"].toObject();
        ASSERT_EQ(eqProfiles.size(), 2);
        QStringList legacy;
        for (auto it = eqProfiles.begin(); it != eqProfiles.end(); ++it) {
            // The key and the "id" member inside the entry must agree, and both are in upper case.
            EXPECT_TRUE(isUuidId(it.key()) && it.key() == it.key().toUpper()) << it.key().toStdString();
            EXPECT_EQ(it.value().toObject()["id"].toString(), it.key());
            legacy << it.value().toObject()["legacyKey"].toString();
        }
        // The set is walked in the order of its random ids, so the legacy keys come out in either
        // order and need sorting before the comparison.
        legacy.sort();
        EXPECT_EQ(legacy, (QStringList{"Def_eq", "Flat"}));
        // The active EQ id must have been translated together with the keys: looked up in the new
        // set, it has to lead to the entry that was "Def_eq".
        EXPECT_EQ(chain["eqProfiles"][chain["activeEqProfileId"].toString()]["legacyKey"].toString(), "Def_eq");
        for (const QJsonValue& entry : chain["eqProfilesOrder"].toArray()) EXPECT_TRUE(eqProfiles.contains(entry.toString()));

        QJsonObject again;
        EXPECT_FALSE(core.normalizeCacheRoot(LogicalDevice(), out, defaults, &again));
        EXPECT_EQ(again, out);
        // Both saves start from the same normalised document. If storage drew ids of its own, the
        // chain would differ from the one in memory.
        for (int save = 0; save < 2; ++save) {
            QJsonObject stored;
            ASSERT_TRUE(core.prepareCacheForStorage(LogicalDevice(), out, &stored));
            EXPECT_EQ(stored["profiles"][id]["EqChain"], out["profiles"][id]["EqChain"]) << "save " << save;
        }
    }
}

// Both entries claim one id. K1 comes first in key order and gets it; K2 must move to another id
// instead of overwriting K1, which would lose a profile. Afterwards each key equals the "id"
// inside its entry.
TEST(Normalize, DuplicateIdsKeepDistinctProfiles) {
    const char* id = "AAAAAAAA-0000-4000-8000-000000000001";
    QJsonObject doc{{"profiles", QJsonObject{{"K1", QJsonObject{{"id", id}}}, {"K2", QJsonObject{{"id", id}}}}}};
    ASSERT_TRUE(migrateProfileIds(doc));
    const QJsonObject profiles = doc["profiles"].toObject();
    ASSERT_EQ(profiles.size(), 2);
    EXPECT_EQ(profiles[id]["legacyKey"].toString(), "K1");
    for (auto it = profiles.begin(); it != profiles.end(); ++it) EXPECT_EQ(it.value().toObject().value("id").toString(), it.key());
}

TEST(Normalize, WithoutAHostBindingsStayAndNormalisationGoesOn) {
    RecordingHost host;
    LogicalDevice device;
    device.deviceKey = "TalumaM1";
    EXPECT_FALSE(remapSceneBindings(nullptr, device, "A", "B"));
    EXPECT_FALSE(remapSceneBindings(&host, device, "A", "A"));
    EXPECT_FALSE(remapSceneBindings(&host, device, "A", "B"));  // no shell document held
    // One recorded call for three attempts: the null host cannot be called, and equal ids return
    // before the host is asked. Only the third attempt reads the shell document, and finding none
    // it writes nothing.
    EXPECT_EQ(host.slotNames(), QStringList{"cacheRoot"});
    QJsonObject out;
    EXPECT_TRUE(AudioTalumaCore().normalizeCacheRoot(device, parse(R"({"profiles": {"Default": {}}})"), {}, &out));
    EXPECT_EQ(out["profiles"].toObject().size(), 1);
}

// An empty shell document gets one scene under a new UUID, listed in the order and made active. An
// existing one is only repaired.
TEST(ShellDocument, SeedsOneSceneAndRepairsOthers) {
    QJsonObject empty;
    ensureShellDocument(empty);
    const QJsonObject profiles = empty["profiles"].toObject();
    ASSERT_EQ(profiles.size(), 1);
    const QString id = profiles.begin().key();
    EXPECT_TRUE(isUuidId(id));
    EXPECT_EQ(profiles[id].toObject(),
              (QJsonObject{{"id", id}, {"legacyKey", "mode_default"}, {"name", "default"}, {"bindings", QJsonObject()}}));
    EXPECT_EQ(empty["profileOrder"].toArray(), QJsonArray{id});
    EXPECT_EQ(empty["activeProfile"].toString(), id);

    // The number under "A" becomes a scene named after its key, and the list under "bindings"
    // becomes an empty object. The keys A and B are not turned into UUIDs, the order list stays
    // although "x" names no scene, and the missing active scene is filled with A, the first key.
    QJsonObject shell = parse(R"({"profiles": {"B": {"bindings": []}, "A": 3}, "profileOrder": ["x"]})");
    ensureShellDocument(shell);
    EXPECT_EQ(compact(shell), QByteArray(R"({"activeProfile":"A","profileOrder":["x"],"profiles":{"A":{"bindings":{},"name":"A"},"B":{"bindings":{},"name":"B"}}})"));
}

// Storage drops the device id and the root "global", and from each profile the members "global"
// and "profiles". The template entry goes too, even with a blank before its name. Profile "P"
// moves to a UUID, which activeProfile and profileOrder must follow, and the schema version is
// raised from 1 to 2, while rev and updatedData pass through.
TEST(PrepareForStorage, StoresOnlyTheCurrentShape) {
    const QJsonObject current = parse(R"({
        "deviceId": "D", "global": {}, "schemaVersion": 1, "activeProfile": "P", "rev": 7, "updatedData": "u",
        "profiles": {"P": {"name": "p", "global": 1, "profiles": {}, "compressor": {"ratio": 9}},
                     " __template__": {}}})");
    QJsonObject out;
    EXPECT_FALSE(AudioTalumaCore().prepareCacheForStorage(LogicalDevice(), current, nullptr));
    ASSERT_TRUE(AudioTalumaCore().prepareCacheForStorage(LogicalDevice(), current, &out));
    EXPECT_FALSE(out.contains("deviceId"));
    EXPECT_FALSE(out.contains("global"));
    EXPECT_EQ(out["schemaVersion"].toInt(), 2);
    EXPECT_EQ(out["rev"].toInt(), 7);
    EXPECT_EQ(out["updatedData"].toString(), "u");
    const QJsonObject profiles = out["profiles"].toObject();
    ASSERT_EQ(profiles.size(), 1);
    const QString id = profiles.begin().key();
    EXPECT_TRUE(isUuidId(id));
    EXPECT_EQ(out["activeProfile"].toString(), id);
    EXPECT_EQ(out["profileOrder"].toArray(), QJsonArray{id});
    const QJsonObject profile = profiles[id].toObject();
    EXPECT_FALSE(profile.contains("global"));
    EXPECT_FALSE(profile.contains("profiles"));
    EXPECT_FALSE(profile.contains("EqChain"));  // storage completes from the built-in modules only
    EXPECT_EQ(profile["compressor"]["ratio"].toDouble(), 9);
    // Only ratio was given; the other nine members were filled in, and the given 9 was kept.
    EXPECT_EQ(profile["compressor"].toObject().size(), 10);

    // Unlike normalisation, storage seeds nothing: an empty document stays without profiles and
    // gets no activeProfile, but is still stamped with the schema version.
    ASSERT_TRUE(AudioTalumaCore().prepareCacheForStorage(LogicalDevice(), QJsonObject(), &out));
    EXPECT_EQ(compact(out), QByteArray(R"({"profileOrder":[],"profiles":{},"schemaVersion":2})"));
}

}  // namespace
