/*
 * Checks the functions that read, order, merge and build profile documents, using small JSON
 * literals and no host or runtime. The built-in profile is first compared with a fixture file and
 * then serves as the base that the template test layers a document over. Most tables pair one
 * input with the name of the profile that should be chosen, an empty name meaning that none was.
 * Only the last test writes files, in a temporary folder that goes away with it.
 */
#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/ProfileDefaults.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>

using namespace kavo;
using namespace kavo::talumam1;

namespace {

// Invalid JSON parses to an empty object, so a typing slip in a literal shows up as an empty input
// and not as a parse error.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }
QJsonArray parseArray(const char* json) { return QJsonDocument::fromJson(json).array(); }
// QJsonObject keeps its members sorted by key, so expected texts must list them in that order.
std::string text(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }
std::string text(const QJsonArray& a) { return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString(); }

TEST(DocumentModel, ListedOrderSkipsBlanksRepeatsStrangersAndTheTemplate) {
    const QJsonObject profiles = parse(R"({"B": {}, "A": {}, "C": 5, "__template__": {}})");
    // " B " is trimmed and taken; X is unknown, the second B a repeat, the template barred and 3
    // not a string. A is unlisted and is appended, while C is left out because its value is not an
    // object.
    EXPECT_EQ(text(orderedProfileIds(profiles, parseArray(R"([" B ", "X", "B", "__template__", 3])"))), R"(["B","A"])");
    EXPECT_EQ(text(orderedProfileIds(profiles, QJsonArray())), R"(["A","B"])");
    EXPECT_EQ(firstUsableProfileId(parse(R"({"__template__": {}, "A": {}})"), parseArray(R"(["__template__", "A"])")), "A");
    // When no listed id can be used, the choice falls to the first object in key order; with no
    // object at all the result is an empty string.
    EXPECT_EQ(firstUsableProfileId(parse(R"({"B": {}, "A": {}})"), parseArray(R"(["", "Z"])")), "A");
    EXPECT_EQ(firstUsableProfileId(parse(R"({"A": 1})"), QJsonArray()), "");
}

TEST(DocumentModel, IdAndFlagReaders) {
    for (const char* yes : {"0f3c8a9e-1b2d-4c5e-8f90-a1b2c3d4e5f6", " 0F3C8A9E-1B2D-4C5E-8F90-A1B2C3D4E5F6 "})
        EXPECT_TRUE(isUuidId(yes)) << yes;
    for (const char* no : {"{0F3C8A9E-1B2D-4C5E-8F90-A1B2C3D4E5F6}", "0F3C8A9E-1B2D-4C5E-8F90-A1B2C3D4E5F",
                           "0F3C8A9E-1B2D-4C5E-8F90-A1B2C3D4E5F66", "0F3C8A9E1B2D4C5E8F90A1B2C3D4E5F6", "Default"})
        EXPECT_FALSE(isUuidId(no)) << no;

    // Only true or a number equal to 1 counts as set; the string "1" and the number 2 do not.
    const struct {
        QJsonValue value;
        bool expected;
    } flags[] = {{true, true}, {1, true}, {1.0, true}, {"1", false}, {2, false},
                 {1.5, false}, {false, false}, {0, false}, {QJsonValue(), false}, {QJsonValue::Undefined, false}};
    for (const auto& f : flags) EXPECT_EQ(readFlag(f.value), f.expected);

    EXPECT_TRUE(isNonModuleProfileKey("noiseGate"));
    EXPECT_FALSE(isNonModuleProfileKey("noise_gate"));
    EXPECT_FALSE(isNonModuleProfileKey("NoiseGate"));
    EXPECT_TRUE(isTemplateProfileKey(" __TEMPLATE__ "));
    // A blank name gives way to legacyKey, and with neither present the trimmed fallback id is
    // used.
    EXPECT_EQ(profileDisplayName(parse(R"({"name": "  ", "legacyKey": "Default"})"), "K"), "Default");
    EXPECT_EQ(profileDisplayName(QJsonObject(), " K "), "K");
}

TEST(DocumentModel, NewIdsAreUpperCaseAndFresh) {
    QJsonObject profiles;
    for (int i = 0; i < 50; ++i) {
        const QString id = newProfileId(profiles);
        EXPECT_TRUE(isUuidId(id));
        EXPECT_EQ(id, id.toUpper());
        EXPECT_FALSE(id.contains('{'));
        EXPECT_FALSE(profiles.contains(id));
        // Each id joins the set, so the next call has to avoid all the earlier ones.
        profiles.insert(id, QJsonObject());
    }
}

// The whole built-in profile against the product's parameter table.
TEST(ProfileDefaults, BuiltInProfileMatchesTheFixture) {
    QFile f(QStringLiteral(KAVO_TALUMAM1_FIXTURES "/default-profile.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject expected = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonObject built = buildDefaultProfile();
    EXPECT_EQ(built, expected);
    // The key counts are pinned apart from the fixture, so dropping a key from both the builder
    // and the fixture still fails.
    const std::map<std::string, int> sizes = {{"APO", 1},          {"Rnnoise", 1},   {"noise_gate", 14},
                                              {"compressor", 10},  {"limiter", 14},  {"de_popper", 16},
                                              {"de_esser", 16},    {"auto_gain", 31}, {"ir_reverb", 11},
                                              {"reverb_compressor", 20}};
    EXPECT_EQ(built.size(), 10);
    for (const auto& [module, size] : sizes) EXPECT_EQ(built.value(module.c_str()).toObject().size(), size) << module;
}

TEST(ProfileDefaults, TemplateLayersTheDocumentsDefaultProfileOverTheBuiltIns) {
    const QJsonObject templ = buildProfileTemplate(parse(R"({"profiles": {"Default": {
        "compressor": {"threshold_db": -30}, "limiter": {"oversample": 2}, "noiseGate": {"x": 1},
        "de_esser": 5, "Mic": {"gain": 3}, "name": "Default", "isPreset": 1}}})"));
    const QJsonObject builtIn = buildDefaultProfile();
    EXPECT_EQ(templ.value("compressor")["threshold_db"].toDouble(), -30);
    EXPECT_EQ(templ.value("compressor").toObject().size(), 10);
    EXPECT_EQ(templ.value("limiter")["oversample"].toInt(), 2);
    // The built-in limiter has 14 keys and no "oversample", so the document's value makes 15. The
    // compressor stays at 10 because its threshold only replaces an existing key.
    EXPECT_EQ(templ.value("limiter").toObject().size(), 15);
    EXPECT_FALSE(templ.contains("noiseGate"));
    EXPECT_FALSE(templ.contains("name"));
    EXPECT_FALSE(templ.contains("isPreset"));
    // A module that is not an object cannot replace the built-in one.
    EXPECT_EQ(templ.value("de_esser"), builtIn.value("de_esser"));
    EXPECT_EQ(templ.value("Mic").toObject(), parse(R"({"gain": 3})"));
    EXPECT_EQ(buildProfileTemplate(QJsonObject()), builtIn);
}

// A profile under the key "Default" wins even when the order omits it. Next comes the first usable
// id in the order, and then any profile that is an object.
TEST(ProfileDefaults, DefaultProfileChoice) {
    const struct {
        const char* doc;
        const char* expectedName;
    } cases[] = {
        {R"({"profiles": {"A": {"name": "a"}, "Default": {"name": "d"}}, "profileOrder": ["A"]})", "d"},
        {R"({"profiles": {"A": {"name": "a"}, "B": {"name": "b"}}, "profileOrder": [" B "]})", "b"},
        {R"({"profiles": {"A": 1, "B": {"name": "b"}}, "profileOrder": ["A", "Z"]})", "b"},
        {R"({"profiles": {"A": 1}})", ""},
        {R"({"profiles": []})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(defaultProfileFromDocument(parse(c.doc)).value("name").toString().toStdString(), c.expectedName) << c.doc;
}

// In most cases A is a plain rival that comes first in key order, so B wins only through its own
// mark: a legacy key, a name, a preset flag or a place in the order.
TEST(ProfileDefaults, EqResetTemplateChoice) {
    const auto doc = [](const char* eqProfiles, const char* order = "[]") {
        return parse(QStringLiteral(R"({"profiles": {"Default": {"EqChain": {"eqProfiles": %1, "eqProfilesOrder": %2}}}})")
                         .arg(eqProfiles, order)
                         .toUtf8());
    };
    const struct {
        QJsonObject document;
        const char* expectedName;
    } cases[] = {
        {doc(R"({"Default": {"name": "d"}, "Def_eq": {"name": "e"}})"), "e"},
        {doc(R"({"A": {"name": "a"}, "Default": {"name": "d"}})"), "d"},
        {doc(R"({"A": {"name": "a"}, "B": {"name": "b", "legacyKey": " def_eq "}})"), "b"},
        {doc(R"({"A": {"name": "a"}, "B": {"name": " DEFAULT "}})"), "DEFAULT"},
        {doc(R"({"A": {"name": "a"}, "B": {"name": "b", "isPreset": 1}})"), "b"},
        {doc(R"({"A": {"name": "a"}, "B": {"name": "b"}})", R"(["Z", "B"])"), "b"},
        {doc(R"({"A": 1, "B": {"name": "b"}})"), "b"},
        {doc(R"({})"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eqResetTemplate(c.document).value("name").toString().trimmed().toStdString(), c.expectedName);
}

TEST(ProfileDefaults, MergeFillsMissingMembersOnly) {
    bool changed = false;
    // Existing values win at every depth: a stays 1 and o.x stays 1, while the missing b and o.y
    // are filled in.
    EXPECT_EQ(text(mergeJsonObjects(parse(R"({"a": 1, "o": {"x": 1}})"), parse(R"({"a": 2, "b": 3, "o": {"x": 2, "y": 3}})"),
                                    &changed)),
              R"({"a":1,"b":3,"o":{"x":1,"y":3}})");
    EXPECT_TRUE(changed);
    changed = false;
    // A number where the defaults have an object is kept as it is and does not count as a change.
    EXPECT_EQ(text(mergeJsonObjects(parse(R"({"o": 5})"), parse(R"({"o": {"x": 1}})"), &changed)), R"({"o":5})");
    EXPECT_FALSE(changed);
}

TEST(ProfileDefaults, UnreadableDefaultsFilesReadAsEmpty) {
    kavo::test::TempDir dir;
    const QString base = QString::fromStdString(dir.str());
    const auto write = [&](const char* name, const char* content) {
        // The file closes when the lambda returns, so its content is on disk before the reader
        // opens it.
        QFile f(base + '/' + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return f.fileName();
    };
    EXPECT_TRUE(readJsonObjectFile(write("array.json", "[1]")).isEmpty());
    EXPECT_TRUE(readJsonObjectFile(write("broken.json", "{\"a\":")).isEmpty());
    EXPECT_TRUE(readJsonObjectFile("   ").isEmpty());
    EXPECT_TRUE(readJsonObjectFile(base + "/missing.json").isEmpty());
    EXPECT_EQ(readJsonObjectFile(write("ok.json", "{\"a\": 1}")).value("a").toInt(), 1);
}

}  // namespace
