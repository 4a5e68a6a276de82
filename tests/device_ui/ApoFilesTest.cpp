// The files the agent writes for the audio processing object: the parameter document and its
// copies, the route file's signature, and the read right the audio side needs, in temporary
// folder roots.
#include "LogCapture.h"
#include "TempRoots.h"

#include "device/ApoFileAccess.h"
#include "device/ApoParamsFile.h"
#include "device/ApoRoutes.h"
#include "device/DeviceIdentityTrace.h"
#include "device/platform/AudioServiceReadAccess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>

namespace {

using namespace kavo;
using namespace kavo::device;

QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// A file that is missing, is not valid JSON or holds no object at the top gives an empty object,
// so a comparison with a filled document then fails.
QJsonObject readObject(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// Returns the nine permission bits, or -1 when stat fails; -1 equals no real mode, so a missing
// file cannot pass a mode check.
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// The active id carries blanks on both sides while the profile is stored under "p1". Every case
// built through this helper therefore also needs the id to be trimmed before the lookup.
QJsonObject documentWith(const QJsonObject& profile) {
    return {{"activeProfile", " p1 "}, {"profiles", QJsonObject{{"p1", profile}}}};
}

// The APO section expected when processing is on; the builder supplies the version and a numeric
// enable even for an empty document.
const QJsonObject kApo{{"version", "V1.0.004"}, {"enable", 1}};
// The same section with the master switch off, expected for an enable of 0 or false.
const QJsonObject kBypassed{{"version", "V1.0.004"}, {"enable", 0}};

TEST(ApoParamsDocument, BuilderTable) {
    const QJsonArray bands{QJsonObject{{"freq", 80}, {"gain", 1.25}}};
    // In "odd" the bands value is a number, for the case where the chosen EQ profile has no usable
    // array.
    const QJsonObject eqProfiles{{"voice", QJsonObject{{"bands", bands}}}, {"odd", QJsonObject{{"bands", 3}}}};
    // Builds a document whose EqChain has the given switch and active EQ profile. An undefined
    // value leaves the enable key out altogether, which is the "enable missing" case.
    const auto eq = [&](const QJsonValue& enable, const QString& active) {
        QJsonObject chain{{"activeEqProfileId", active}, {"eqProfiles", eqProfiles}};
        if (!enable.isUndefined()) chain.insert("enable", enable);
        return documentWith({{"EqChain", chain}});
    };
    struct Case {
        const char* name;
        QJsonObject document;
        QJsonObject expected;
    };
    // For EqChain, whole numbers pass through, so 0 stays 0 and 2 stays 2, while true, text, 1.5
    // and a missing switch all become 1. The APO switch differs: 2 becomes 1 there, and the text
    // "0" does not switch it off. In the sections case Mic, Rgb, noiseGate and aiDenoise are left
    // out although they are objects, and gain and processing_order are left out because they are
    // not.
    const QList<Case> cases{
        {"empty document", {}, {{"APO", kApo}}},
        {"no active profile", {{"profiles", QJsonObject{{"p1", QJsonObject{{"Rnnoise", QJsonObject{}}}}}}}, {{"APO", kApo}}},
        {"active id names nothing", {{"activeProfile", "x"}, {"profiles", QJsonObject{{"p1", QJsonObject{}}}}}, {{"APO", kApo}}},
        {"enable 0", eq(0, "voice"), {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 0}, {"bands", bands}}}}},
        {"enable 2", eq(2, "voice"), {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 2}, {"bands", bands}}}}},
        {"enable true", eq(true, "voice"), {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 1}, {"bands", bands}}}}},
        {"enable text", eq("0", "voice"), {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 1}, {"bands", bands}}}}},
        {"enable 1.5", eq(1.5, "voice"), {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 1}, {"bands", bands}}}}},
        {"enable missing", eq(QJsonValue::Undefined, "voice"),
         {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 1}, {"bands", bands}}}}},
        {"blank EQ profile id", eq(1, "  "), {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 1}, {"bands", QJsonArray{}}}}}},
        {"bands not an array", eq(1, "odd"), {{"APO", kApo}, {"EqChain", QJsonObject{{"enable", 1}, {"bands", QJsonArray{}}}}}},
        {"sections: named, general rule, excluded, non-objects",
         documentWith({{"Rnnoise", QJsonObject{{"enable", 1}}},
                       {"limiter", QJsonObject{{"ceiling_dbFs", -1.004}}},
                       {"auto_gain", QJsonObject{{"enable", 0}}},
                       {"Mic", QJsonObject{{"gain", 1}}},
                       {"Rgb", QJsonObject{}},
                       {"noiseGate", QJsonObject{}},
                       {"aiDenoise", QJsonObject{}},
                       {"APO", QJsonObject{{"enable", 0}}},
                       {"gain", 3},
                       {"processing_order", QJsonArray{"eq"}}}),
         {{"APO", kBypassed}, {"Rnnoise", QJsonObject{{"enable", 1}}}, {"limiter", QJsonObject{{"ceiling_dbFs", -1.004}}},
          {"auto_gain", QJsonObject{{"enable", 0}}}}},
        // The master switch follows the profile's own; only a profile without one processes.
        {"master switch false", documentWith({{"APO", QJsonObject{{"enable", false}}}}), {{"APO", kBypassed}}},
        {"master switch true", documentWith({{"APO", QJsonObject{{"enable", true}}}}), {{"APO", kApo}}},
        {"master switch 2", documentWith({{"APO", QJsonObject{{"enable", 2}}}}), {{"APO", kApo}}},
        {"master switch text", documentWith({{"APO", QJsonObject{{"enable", "0"}}}}), {{"APO", kApo}}},
        {"master switch missing", documentWith({{"APO", QJsonObject{{"version", "x"}}}}), {{"APO", kApo}}},
        {"APO not an object", documentWith({{"APO", 0}, {"Rnnoise", QJsonObject{}}}),
         {{"APO", kApo}, {"Rnnoise", QJsonObject{}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildApoParamsDocument(c.document), c.expected)
            << QJsonDocument(buildApoParamsDocument(c.document)).toJson().toStdString();
    }
}

// Writes the parameter files into temporary roots. A device has up to three copies: one in its own
// folder, one in a folder named by its stable id, and one shared by the whole device key.
// googletest builds a new fixture object for each test, so each starts with fresh roots.
class ApoParamsCopies : public ::testing::Test {
protected:
    // Creates the device folder on disk as well as naming it, since the device's own copy goes
    // there. The returned struct is filled by position, so its values must stay in the order of
    // the fields. devicesOfKey says how many devices have this key.
    ApoParamsPlaces places(const QString& key, const QString& stableId, int devicesOfKey = 1) {
        const QString folder = q(roots.roaming() / "KavoStudio") + "/" + key + "/" + "TALUMAM1-001";
        QDir().mkpath(folder);
        return {"{DEV}", "TALUMAM1-001", "{EP}", key, folder, stableId, devicesOfKey};
    }
    QString roaming(const QString& relative) const { return q(roots.roaming() / "KavoStudio") + "/" + relative; }
    // The shared copy lies directly under the key in the program data root, with no device id in
    // its path. That is why one file cannot serve two devices of the same key.
    QString shared(const QString& key) const { return q(roots.programData() / "Kavo") + "/" + key + "/apo_params.json"; }

    kavo::test::TempRoots roots;
    // One section beyond APO makes the expected output differ from that of an empty document.
    const QJsonObject document = documentWith({{"Rnnoise", QJsonObject{{"enable", 1}}}});
};

TEST_F(ApoParamsCopies, TheCopiesAndTheirConditions) {
    struct Case {
        const char* name;
        QString key;
        QString stableId;
        int devicesOfKey;
        bool sharedCopy;
        bool stableCopy;
    };
    // The shared copy needs the Taluma M1 key, in either spelling of the table, and exactly one
    // device of that key. The stable copy needs a stable id that differs from the folder id. The
    // two conditions are independent: with two devices the shared copy goes and the stable one
    // stays.
    const QList<Case> cases{
        {"one Taluma M1", "TalumaM1", "USB-SN1", 1, true, true},
        {"the key in lower case", "talumam1", "USB-SN1", 1, true, true},
        {"another key", "Other", "USB-SN1", 1, false, true},
        {"stable id is the folder id", "TalumaM1", "TALUMAM1-001", 1, true, false},
        {"two Taluma M1", "TalumaM1", "USB-SN1", 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both roots are emptied before each case, because a copy left by the previous one would
        // look like a copy this case wrote. This has to come before places(), which creates the
        // device folder again.
        QDir(q(roots.roaming())).removeRecursively();
        QDir(q(roots.programData())).removeRecursively();
        const ApoParamsPlaces p = places(c.key, c.stableId, c.devicesOfKey);
        ASSERT_TRUE(writeApoParamsFiles(p, document, "save"));
        const QString deviceCopy = roaming(c.key + "/TALUMAM1-001/apo_params.json");
        EXPECT_EQ(readObject(deviceCopy), buildApoParamsDocument(document));
        // 0644 lets accounts other than the owner read the file.
        EXPECT_EQ(modeOf(deviceCopy), 0644);
        // The path uses the key exactly as the case spells it, so the lower case key is looked for
        // in a lower case folder.
        EXPECT_EQ(QFile::exists(shared(c.key)), c.sharedCopy);
        if (c.sharedCopy) { EXPECT_EQ(readObject(shared(c.key)), buildApoParamsDocument(document)); }
        EXPECT_EQ(QFile::exists(roaming(c.key + "/USB-SN1/apo_params.json")), c.stableCopy);
    }
}

TEST_F(ApoParamsCopies, ASecondMicrophoneOfTheKeyRemovesTheSharedCopy) {
    // With one device of the key the shared copy is written; the assertion after it makes sure
    // there is something to remove.
    ASSERT_TRUE(writeApoParamsFiles(places("TalumaM1", "USB-SN1"), document, "load"));
    ASSERT_TRUE(QFile::exists(shared("TalumaM1")));
    kavo::test::LogCapture log;
    // The count is now 2, so this write must delete the shared file left by the first device as
    // well as not write a new one.
    ASSERT_TRUE(writeApoParamsFiles(places("TalumaM1", "USB-SN2", 2), document, "save"));
    EXPECT_FALSE(QFile::exists(shared("TalumaM1")));
    EXPECT_TRUE(log.contains("[APO-CACHE] singleton mirror removed devices=2 deviceKey=TalumaM1"));
    // Each effect then finds its own device's copy through the route file.
    EXPECT_TRUE(QFile::exists(roaming("TalumaM1/USB-SN1/apo_params.json")));
    EXPECT_TRUE(QFile::exists(roaming("TalumaM1/USB-SN2/apo_params.json")));
}

TEST_F(ApoParamsCopies, WithoutADeviceFolderNothingIsWritten) {
    ApoParamsPlaces p = places("TalumaM1", "USB-SN1");
    // Only the folder is cleared; the key, stable id and count would otherwise allow all the
    // copies. The log line then shows the empty path as "-".
    p.deviceFolder.clear();
    kavo::test::LogCapture log;
    EXPECT_FALSE(writeApoParamsFiles(p, document, "load"));
    EXPECT_TRUE(log.contains("[APO-CACHE] mirror skipped reason=load deviceId={DEV} containerId=TALUMAM1-001 endpointId={EP} path=-"));
    EXPECT_FALSE(QFile::exists(shared("TalumaM1")));
    // A folder the copy cannot go into: the write fails and no other copy is tried.
    p = places("TalumaM1", "USB-SN1");
    // A directory already has the name of the file, so the device's own copy cannot be written.
    // That copy comes first, and its failure must stop the shared and stable copies too.
    QDir().mkpath(p.deviceFolder + "/apo_params.json");
    EXPECT_FALSE(writeApoParamsFiles(p, document, "save"));
    EXPECT_FALSE(QFile::exists(shared("TalumaM1")));
    EXPECT_FALSE(QFile::exists(roaming("TalumaM1/USB-SN1/apo_params.json")));
}

TEST(ApoRoutesSignature, OrderAndDefaultNamesDoNotCount) {
    const QJsonObject a{{"deviceId", "{A}"}, {"deviceKey", "TalumaM1"}, {"endpointId", "{A}"}, {"stableDeviceId", "S1"},
                        {"registeredDeviceId", "TALUMAM1-001"}, {"vid", "0x1209"}, {"pid", "0x0010"},
                        {"defaultDeviceName", "TALUMAM1-001"}, {"userDefinedDeviceName", "Desk"}, {"displayName", "Desk"}};
    // The second device differs in device and endpoint id only, which is enough to test the order
    // of entries.
    QJsonObject b = a;
    b.insert("deviceId", "{B}");
    b.insert("endpointId", "{B}");
    const QString signature = apoRoutesSignature({a, b});
    EXPECT_EQ(apoRoutesSignature({b, a}), signature);
    QJsonObject renamedDefault = a;
    renamedDefault.insert("defaultDeviceName", "OTHER");
    // Changing defaultDeviceName alone keeps the signature.
    EXPECT_EQ(apoRoutesSignature({renamedDefault, b}), signature);
    QJsonObject renamedUser = a;
    renamedUser.insert("userDefinedDeviceName", "Studio");
    renamedUser.insert("displayName", "Studio");
    // A new name given by the user does change the signature, unlike the default name above.
    EXPECT_NE(apoRoutesSignature({renamedUser, b}), signature);
    // No routes give an empty string, not the signature of an empty list in some other form.
    EXPECT_EQ(apoRoutesSignature({}), "");
}

TEST(ApoFileAccess, FilesAndFoldersGetTheAudioSidesReadRightOnce) {
    kavo::test::TempRoots roots;
    const QString folder = q(roots.base() / "acl");
    QDir().mkpath(folder);
    const QString file = folder + "/apo_params.json";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ::chmod(QFile::encodeName(file).constData(), 0600);
    ::chmod(QFile::encodeName(folder).constData(), 0500);
    {
        kavo::test::LogCapture log;
        // One call handles the folder and the file, and logs each under its own scope made from
        // the argument: "write.dir" and "write.file". The folder goes from 0500 to 0700, which
        // gives the owner back the write right, and the file from 0600 to 0644, which adds reading
        // for group and others.
        healApoFileAcl(file, "write");
        EXPECT_EQ(modeOf(folder), 0700);
        EXPECT_EQ(modeOf(file), 0644);
        EXPECT_TRUE(log.contains("[APO-ACL] self-heal applied scope=write.dir path=" + folder + " mode=0700"));
        EXPECT_TRUE(log.contains("[APO-ACL] self-heal applied scope=write.file path=" + file + " mode=0644"));
    }
    {
        // Granted already: nothing to do, nothing logged; repaired again later: not logged again.
        kavo::test::LogCapture log;
        // The modes are right after the first block, so this call has nothing to change. The next
        // one has to repair the file again, but stays silent because that repair was already
        // logged.
        healApoFileAcl(file, "write");
        ::chmod(QFile::encodeName(file).constData(), 0600);
        healApoFileAcl(file, "write");
        EXPECT_EQ(modeOf(file), 0644);
        EXPECT_TRUE(log.lines().isEmpty()) << log.dump().toStdString();
    }
    {
        // A missing file: its folder is still checked.
        ::chmod(QFile::encodeName(folder).constData(), 0500);
        // The folder is set back to 0500 first, so its 0700 afterwards can only come from this
        // call, although the named file does not exist.
        healApoFileAcl(folder + "/missing.json", "routes");
        EXPECT_EQ(modeOf(folder), 0700);
    }
}

TEST(ApoFileAccess, FailuresAreLoggedOnceAMinuteUnlessTheReasonChanges) {
    const QString path = "/nowhere/apo_params.json";
    struct Step {
        qint64 atMs;
        const char* reason;
        bool logged;
    };
    // The time is passed in, so the minute is tested without waiting. 1059999 is 59999 ms after
    // the logged failure and stays silent; 1060000 is exactly 60000 ms after it and is logged. The
    // silent calls in between do not extend the minute. At 1061000 only one second has passed, but
    // the reason is new, so it is logged.
    const QList<Step> steps{{1000000, "owned by uid 0", true}, {1010000, "owned by uid 0", false},
                            {1059999, "owned by uid 0", false}, {1060000, "owned by uid 0", true},
                            {1061000, "stat failed", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        // The memory of earlier failures lasts from step to step, while the capture is new each
        // time and shows only what this step logged.
        kavo::test::LogCapture log;
        logApoAclSelfHeal("test.file", path, false, false, step.reason, step.atMs);
        EXPECT_EQ(log.contains(QString("[APO-ACL] self-heal failed scope=test.file path=%1 reason=%2").arg(path, step.reason)),
                  step.logged);
    }
    EXPECT_EQ(platform::formatSystemError(2), "errno=2 (No such file or directory)");
    // A number the system has no text for is printed alone, without a message in brackets.
    EXPECT_EQ(platform::formatSystemError(100000), "errno=100000");
}

// Derives the stable id "S-" and the registered id "F-" from the device id, so an expected value
// shows which device it came from. The endpoint gets a prefix before its GUID, while the route
// below holds the bare GUID, so the two must be reduced to the same form to match.
TracedDevice traced(const QString& id, const QString& endpoint, const QString& key = "TalumaM1") {
    LogicalDevice d;
    d.deviceId = id;
    d.endpointId = "{0.0.1.00000000}." + endpoint;
    d.deviceKey = key;
    d.stableDeviceId = "S-" + id;
    d.vid = 0x1209;
    return {d, "F-" + id, {}};
}

TEST(DeviceIdentityTrace, RouteDecisions) {
    const QString OLD = "{0A000000-0000-0000-0000-000000000000}";
    const QString A = "{0B000000-0000-0000-0000-000000000000}";
    const QString B = "{0C000000-0000-0000-0000-000000000000}";
    // The key is written with a hyphen and the endpoint in lower case. The recovery must turn the
    // key into "TalumaM1" before it looks for devices.
    const QJsonObject route{{"deviceKey", "Taluma-M1"}, {"endpointId", OLD.toLower()}};
    struct Case {
        const char* name;
        QList<TracedDevice> devices;
        QString decision;
        QString resolved;
        int candidates;
    };
    // Candidates are the devices of the requested key. An endpoint match decides at once; without
    // one, a single candidate is accepted, and two are rejected with no resolved id. In the second
    // case X has the requested endpoint but another key, so it is neither matched nor counted and
    // A is recovered.
    const QList<Case> cases{
        {"exact", {traced("A", OLD.toLower()), traced("B", B)}, "exact", "A", 2},
        {"one device of the key", {traced("A", A), traced("X", OLD, "Other")}, "recovered-single-device-key", "A", 1},
        {"two devices of the key", {traced("A", A), traced("B", B)}, "rejected-ambiguous-device-key", "", 2},
        {"none", {}, "missing", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject entry = routeRecoveryEntry(route, c.devices);
        EXPECT_EQ(entry.value("requestedDeviceKey").toString(), "TalumaM1");
        EXPECT_EQ(entry.value("decision").toString(), c.decision);
        EXPECT_EQ(entry.value("resolvedDeviceId").toString(), c.resolved);
        EXPECT_EQ(entry.value("candidateCount").toInt(), c.candidates);
        // The count and the list are separate fields of the entry and have to agree.
        EXPECT_EQ(entry.value("candidates").toArray().size(), c.candidates);
    }
    // The candidate shows the endpoint as the bare GUID, without the prefix that traced() put
    // before it.
    EXPECT_EQ(routeRecoveryEntry(route, {traced("A", OLD)}).value("candidates").toArray().at(0).toObject(),
              (QJsonObject{{"deviceId", "A"}, {"endpointId", OLD}, {"registeredDeviceId", "F-A"}, {"stableCandidate", "S-A"}}));
}

TEST(DeviceIdentityTrace, LowConfidenceDevicesAndEntries) {
    TracedDevice t = traced("A", "{A}");
    // Low confidence takes both conditions together: no vendor id, and a stable id that is a plain
    // GUID. The steps below remove one at a time, first by putting braces around the GUID and then
    // by setting vid to 1, and either is enough to clear the flag.
    t.device.vid = 0;
    t.device.stableDeviceId = "0a1b2c3d-0000-0000-0000-00000000000f";
    EXPECT_TRUE(activeDeviceTraceEntry(t).value("lowConfidence").toBool());
    t.device.stableDeviceId = "{0a1b2c3d-0000-0000-0000-00000000000f}";
    EXPECT_FALSE(activeDeviceTraceEntry(t).value("lowConfidence").toBool());
    t.device.stableDeviceId = "0a1b2c3d-0000-0000-0000-00000000000f";
    t.device.vid = 1;
    EXPECT_FALSE(activeDeviceTraceEntry(t).value("lowConfidence").toBool());
    EXPECT_EQ(activeDeviceTraceEntry(t).size(), 16);

    // A registry entry has no vid here; the GUID as primary key and a hardware id of only blanks
    // make it low confidence. The GUID is in upper case this time, so both spellings are covered.
    const QJsonObject entry = registryTraceEntry("K", QJsonObject{{"primaryKey", "0A1B2C3D-0000-0000-0000-00000000000F"},
                                                                 {"lastHardwareInstanceId", " "}});
    EXPECT_TRUE(entry.value("lowConfidence").toBool());
    EXPECT_EQ(entry.value("registryKey").toString(), "K");
    // The same rule that the single and ambiguous cases of RouteDecisions check in behaviour.
    EXPECT_EQ(buildIdentityContract().value("ambiguousRecovery").toString(),
              "reject unless exactly one online device has the requested deviceKey");
}

}  // namespace
