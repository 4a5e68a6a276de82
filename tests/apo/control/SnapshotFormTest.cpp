// The runtime snapshot as the agent receives it: every member and the written form of its
// value (a number with or without a fraction, a flag, a text), and the runtimeParams line in
// the pipe's canonical form (what the JSON library would write for the same values).
#include "ChainHarness.h"
#include "PipeTestClient.h"

#include "apo/control/ApoControlProtocol.h"
#include "common/FolderRoots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kavo::apo {
namespace {

using nlohmann::json;
using test::ChainHarness;

// "path:kind" for every leaf, kinds as written: "real" (1.5, 2.0), "int" (2), "bool", "text",
// "null"; arrays of texts as one "texts" leaf.
void flatten(const json& node, const std::string& path, std::set<std::string>& out) {
    // Each object level adds its key to the path, so {"limiter": {"enable": 1}} becomes
    // "/limiter/enable:int". An empty object adds no leaf and so would go unnoticed.
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) flatten(*it, path + "/" + it.key(), out);
        return;
    }
    // The order matters: is_number() is true for fractions too, so the float test must come before
    // it. An array counts as "texts" whatever it holds; its elements are not looked at.
    const char* kind = node.is_array()            ? "texts"
                       : node.is_boolean()        ? "bool"
                       : node.is_string()         ? "text"
                       : node.is_number_float()   ? "real"
                       : node.is_number()         ? "int"
                                                  : "null";
    out.insert(path + ":" + kind);
}

// The leaves only one side has, each marked with its side; empty when both agree.
std::string difference(const std::set<std::string>& got, const std::set<std::string>& expected) {
    // A member whose written form changes shows up on both sides: delay_ms sent as 2 instead of
    // 2.0 reads " +/delay_ms:int -/delay_ms:real".
    std::string out;
    for (const auto& leaf : got)
        if (!expected.count(leaf)) out += " +" + leaf;
    for (const auto& leaf : expected)
        if (!got.count(leaf)) out += " -" + leaf;
    return out;
}

// The walk starts from an empty path, so the leaves of an object all begin with "/".
std::set<std::string> leaves(const json& node) {
    std::set<std::string> out;
    flatten(node, "", out);
    return out;
}

// Built on the first call and shared by the tests afterwards, so a test that expects more members
// adds them to its own copy.
const std::set<std::string>& snapshotLeaves() {
    static const std::set<std::string> expected = [] {
        // Flags in this list are "int", not "bool": a stage's enable is written as 0 or 1, and a
        // change to true or false would fail the comparison.
        std::set<std::string> s = {
            "/channel_probe/in_l_db:real", "/channel_probe/in_r_db:real", "/channel_probe/out_l_db:real",
            "/channel_probe/out_r_db:real", "/delay/bufferMs:real", "/delay/cpuLoadPct:real",
            "/delay/streamFs:int", "/delay/totalMaxMs:real", "/delay/totalMs:real", "/delay/validFrames:int",
            "/delay_ms:real", "/delay_total:real", "/endpointId:text", "/input_peak:int",
            "/ir_reverb/enable:int", "/ir_reverb/latency_ms:real", "/ir_reverb/tail_ms:real",
            "/ir_reverb/tap_count:int", "/ir_reverb/wet_peak_db:real", "/limiter/enable:int",
            "/limiter/gain_reduction_db:real", "/limiter/latency_ms:real", "/micTest/captureId:text",
            "/micTest/ch:int", "/micTest/dropped:int", "/micTest/frames:int", "/micTest/fs:int",
            "/micTest/state:text", "/noise_gate/effective_threshold_db:real", "/noise_gate/enable:int",
            "/noise_gate/env_db:real", "/noise_gate/gain_db:real", "/noise_gate/gate_open:int",
            "/noise_gate/noise_floor_db:real", "/processing_order:texts", "/rnnoise/enable:int",
            "/rnnoise/vad_probability:real", "/rnnoise/vad_smooth:real"};
        for (const char* key : {"gain_reduction_db", "fast_db", "slow_db", "transient_db", "relative_db", "voice_db",
                                "pop_score_db", "confidence"})
            s.insert(std::string("/de_popper/") + key + ":real");
        s.insert("/de_popper/enable:int");
        for (const char* key :
             {"gain_reduction_db", "detector_db", "slow_db", "voice_db", "relative_db", "score_db", "confidence"})
            s.insert(std::string("/de_esser/") + key + ":real");
        s.insert("/de_esser/enable:int");
        for (const char* key : {"input_level_db", "speech_level_db", "noise_floor_db", "input_noise_floor_db",
                                "speech_confidence", "input_confidence", "voice_confidence", "instant_desired_gain_db",
                                "desired_gain_db", "current_gain_db"})
            s.insert(std::string("/auto_gain/") + key + ":real");
        for (const char* key : {"peak_guard_active", "noise_guard_active", "fast_drop_active", "frozen"})
            s.insert(std::string("/auto_gain/") + key + ":int");
        s.insert("/auto_gain/enable:int");
        for (const char* key : {"latency_ms", "gain_reduction_db", "target_reduction_db", "tail_confidence",
                                "residual_tail_confidence", "direct_db", "room_db", "tail_score_db", "noise_floor_db",
                                "voice_protect", "learning_gate", "low_reduction_db", "mid_reduction_db",
                                "high_reduction_db"})
            s.insert(std::string("/reverb_compressor/") + key + ":real");
        s.insert("/reverb_compressor/enable:int");
        // Each stage gives two leaves, a current and a largest time: "eq" stands for
        // /delay/stages/eqMs and /delay/stages/eqMaxMs.
        for (const char* stage : {"dePopper", "rnnoise", "deEsser", "eq", "noiseGate", "autoGain", "compressor",
                                  "irReverb", "reverbCompressor", "limiter"}) {
            s.insert(std::string("/delay/stages/") + stage + "Ms:real");
            s.insert(std::string("/delay/stages/") + stage + "MaxMs:real");
        }
        return s;
    }();
    return expected;
}

class SnapshotFormTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test compares the snapshot of a
    // chain that did not start.
    void SetUp() override {
        h.writeParams(test::chainParams(true, true));
        ASSERT_TRUE(h.start(48000, 2));
        // Shows that the written parameters reached the effect before any audio is run through it.
        ASSERT_EQ(h.effect()->BuildRuntimeSnapshot()["noise_gate"]["enable"], 1);
        // One second of stereo signal, 48000 frames at 48000 Hz, so that the snapshot is taken
        // from a chain that has processed audio.
        h.run(test::voiceLike(48000, 48000, 2));
    }
    ChainHarness h;
};

TEST_F(SnapshotFormTest, EveryMemberKeepsItsNameAndWrittenForm) {
    const json snap = h.effect()->BuildRuntimeSnapshot();
    std::set<std::string> got = leaves(snap);
    got.erase("/deviceKey:text");  // only when the effect knows its device key
    EXPECT_EQ(difference(got, snapshotLeaves()), "");
    // The leaf for this array says only "texts", so the number of entries, one for each of the ten
    // stages timed under /delay/stages, needs its own check.
    EXPECT_EQ(snap["processing_order"].size(), 10u);
}

TEST_F(SnapshotFormTest, RuntimeParamsLineIsTheCanonicalFormOfItsValues) {
    // The messages are read strictly in the order they arrive: the two acknowledgements, then a
    // heartbeat, then runtimeParams. A message added between them breaks this test.
    test::PipeTestClient client;
    ASSERT_TRUE(client.connect(roots::namedObjectPath(protocol::kPipeName)));
    client.send({{"type", "negotiate"}, {"schemaVersion", 2}});
    ASSERT_EQ(client.read().value()["type"], "negotiateAck");
    client.send({{"type", "activate"}});
    ASSERT_EQ(client.read().value()["type"], "activateAck");
    ASSERT_EQ(client.read().value()["name"], "heartbeat");
    // Taken as raw text, because a parsed message would no longer show the member order and number
    // forms the server wrote.
    const std::string line = client.readLine().value();
    // Parsing drops spacing and key order, and encodeLine writes them afresh with a closing
    // newline, so a departure in the received text makes the two lines differ.
    const json event = json::parse(line);
    ASSERT_EQ(event["name"], "runtimeParams");
    // Members in ascending key order, numbers in their shortest exact form, nothing else.
    EXPECT_EQ(protocol::encodeLine(event), line + "\n");

    // The envelope is compared by key alone; the kinds are checked for the payload below.
    std::set<std::string> top;
    for (auto it = event.begin(); it != event.end(); ++it) top.insert(it.key());
    EXPECT_EQ(top, (std::set<std::string>{"deviceKey", "endpointId", "instanceId", "name", "payload",
                                          "schemaVersion", "sessionId", "timestamp", "type"}));
    std::set<std::string> got = leaves(event["payload"]);
    // Erasing a leaf that is absent does nothing, so the check holds with or without a device key.
    got.erase("/deviceKey:text");
    std::set<std::string> expected = snapshotLeaves();
    // The payload is the effect's snapshot plus these five leaves, added to the copy made above
    // and not to the shared set.
    expected.insert({"/instanceId:text", "/meter/inputPeak:real", "/meter/outputPeak:real", "/schemaVersion:int",
                     "/streamRole:text"});
    EXPECT_EQ(difference(got, expected), "");
    // The meter writes the peak as a real and the snapshot as an integer. The JSON library
    // compares numbers by value, so 3.0 and 3 count as equal here.
    EXPECT_EQ(event["payload"]["meter"]["inputPeak"], event["payload"]["input_peak"]);
    EXPECT_EQ(event["payload"]["instanceId"], event["instanceId"]);
}

}  // namespace
}  // namespace kavo::apo
