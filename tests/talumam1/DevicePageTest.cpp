/*
 * Calls AudioTalumaCore directly, with no plug-in loader or page, and checks what it asks of a
 * RecordingHost. JSON fixtures give a page message, the starting documents and the host calls
 * expected in order, while hand-written tests cover path rules, activation, host-driven writes and
 * the state payload. The host must hold the device document under the device id, and the shell
 * document under "__shell__", before the core is called. No host or core is shared between tests,
 * so recorded calls never carry over.
 */
#include "plugins/audio/core/AudioTalumaCore.h"
#include "plugins/audio/core/DocumentPaths.h"
#include "plugins/audio/core/RealtimeContract.h"
#include "plugins/audio/core/StatePayload.h"

#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace kavo;
using namespace kavo::talumam1;

namespace {

// The macro must expand to a string literal, since QStringLiteral joins it to "/transcripts" at
// compile time.
const QString kTranscripts = QStringLiteral(KAVO_TALUMAM1_FIXTURES "/transcripts");

QJsonObject readJson(const QString& path) {
    QFile f(path);
    // A missing file reads as an empty object; the transcript test asserts against that, so a
    // wrong name fails there and does not run with an empty message.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// QJsonDocument holds only an object or an array at its top, so the value is wrapped in an array:
// 5 prints as [5].
std::string show(const QJsonValue& v) {
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

// Expected objects name only the members that matter; "*" stands for any string.
bool matches(const QJsonValue& expected, const QJsonValue& actual) {
    // The wildcard refuses an empty string, so a fixture can demand that some text is present
    // without fixing what it is.
    if (expected.isString() && expected.toString() == QLatin1String("*")) return actual.isString() && !actual.toString().isEmpty();
    if (expected.isObject()) {
        if (!actual.isObject()) return false;
        const QJsonObject e = expected.toObject();
        const QJsonObject a = actual.toObject();
        for (auto it = e.begin(); it != e.end(); ++it) {
            // Members found only in the actual object are ignored: {"a":1} matches {"a":1,"b":2}
            // but not {"b":2}. The rule applies again at each nested level.
            if (!a.contains(it.key()) || !matches(it.value(), a.value(it.key()))) return false;
        }
        return true;
    }
    if (expected.isArray()) {
        const QJsonArray e = expected.toArray();
        const QJsonArray a = actual.toArray();
        // Arrays are compared by length and position. The isArray test is needed because toArray
        // turns any other value into an empty array, which would let an expected [] match a
        // number.
        if (!actual.isArray() || e.size() != a.size()) return false;
        for (int i = 0; i < e.size(); ++i)
            if (!matches(e[i], a[i])) return false;
        return true;
    }
    // Other values must agree in type as well, so the number 1 does not match the string "1".
    return expected == actual;
}

// The device id and endpoint id differ so that a test can tell them apart: documents are stored
// under "{DEV}", while forwarded values must carry the endpoint id.
LogicalDevice testDevice() {
    LogicalDevice d;
    d.deviceId = "{DEV}";
    d.endpointId = "{0.0.1.00000000}.{DEVEP}";
    d.model = "Taluma M1";
    d.friendlyName = "Taluma M1 Microphone";
    d.systemDisplayName = "Microphone (Taluma M1)";
    d.pluginId = "TalumaM1";
    d.deviceKey = "TalumaM1";
    d.defaultConfigPath = kTranscripts + "/defaults.json";
    return d;
}

// One page message against a host holding the base documents; the host calls must come in the
// fixture's order. Ops that resync the audio processing object send many values; those fixtures
// say "syncs" and their forwards are checked by the activation-sync tests instead.
class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, HostCallsAndReplies) {
    const QJsonObject fixture = readJson(kTranscripts + '/' + QString::fromStdString(GetParam()));
    ASSERT_FALSE(fixture.isEmpty()) << GetParam();
    RecordingHost host;
    // A fixture may bring its own starting document; without one it begins from the shared base
    // document.
    host.documents.insert("{DEV}", fixture.contains("document") ? fixture["document"].toObject()
                                                                 : readJson(kTranscripts + "/base-document.json"));
    host.documents.insert("__shell__", readJson(kTranscripts + "/base-shell.json"));
    AudioTalumaCore core;
    core.attachHost(&host);

    EXPECT_EQ(core.handleMessage(testDevice(), fixture["message"].toObject()), fixture["returns"].toBool());

    QList<RecordingHost::Call> calls = host.calls;
    // The forwards are taken out only for fixtures marked "syncs". In any other fixture an
    // unlisted forward stays in the list and fails the count below.
    if (fixture["syncs"].toBool()) {
        const auto before = calls.size();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const RecordingHost::Call& c) { return c.slot == "forwardRouteSet"; }),
                    calls.end());
        // At least one forward must have been removed, otherwise a "syncs" fixture would pass with
        // no resync at all.
        EXPECT_GT(before, calls.size()) << "the op should resync the audio processing object";
    }
    const QJsonArray expected = fixture["calls"].toArray();
    QStringList got;
    for (const auto& c : calls) got << c.slot;
    // This has to stop the test, because the loop below indexes the recorded calls by the position
    // of the expected ones.
    ASSERT_EQ(calls.size(), expected.size()) << got.join(", ").toStdString();
    for (int i = 0; i < expected.size(); ++i) {
        // The slot name is taken out of the expected object first; what is left is compared with
        // the arguments, which would otherwise need a "slot" member too.
        QJsonObject want = expected[i].toObject();
        EXPECT_EQ(calls[i].slot, want.take("slot").toString()) << "call " << i;
        EXPECT_TRUE(matches(want, calls[i].args)) << "call " << i << " " << calls[i].slot.toStdString() << "\n  want "
                                                  << show(want) << "\n  got  " << show(calls[i].args);
    }
}

// Each JSON file in the folder becomes one test case, apart from the three that hold shared input,
// so adding a fixture needs no change here. Sorting by name keeps the order stable.
std::vector<std::string> transcriptNames() {
    std::vector<std::string> names;
    for (const QString& name : QDir(kTranscripts).entryList({"*.json"}, QDir::Files, QDir::Name)) {
        if (name != "base-document.json" && name != "base-shell.json" && name != "defaults.json")
            names.push_back(name.toStdString());
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(DevicePage, Transcript, ::testing::ValuesIn(transcriptNames()),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names. The five characters of ".json" are cut and hyphens replaced,
                             // so a-b.json gives a_b; two files that differ only in hyphen and
                             // underscore would collide.
                             std::string name = info.param.substr(0, info.param.size() - 5);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(DevicePage, WithoutAHostNothingIsSent) {
    AudioTalumaCore core;
    EXPECT_FALSE(core.handleMessage(testDevice(), {{"op", "uiReady"}}));
    // The status query counts as handled even with no host, unlike the ops around it.
    EXPECT_TRUE(core.handleMessage(testDevice(), {{"op", "queryDeviceStatus"}}));
    EXPECT_FALSE(core.handleMessage(testDevice(), {{"op", "applyProfile"}, {"profile", "P1"}}));
    RecordingHost host;
    core.attachHost(&host);
    // Attaching null detaches the host: the next message is refused and the old host records
    // nothing.
    core.attachHost(nullptr);
    EXPECT_FALSE(core.handleMessage(testDevice(), {{"op", "set"}, {"path", "a"}, {"value", 1}}));
    EXPECT_TRUE(host.calls.isEmpty());
}

TEST(DevicePage, SummaryNamesTheMessage) {
    // The op is trimmed, and the parts come out as op, page, path and requestId although a JSON
    // object keeps its members sorted by key. A message with none of these members is described by
    // its member count.
    EXPECT_EQ(AudioTalumaCore::summarizeMessage({{"op", " set "}, {"page", "device"}, {"path", "/a"}, {"requestId", "7"}}),
              "op=set page=device path=/a requestId=7");
    EXPECT_EQ(AudioTalumaCore::summarizeMessage({{"x", 1}, {"y", 2}}), "keys=2");
}

// The leading slash and the /profiles/<id> prefix are both optional. Module and key names match in
// any letter case, but "profiles", "eqProfiles" and "bands" must be spelled exactly. The band
// index is not checked, so "x" passes, while an extra segment after a key, or a path that stops at
// a module, is refused.
TEST(RealtimeContract, PathTable) {
    const struct {
        const char* path;
        bool supported;
    } cases[] = {
        {"/profiles/P/compressor/threshold_db", true},  {"profiles/P/compressor/threshold_db", true},
        {"compressor/threshold_db", true},              {"/profiles/P/Compressor/THRESHOLD_DB", true},
        {"/profiles/P/limiter/ceiling_dbFs", true},     {"/profiles/P/limiter/ceiling_dbfs", true},
        {"/profiles/P/APO/enable", true},               {"/Rnnoise/enable", true},
        {"/rnnoise/enable", true},                      {"/profiles/P/APO/version", false},
        {"/profiles/P/Rnnoise/intensity", false},       {"/profiles/P/noise_gate/vad_influence", false},
        {"/profiles/P/compressor/mode", false},         {"/profiles/P/noisegate/enable", false},
        {"/profiles/P/limiter/oversample", false},      {"/profiles/P/limiter/channel_link", false},
        {"/profiles/P/limiter/dc_block_enable", false}, {"/profiles/P/limiter/true_peak_enable", true},
        {"/profiles/P/compressor", false},              {"/profiles/P/compressor/threshold_db/x", false},
        {"/Profiles/P/compressor/ratio", false},        {"/profiles/P", false},
        {"/profiles", false},                           {"", false},
        {"/", false},                                   {"/profiles/P/EqChain/enable", true},
        {"/EqChain/ENABLE", true},                      {"/profiles/P/EqChain/activeEqProfileId", false},
        {"/profiles/P/EqChain/eqProfiles/E/bands/0/gainDb", true},
        {"/profiles/P/EqChain/eqProfiles/E/bands/0/GAINDB", true},
        {"/profiles/P/EqChain/eqProfiles/E/bands/x/freq", true},
        {"/profiles/P/EqChain/eqProfiles/E/Bands/0/freq", false},
        {"/profiles/P/EqChain/eqprofiles/E/bands/0/freq", false},
        {"/profiles/P/EqChain/eqProfiles/E/bands/0/name", false},
        {"/EqChain/bands/3/q", true},                   {"/EqChain/bands/3/s", true},
        {"/EqChain/bands/3", false},                    {"/Mic/gain", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSupportedApoPath(c.path), c.supported) << c.path;

    // The active equalizer profile id has its own test, because isSupportedApoPath refuses that
    // path. Here the letter case must be exact and nothing may follow the name.
    EXPECT_TRUE(isActiveEqProfileIdPath("/profiles/P/EqChain/activeEqProfileId"));
    EXPECT_TRUE(isActiveEqProfileIdPath("EqChain/activeEqProfileId"));
    EXPECT_FALSE(isActiveEqProfileIdPath("/EqChain/activeeqprofileid"));
    EXPECT_FALSE(isActiveEqProfileIdPath("/profiles/P/EqChain/activeEqProfileId/x"));
    int keys = 0;
    for (const RealtimeModule& m : realtimeModules()) keys += m.keys.size();
    // 136 keys less the limiter's "oversample", "channel_link" and "dc_block_enable", which the
    // effect's limiter does not have: they are stored only (storedOnlyKeys).
    EXPECT_EQ(keys, 133);
}

TEST(ActivationSync, SendsTheActiveProfileInTableOrder) {
    RecordingHost host;
    QJsonObject document = readJson(kTranscripts + "/base-document.json");
    QJsonObject profiles = document["profiles"].toObject();
    QJsonObject p1 = profiles["P1"].toObject();
    // P1's limiter is left with a single stored-only key. The full count of 133 table keys below
    // is therefore reached only if the absent limiter values are filled in and not skipped.
    p1.insert("limiter", QJsonObject{{"channel_link", "2"}});
    profiles.insert("P1", p1);
    document.insert("profiles", profiles);
    host.documents.insert("{DEV}", document);
    AudioTalumaCore core;
    core.attachHost(&host);
    core.onDeviceActivated(testDevice());

    // Guards the fixed indexes below and makes sure that at least one call follows the
    // announcement and the document read.
    ASSERT_GE(host.calls.size(), 3);
    EXPECT_EQ(host.calls[0].slot, "emitEvent");
    EXPECT_EQ(host.calls[0].args["name"].toString(), "runtimeActivated");
    EXPECT_EQ(host.calls[0].args["payload"].toObject(),
              (QJsonObject{{"pluginId", "TalumaM1"}, {"deviceKey", "TalumaM1"}, {"friendlyName", "Taluma M1 Microphone"},
                           {"systemDisplayName", "Microphone (Taluma M1)"}}));
    EXPECT_EQ(host.calls[1].slot, "cacheRoot");

    QStringList paths;
    QJsonObject values;
    // From the third call on there may be nothing but forwards, each addressed to the effect on
    // the device's endpoint.
    for (const auto& c : host.calls.mid(2)) {
        ASSERT_EQ(c.slot, "forwardRouteSet");
        EXPECT_EQ(c.args["target"].toString(), "apo");
        EXPECT_EQ(c.args["endpointId"].toString(), "{0.0.1.00000000}.{DEVEP}");
        paths << c.args["path"].toString();
        values.insert(c.args["path"].toString(), c.args["value"]);
    }
    // The 133 table keys, plus EqChain/enable, plus E1's five band fields.
    EXPECT_EQ(paths.size(), 133 + 1 + 5);
    // The equalizer's values are sent between APO and Rnnoise, with the chain's switch ahead of
    // its bands. Only E1 contributes bands here, and its single band gives the five fields enable,
    // type, freq, gainDb and q.
    EXPECT_EQ(paths.mid(0, 8), (QStringList{"/profiles/P1/APO/enable", "/profiles/P1/EqChain/enable",
                                            "/profiles/P1/EqChain/eqProfiles/E1/bands/0/enable",
                                            "/profiles/P1/EqChain/eqProfiles/E1/bands/0/type",
                                            "/profiles/P1/EqChain/eqProfiles/E1/bands/0/freq",
                                            "/profiles/P1/EqChain/eqProfiles/E1/bands/0/gainDb",
                                            "/profiles/P1/EqChain/eqProfiles/E1/bands/0/q", "/profiles/P1/Rnnoise/enable"}));
    EXPECT_EQ(paths[8], "/profiles/P1/noise_gate/enable");
    EXPECT_TRUE(paths.contains("/profiles/P1/limiter/ceiling_dbFs"));
    EXPECT_FALSE(paths.contains("/profiles/P1/noise_gate/vad_influence"));
    EXPECT_FALSE(values.contains("/profiles/P1/limiter/channel_link"));  // stored only
    EXPECT_EQ(values["/profiles/P1/compressor/threshold_db"].toDouble(), -40);  // the profile's own value
    EXPECT_EQ(paths.last(), "/profiles/P1/reverb_compressor/reduction");
}

// The host holds no document, so the core announces the activation, asks for the document, finds
// it empty and forwards nothing.
TEST(ActivationSync, EmptyDocumentOnlyAnnounces) {
    RecordingHost host;
    AudioTalumaCore core;
    core.attachHost(&host);
    core.onDeviceActivated(testDevice());
    EXPECT_EQ(host.slotNames(), (QStringList{"emitEvent", "cacheRoot"}));
}

TEST(HostDrivenWrite, SetCacheValue) {
    RecordingHost host;
    host.documents.insert("__shell__", readJson(kTranscripts + "/base-shell.json"));
    AudioTalumaCore core;
    core.attachHost(&host);
    const QJsonObject document = readJson(kTranscripts + "/base-document.json");
    QJsonObject out;
    QString reason;

    // A profile the document does not have is refused, while blanks around a known id are trimmed,
    // so " P2 " is stored as P2.
    EXPECT_FALSE(core.setCacheValue(testDevice(), "/activeProfile", "P9", "apo", document, &out, &reason));
    ASSERT_TRUE(core.setCacheValue(testDevice(), "/activeProfile", " P2 ", "apo", document, &out, &reason));
    EXPECT_EQ(out["activeProfile"].toString(), "P2");
    EXPECT_EQ(reason, "plugin/activeProfile");
    // Switching the profile through this call changes the returned document but sends no values to
    // the effect.
    EXPECT_FALSE(host.slotNames().contains("forwardRouteSet"));

    host.calls.clear();
    // The starting document is never altered, so P1 is still active here despite the switch above.
    // The short path is stored under that profile, yet it is forwarded as /compressor/ratio
    // without the profile part. The target is read without regard to blanks or letter case.
    ASSERT_TRUE(core.setCacheValue(testDevice(), "compressor/ratio", 5, " APO", document, &out, &reason));
    EXPECT_EQ(valueAtPath(out, "/profiles/P1/compressor/ratio").toInt(), 5);
    EXPECT_EQ(reason, "plugin/compressor/ratio");
    ASSERT_EQ(host.calls.size(), 1);
    EXPECT_EQ(host.calls[0].args["path"].toString(), "/compressor/ratio");
    EXPECT_EQ(host.calls[0].args["endpointId"].toString(), "{0.0.1.00000000}.{DEVEP}");

    host.calls.clear();
    // A microphone path overrides the target the caller gave: it goes to "mcu" under a lower-case
    // path although "apo" was passed.
    ASSERT_TRUE(core.setCacheValue(testDevice(), "Mic/gain", 9, "apo", document, &out, &reason));
    ASSERT_EQ(host.calls.size(), 1);
    EXPECT_EQ(host.calls[0].args["path"].toString(), "/mcu/mic/gain");
    EXPECT_EQ(host.calls[0].args["target"].toString(), "mcu");
    EXPECT_FALSE(core.setCacheValue(testDevice(), "a", 1, "", document, nullptr, &reason));
}

TEST(HostDrivenWrite, RuntimeProbes) {
    RecordingHost host;
    AudioTalumaCore core;
    EXPECT_TRUE(core.routeGet(testDevice(), "/plugin/runtime/status"));  // answers even without a host
    core.attachHost(&host);
    // Probe paths are matched with exact letter case.
    EXPECT_FALSE(core.routeGet(testDevice(), "/plugin/runtime/STATUS"));
    EXPECT_TRUE(core.routeGet(testDevice(), "/plugin/runtime/status"));
    EXPECT_TRUE(core.routeSet(testDevice(), "/plugin/runtime/ping", 42));
    // Two calls are left: the probe answered before a host was attached was not queued for later,
    // and the refused one recorded nothing.
    ASSERT_EQ(host.calls.size(), 2);
    EXPECT_EQ(host.calls[0].args["payload"].toObject(), (QJsonObject{{"status", "ok"}, {"pluginId", "TalumaM1"}}));
    EXPECT_EQ(host.calls[1].args["name"].toString(), "runtimePong");
    // The ping reply echoes the path and value it was sent, so a caller can pair the two.
    EXPECT_EQ(host.calls[1].args["payload"].toObject(), (QJsonObject{{"path", "/plugin/runtime/ping"}, {"value", 42}}));
}

TEST(StatePayload, ProjectsTheActiveProfileFully) {
    RecordingHost host;
    host.documents.insert("__shell__", readJson(kTranscripts + "/base-shell.json"));
    AudioTalumaCore core;
    core.attachHost(&host);
    QJsonObject document = readJson(kTranscripts + "/base-document.json");
    // The template may not be the active profile, even when written with blanks and capitals, so
    // the payload falls back to P1. With the version removed, the payload must supply 1.0.0
    // itself.
    document.insert("activeProfile", " __TEMPLATE__ ");
    document.remove("version");
    const QJsonObject payload = core.buildStatePayload(testDevice(), document);
    EXPECT_EQ(payload["activeProfile"].toString(), "P1");
    EXPECT_EQ(payload["global"].toObject(), (QJsonObject{{"language", "English"}}));
    EXPECT_EQ(payload["version"].toString(), "1.0.0");
    EXPECT_EQ(payload["rev"].toInt(), 5);
    EXPECT_FALSE(payload.contains("updatedData"));
    EXPECT_EQ(payload["profileNames"], payload["profileOrder"]);
    const QJsonObject chain = valueAtPath(payload, "/profile/EqChain").toObject();
    // Only the active equalizer profile carries its bands; the others are listed without them. In
    // the same way, a profile that is not active is cut down to its id, names and preset flag.
    EXPECT_TRUE(chain["eqProfiles"]["E1"].toObject().contains("bands"));
    EXPECT_FALSE(chain["eqProfiles"]["E2"].toObject().contains("bands"));
    EXPECT_EQ(valueAtPath(payload, "/profiles/P2").toObject(),
              (QJsonObject{{"id", "P2"}, {"name", "Default"}, {"legacyKey", "Default"}, {"isPreset", 1}}));
    EXPECT_TRUE(core.buildStatePayload(testDevice(), QJsonObject()).isEmpty());

    // The order lists A twice and a profile Z that does not exist, and leaves out B. The
    // projection keeps the repeat, drops Z and appends B, giving A, A, B. The string "1" is not a
    // valid preset flag and becomes 0, and bands placed directly on the chain are removed.
    QJsonObject odd{{"EqChain", QJsonObject{{"activeEqProfileId", "B"}, {"eqProfilesOrder", QJsonArray{"A", "A", "Z"}},
                                            {"bands", QJsonArray{}},
                                            {"eqProfiles", QJsonObject{{"A", QJsonObject{{"bands", QJsonArray{1}}}},
                                                                       {"B", QJsonObject{{"bands", QJsonArray{2}}}}}}}},
                    {"isPreset", "1"}};
    const QJsonObject projected = profileForUi(odd);
    EXPECT_EQ(projected["isPreset"].toInt(), 0);
    EXPECT_EQ(valueAtPath(projected, "/EqChain/eqProfilesOrder").toArray(), (QJsonArray{"A", "A", "B"}));
    EXPECT_FALSE(projected["EqChain"].toObject().contains("bands"));
}

}  // namespace
