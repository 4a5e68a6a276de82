/*
 * Exercises creating, copying, renaming, removing and resetting profiles and EQ sets. An operation
 * takes a whole document and leaves it alone; the changed document, a new id or the error text
 * comes back in a ProfileEdit. Removing a profile also updates the scene bindings in the shell
 * document through the host. mergeMicConfig differs in that it works on the document the host
 * holds. The shared literals are parsed again for each use, so one edit cannot affect another.
 */
#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/DocumentPaths.h"
#include "plugins/audio/core/ProfileOperations.h"

#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

using namespace kavo;
using namespace kavo::talumam1;

namespace {

QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }
// An unknown id gives an empty object, so a wrong id shows up as failed member checks and not as a
// crash.
QJsonObject profileOf(const QJsonObject& doc, const QString& id) { return doc["profiles"].toObject()[id].toObject(); }

// The raw string needs its own delimiter because "A (2)" contains a closing bracket followed by a
// quote, which would end a plain one. Other tests rely on these details: A is active, B is a
// preset, only C has a legacy key, and C's active EQ set is the second one.
const char* kDoc = R"json({"activeProfile": "A", "profileOrder": ["A", "B", "C"], "profiles": {
    "A": {"id": "A", "name": "My Scene"},
    "B": {"id": "B", "name": "Default", "isPreset": 1},
    "C": {"id": "C", "name": "A (2)", "legacyKey": "c",
          "EqChain": {"activeEqProfileId": "E2", "eqProfilesOrder": ["E1", "E2"],
                      "eqProfiles": {"E1": {"name": "one", "bands": [1]}, "E2": {"name": "two", "bands": [2]}}}}}})json";

// The template is found under the key "Default". Its bands [9, 9] differ from those in kDoc, so a
// reset can be told from a value that was left as it was.
const char* kDefaults = R"({"profiles": {"Default": {"name": "Default", "compressor": {"ratio": 2},
    "EqChain": {"eqProfiles": {"Def_eq": {"bands": [9, 9]}}}}}})";

// Names are compared without regard to case, but the result keeps the spelling asked for. A suffix
// already in the name is not counted up: "A (2)" becomes "A (2) (2)" and not "A (3)". A blank name
// falls back to "Profile Copy".
TEST(ProfileOperations, NewNamesAvoidTakenOnesInAnyCase) {
    const QJsonObject profiles = parse(kDoc)["profiles"].toObject();
    EXPECT_EQ(uniqueProfileName("My Scene", profiles), "My Scene (2)");
    EXPECT_EQ(uniqueProfileName("my scene", profiles), "my scene (2)");
    EXPECT_EQ(uniqueProfileName("A (2)", profiles), "A (2) (2)");
    EXPECT_EQ(uniqueProfileName("  ", profiles), "Profile Copy");
    EXPECT_EQ(uniqueProfileName("Fresh", profiles), "Fresh");
}

// A created profile takes its content from the defaults but its name from the active profile, so
// "My Scene" leads to "My Scene (2)". It goes to the end of the order and becomes active. A copy
// also gets a new id and name, but the active profile stays as it was.
TEST(ProfileOperations, CreateAndCopy) {
    RecordingHost host;
    LogicalDevice device;
    ProfileEdit edit;
    ASSERT_TRUE(createProfile(&host, device, parse(kDoc), parse(kDefaults), edit));
    const QJsonObject created = profileOf(edit.document, edit.newId);
    EXPECT_TRUE(isUuidId(edit.newId));
    EXPECT_EQ(created["name"].toString(), "My Scene (2)");
    EXPECT_EQ(created["legacyKey"].toString(), "My Scene (2)");
    EXPECT_EQ(created["isPreset"].toInt(), 0);
    EXPECT_EQ(created["compressor"]["ratio"].toInt(), 2);
    EXPECT_EQ(created["compressor"].toObject().size(), 10);  // completed from the built-in modules
    EXPECT_EQ(edit.document["activeProfile"].toString(), edit.newId);
    EXPECT_EQ(edit.document["profileOrder"].toArray().last().toString(), edit.newId);
    // With an empty set, value(0) gives an empty string, so the check below fails cleanly instead
    // of reading past the end.
    const QString eqId = created["EqChain"]["eqProfiles"].toObject().keys().value(0);
    EXPECT_TRUE(isUuidId(eqId));  // the template's legacy EQ key was migrated

    ProfileEdit none;
    EXPECT_FALSE(createProfile(&host, device, parse(R"({"profiles": {}})"), QJsonObject(), none));
    EXPECT_EQ(none.error, "missing default profile template");

    ProfileEdit copy;
    // The id is trimmed before the lookup. The source is a preset, but the copy must not be one,
    // or it could be neither renamed nor deleted.
    ASSERT_TRUE(duplicateProfile(parse(kDoc), " B ", copy));
    EXPECT_EQ(profileOf(copy.document, copy.newId)["name"].toString(), "Default (2)");
    EXPECT_EQ(profileOf(copy.document, copy.newId)["isPreset"].toInt(), 0);
    EXPECT_EQ(copy.document["activeProfile"].toString(), "A");
    ProfileEdit missing;
    EXPECT_FALSE(duplicateProfile(parse(kDoc), "Z", missing));
    EXPECT_EQ(missing.error, "profile not found");
}

// Each row names an operation that must fail and its exact error text. A refusal has to leave the
// result document empty, so a caller cannot store a half-made edit.
TEST(ProfileOperations, RefusalsLeaveTheDocumentAlone) {
    RecordingHost host;
    LogicalDevice device;
    const QJsonObject doc = parse(kDoc);
    const QJsonObject single = parse(R"({"activeProfile": "A", "profiles": {"A": {}}})");
    // Only A counts as a profile: the template entry, the number and the list do not. Counting
    // members instead would give four and let the last profile be deleted.
    const QJsonObject singleAmongOthers =
        parse(R"({"activeProfile": "A", "profiles": {"A": {}, "__template__": {}, "stray": 3, "list": []}})");
    // The same rule for EQ sets: E1 is the only object among the members, so it is the last one
    // and must stay.
    const QJsonObject lastEqAmongOthers = parse(R"({"activeProfile": "A", "profiles": {"A": {"EqChain": {
        "activeEqProfileId": "E1", "eqProfiles": {"E1": {"bands": []}, "stray": 3, "list": [], "text": "x"}}}}})");
    const struct {
        const char* label;
        std::function<bool(ProfileEdit&)> op;
        const char* error;
    } cases[] = {
        {"remove empty id", [&](ProfileEdit& e) { return removeProfile(&host, device, doc, " ", e); }, "invalid profile name"},
        {"remove missing", [&](ProfileEdit& e) { return removeProfile(&host, device, doc, "Z", e); }, "profile not found"},
        {"remove preset", [&](ProfileEdit& e) { return removeProfile(&host, device, doc, "B", e); }, "cannot delete preset profile"},
        {"remove last", [&](ProfileEdit& e) { return removeProfile(&host, device, single, "A", e); }, "cannot delete last profile"},
        {"remove last beside non-profiles", [&](ProfileEdit& e) { return removeProfile(&host, device, singleAmongOthers, "A", e); },
         "cannot delete last profile"},
        {"rename to blank", [&](ProfileEdit& e) { return renameProfile(&host, device, doc, "A", " ", e); }, "invalid profile name"},
        {"rename preset", [&](ProfileEdit& e) { return renameProfile(&host, device, doc, "B", "X", e); }, "cannot rename preset profile"},
        {"rename clash", [&](ProfileEdit& e) { return renameProfile(&host, device, doc, "A", "default", e); }, "profile already exists"},
        {"reset no defaults", [&](ProfileEdit& e) { return resetProfileToDefaults(doc, "A", QJsonObject(), e); }, "default profile template missing"},
        {"remove last eq beside non-eq members",
         [&](ProfileEdit& e) { return removeEqProfile(lastEqAmongOthers, "A", "E1", e); }, "cannot delete last eq profile"},
        {"remove eq missing", [&](ProfileEdit& e) { return removeEqProfile(doc, "C", "E9", e); }, "eq profile not found"},
        {"reset eq no template", [&](ProfileEdit& e) { return resetEqProfileBands(doc, "C", "E1", QJsonObject(), e); }, "eq reset template missing"},
    };
    for (const auto& c : cases) {
        // A new edit for each row, so that an error text from the row before cannot satisfy the
        // check.
        ProfileEdit edit;
        EXPECT_FALSE(c.op(edit)) << c.label;
        EXPECT_EQ(edit.error.toStdString(), c.error) << c.label;
        EXPECT_TRUE(edit.document.isEmpty()) << c.label;
    }
    // Refusals are decided before the host is touched; otherwise scene bindings could change for a
    // removal that never took place.
    EXPECT_TRUE(host.calls.isEmpty());
}

// Removing the active profile A makes B active, the first one left in the order, while removing C
// leaves A active.
TEST(ProfileOperations, RemoveRenameAndResets) {
    RecordingHost host;
    LogicalDevice device;
    ProfileEdit removed;
    ASSERT_TRUE(removeProfile(&host, device, parse(kDoc), "A", removed));
    EXPECT_EQ(removed.document["activeProfile"].toString(), "B");
    EXPECT_EQ(removed.document["profileOrder"].toArray(), (QJsonArray{"B", "C"}));
    ProfileEdit other;
    ASSERT_TRUE(removeProfile(&host, device, parse(kDoc), "C", other));
    EXPECT_EQ(other.document["activeProfile"].toString(), "A");

    ProfileEdit renamed;
    // The new name differs from the old one only in case. The clash check must skip the profile
    // being renamed, or such a change would be refused.
    ASSERT_TRUE(renameProfile(&host, device, parse(kDoc), "A", "MY SCENE", renamed));
    EXPECT_EQ(profileOf(renamed.document, "A")["name"].toString(), "MY SCENE");

    ProfileEdit reset;
    ASSERT_TRUE(resetProfileToDefaults(parse(kDoc), "B", parse(kDefaults), reset));
    const QJsonObject b = profileOf(reset.document, "B");
    // A reset replaces the content but not the identity: the preset flag and the id survive. B had
    // no legacy key, so it receives its id as one.
    EXPECT_EQ(b["isPreset"].toInt(), 1);
    EXPECT_EQ(b["id"].toString(), "B");
    EXPECT_EQ(b["legacyKey"].toString(), "B");

    ProfileEdit eqReset;
    ASSERT_TRUE(resetEqProfileBands(parse(kDoc), "C", "E1", parse(kDefaults), eqReset));
    const QJsonObject chain = profileOf(eqReset.document, "C")["EqChain"].toObject();
    // Only the bands come from the template. E1 keeps its name "one", and resetting it does not
    // make it the active set in place of E2.
    EXPECT_EQ(chain["eqProfiles"]["E1"].toObject(), parse(R"({"name": "one", "bands": [9, 9]})"));
    EXPECT_EQ(chain["activeEqProfileId"].toString(), "E2");

    // Removing the active EQ profile moves to the first remaining one.
    ProfileEdit eqRemoved;
    ASSERT_TRUE(removeEqProfile(parse(kDoc), "C", "E2", eqRemoved));
    EXPECT_EQ(eqRemoved.activeEqId, "E1");
}

// Bindings to the removed profile A are treated by scene. The active scene S1 is bound to B, the
// new active profile, while S2 loses its entry, where " A " matches after trimming. S3 is bound to
// C and stays as it is, and so does the entry of the other device in S1, since its profile A is a
// different one.
TEST(ProfileOperations, RemovingAProfileDropsItsSceneBindingsAndBindsTheNewActiveOne) {
    RecordingHost host;
    host.documents.insert("__shell__", parse(R"({"activeProfile": "S1", "profiles": {
        "S1": {"name": "one", "bindings": {"TalumaM1": {"sceneProfileId": "A"}, "Other": {"sceneProfileId": "A"}}},
        "S2": {"name": "two", "bindings": {"TalumaM1": {"sceneProfileId": " A "}}},
        "S3": {"name": "three", "bindings": {"TalumaM1": {"sceneProfileId": "C"}}}}})"));
    LogicalDevice device;
    device.deviceId = "dev-1";
    device.deviceKey = "TalumaM1";
    ProfileEdit removed;
    ASSERT_TRUE(removeProfile(&host, device, parse(kDoc), "A", removed));

    const QJsonObject profiles = host.documents["__shell__"]["profiles"].toObject();
    EXPECT_EQ(profiles["S1"]["bindings"].toObject(),
              parse(R"({"TalumaM1": {"sceneProfileId": "B", "sceneProfileName": "B", "lastSeenDeviceId": "dev-1"},
                        "Other": {"sceneProfileId": "A"}})"));
    EXPECT_EQ(profiles["S2"]["bindings"].toObject(), QJsonObject());
    EXPECT_EQ(profiles["S3"]["bindings"].toObject(), parse(R"({"TalumaM1": {"sceneProfileId": "C"}})"));
}

// Members in the message overwrite and the others stay, so gain goes from 1 to 7 while mute keeps
// its 0.
TEST(ProfileOperations, MicConfigMergesIntoTheActiveProfile) {
    RecordingHost host;
    LogicalDevice device;
    device.deviceId = "D";
    host.documents.insert("D", parse(R"({"activeProfile": "A", "profiles": {"A": {"Mic": {"gain": 1, "mute": 0}}}})"));
    mergeMicConfig(&host, device, parse(R"({"gain": 7})"));
    EXPECT_EQ(valueAtPath(host.documents["D"], "/profiles/A/Mic").toObject(), parse(R"({"gain": 7, "mute": 0})"));
    // The active profile Z does not exist. The document is read once and nothing is written, so no
    // profile Z comes into being; the calls of the first merge are cleared so that the list shows
    // only this one.
    host.documents.insert("D", parse(R"({"activeProfile": "Z", "profiles": {"A": {}}})"));
    host.calls.clear();
    mergeMicConfig(&host, device, parse(R"({"gain": 7})"));
    EXPECT_EQ(host.slotNames(), QStringList{"cacheRoot"});
}

}  // namespace
