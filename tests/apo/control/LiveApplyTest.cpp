// Live changes of the running stream effect: the applied value or the refusal of each kind
// of setting, their effect on the processed audio, and swaps of the heavy units while audio
// runs; then the whole road through the control pipe to the effect's server.

#include "ChainHarness.h"
#include "PipeTestClient.h"

#include "apo/control/ApoControlProtocol.h"
#include "apo/capture/MicCaptureRecorder.h"
#include "common/FolderRoots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace kavo::apo {
namespace {

using nlohmann::json;
using Tokens = std::vector<std::string>;

// The outcome of one setting: read `value` when `ok` is true, `error` when it is false.
struct Applied {
    bool ok;
    json value;
    std::string error;
};

// Seeds the result with the requested value, so after a success that leaves it alone the request
// itself reads back. After a refusal `value` means nothing to these tests; they compare `error`
// instead.
Applied apply(CKavoAPOSFX* effect, const Tokens& tokens, const json& value) {
    Applied a{false, value, {}};
    a.ok = effect->ApplyRealtimeParam(tokens, value, a.value, a.error);
    return a;
}

// Finds the largest jump between neighbouring samples of the same channel. The samples are
// interleaved, so the neighbour lies `channels` entries back: in stereo, entry 6 is compared with
// entry 4. Starting at `from + channels` keeps that neighbour inside the examined range; with
// nothing to compare the result is 0.
double maxStep(const std::vector<float>& s, std::size_t channels, std::size_t from) {
    double worst = 0.0;
    for (std::size_t i = from + channels; i < s.size(); ++i) worst = std::max(worst, double(std::fabs(s[i] - s[i - channels])));
    return worst;
}

class LiveApply : public ::testing::Test {
protected:
    // The parameters are written before the harness starts, so the effect begins with them already
    // in place and later changes are live ones.
    void start(const json& params) {
        h.writeParams(params);
        ASSERT_TRUE(h.start(48000, 2));
    }
    test::ChainHarness h;
};

// Runs all rows in order against one running effect, so an accepted row stays in force for the
// rows after it and for the checks behind the loop.
TEST_F(LiveApply, AppliedValueOrRefusalPerSetting) {
    start(test::chainParams(true, true));
    // The answer expected when a request names only the limiter: a full list of ten stages with
    // the limiter in front, not a list of one.
    const json order = json::array({"limiter", "de_popper", "Rnnoise", "EqChain", "de_esser", "noise_gate",
                                    "auto_gain", "compressor", "reverb_compressor", "ir_reverb"});
    // Rows for one setting sit together to show which JSON types it takes. A numeric field accepts
    // the string "-18" as -18.0, while compressor link_channels refuses the string "true" but
    // turns the boolean true into 1. Likewise noise_gate enable takes "on" and refuses the float
    // 1.0.
    const struct {
        Tokens tokens;
        json value;
        std::optional<json> applied;  // else the error text
        // Null in the rows that expect success, so it may be read only when `applied` is empty.
        const char* error;
    } cases[] = {
        {{}, 1, std::nullopt, "empty path tokens"},
        {{"eq", "enable"}, 1, std::nullopt, "unsupported module root"},
        {{"APO", "Enable"}, true, json(1), nullptr},
        {{"APO", "bypass"}, true, std::nullopt, "unsupported APO path"},
        {{"APO", "enable"}, 0.5, std::nullopt, "invalid APO.enable value"},
        {{"compressor", "threshold_db"}, "-18", json(-18.0), nullptr},
        {{"compressor", "link_channels"}, "true", std::nullopt, "invalid compressor link_channels value"},
        {{"compressor", "link_channels"}, true, json(1), nullptr},
        {{"compressor", "ratio", "x"}, 2, std::nullopt, "unsupported compressor path"},
        {{"compressor", "nope"}, 2, std::nullopt, "unsupported compressor field"},
        {{"noise_gate", "enable"}, 1.0, std::nullopt, "invalid noise_gate enable value"},
        {{"noise_gate", "enable"}, "on", json(1), nullptr},
        {{"noise_gate", "knee_db"}, 50, json(50.0), nullptr},  // reported before the gate's clamp
        {{"noise_gate", "hold_ms"}, true, std::nullopt, "invalid noise_gate hold_ms value"},
        {{"EqChain", "bands", "7", "freq"}, 100, std::nullopt, "EqChain band index out of range"},
        {{"EqChain", "bands", "x", "freq"}, 100, std::nullopt, "invalid EqChain band index"},
        {{"EqChain", "bands", "2", "GainDb"}, 3, json(3.0), nullptr},
        {{"EqChain", "bands", " +1", "q"}, "2.5", json(2.5), nullptr},
        {{"EqChain", "bands", "0", "type"}, "no-such-type", json("no-such-type"), nullptr},
        {{"EqChain", "bands", "0", "type"}, 5, std::nullopt, "invalid EqChain band type value"},
        {{"EqChain", "bands", "0", "order"}, "4", std::nullopt, "invalid EqChain band order value"},
        {{"EqChain", "bands", "0", "colour"}, 1, std::nullopt, "unsupported EqChain band field"},
        {{"EqChain", "gain"}, 1, std::nullopt, "unsupported EqChain path"},
        {{"processing_order"}, json::array({"limiter"}), order, nullptr},
        {{"processing_order"}, "limiter", std::nullopt, "processing_order must be a string array"},
        {{"de_popper", "link_channels"}, 2, json(1), nullptr},
        {{"de_popper", "trigger_db"}, "x", std::nullopt, "invalid de_popper numeric value"},
        {{"de_esser", "relative_threshold_enable"}, "maybe", std::nullopt, "invalid de_esser boolean value"},
        {{"auto_gain", "target_voice_db"}, -30, json(-30.0), nullptr},
        {{"auto_gain", "link_channels"}, "x", std::nullopt, "invalid auto_gain link_channels value"},
        {{"ir_reverb", "enable"}, "on", json(1), nullptr},
        {{"ir_reverb", "mix", "x"}, 1, std::nullopt, "unsupported ir_reverb path"},
        {{"ir_reverb", "nope"}, 1, std::nullopt, "unsupported ir_reverb field"},
        {{"limiter", "true_peak_enable"}, 1.0, std::nullopt, "invalid limiter boolean value"},
        {{"limiter", "true_peak_enable"}, true, json(1), nullptr},
        {{"limiter", "ceiling_dbFs"}, -6, json(-6.0), nullptr},
        {{"limiter", "knee_db"}, "soft", std::nullopt, "invalid limiter knee_db value"},
        {{"reverb_compressor", "link_channels"}, "1", std::nullopt, "invalid reverb_compressor link_channels value"},
        {{"reverb_compressor", "reduction"}, 3, json(3.0), nullptr},
        {{"Rnnoise", "enable"}, false, json(0), nullptr},
        {{"rnnoise", "mode"}, 1, std::nullopt, "unsupported Rnnoise path"},
        {{"micTest", "start"}, nullptr, std::nullopt, "bad captureId"},
        {{"micTest", "start"}, json{{"captureId", 7}}, std::nullopt, "bad captureId"},
        {{"micTest", "pause"}, nullptr, std::nullopt, "unknown micTest action (start|stop)"},
    };
    for (const auto& c : cases) {
        // All rows fail on the same source lines, so the trace names the row by its path and
        // value.
        SCOPED_TRACE(json(c.tokens).dump() + " " + c.value.dump());
        const Applied a = apply(h.effect(), c.tokens, c.value);
        EXPECT_EQ(a.ok, c.applied.has_value()) << a.error;
        // JSON numbers compare by value, so 1 equals 1.0 here, but a boolean never equals a
        // number: a row expecting 1 for true also proves the conversion.
        if (c.applied) EXPECT_EQ(a.value, *c.applied);
        else EXPECT_EQ(a.error, c.error);
    }
    // Every micTest start in the table was refused, so nothing is recording; stopping is still
    // accepted and reports the idle state.
    const Applied stop = apply(h.effect(), {"micTest", "stop"}, nullptr);
    ASSERT_TRUE(stop.ok);
    EXPECT_EQ(stop.value["state"], "idle");
    // The row after the accepted order sends a plain string and is refused. Finding the full list
    // here shows that the order was stored and that the refusal left it alone.
    EXPECT_EQ(h.effect()->BuildRuntimeSnapshot()["processing_order"], order);
}

// Compares the level of the last period before the change with that of the very next one, so a
// threshold that took effect later would fail.
TEST_F(LiveApply, CompressorThresholdActsWithinOnePeriod) {
    auto params = test::chainParams(true, false);
    // The tone peaks at 0.5, about -6 dB, so a threshold of 0 dB leaves it alone at first. The
    // hard knee and the 1 ms attack and level window let the new threshold act almost at once.
    params["compressor"] = {{"enable", 1}, {"threshold_db", 0},   {"ratio", 8},  {"knee_db", 0},
                            {"attack_ms", 1}, {"release_ms", 200}, {"makeup_db", 0}, {"rms_ms", 1}};
    start(params);
    const auto tone = test::sine(48000, 48000, 2, 440.0, 0.5);
    // Counts samples, not frames: one period holds `frames` samples for each of the two channels.
    const std::size_t block = std::size_t(h.frames) * 2;
    std::vector<float> out(block);
    // Each pass overwrites `out`, so after twenty periods it holds only the last, settled one.
    for (std::size_t at = 0; at < 20 * block; at += block) h.process(&tone[at], out.data());
    const double before = test::rms(out.data(), block);
    ASSERT_TRUE(apply(h.effect(), {"compressor", "threshold_db"}, -30).ok);
    // Period 20 follows on from periods 0 to 19 in the tone, so its phase runs on and the level
    // change comes from the threshold alone.
    h.process(&tone[20 * block], out.data());
    const double after = test::rms(out.data(), block);
    // With the tone's RMS near -9 dB, the level is 21 dB over the new threshold, and a ratio of 8
    // would take away about 21 * 7/8 = 18 dB once settled. Asking for 6 dB, about half the
    // amplitude, leaves room for the attack within the period.
    EXPECT_LT(20 * std::log10(after / before), -6.0) << before << " -> " << after;
}

// Changes one setting every ten periods while a steady tone runs, then looks for a jump in the
// joined output.
TEST_F(LiveApply, HeavySwapsKeepTheOutputFreeOfClicks) {
    auto params = test::chainParams(true, false);
    params["ir_reverb"] = {{"enable", 1}, {"mix", 0.1}};
    params["limiter"] = {{"enable", 1}, {"threshold_db", -3}, {"lookahead_ms", 2}};
    params["reverb_compressor"] = {{"enable", 1}};
    start(params);
    const auto tone = test::sine(48000, 48000, 2, 220.0, 0.25);
    const std::size_t block = std::size_t(h.frames) * 2;
    std::vector<float> out;
    std::vector<float> one(block);
    const std::vector<std::pair<Tokens, json>> changes = {
        {{"ir_reverb", "mix"}, 0.3},           {{"ir_reverb", "decay"}, 0.6},
        {{"limiter", "threshold_db"}, -6},      {{"limiter", "lookahead_ms"}, 5},
        {{"reverb_compressor", "amount"}, 0.5}, {{"Rnnoise", "enable"}, false},
        {{"Rnnoise", "enable"}, true},          {{"ir_reverb", "enable"}, 0},
    };
    std::size_t at = 0;
    for (int b = 0; b < 90; ++b, at += block) {
        // Period 10 takes change 0 and period 80 change 7, the last; ten more periods, 80 to 89,
        // then let that one play out. A ninth entry would need a longer loop to be reached.
        if (b >= 10 && b % 10 == 0 && std::size_t(b / 10 - 1) < changes.size()) {
            const auto& [tokens, value] = changes[std::size_t(b / 10 - 1)];
            ASSERT_TRUE(apply(h.effect(), tokens, value).ok) << json(tokens).dump();
        }
        h.process(&tone[at], one.data());
        // The periods are joined so that `maxStep` also sees the step across each border, where a
        // change made between two periods would first be heard.
        out.insert(out.end(), one.begin(), one.end());
    }
    // The clean tone moves at most 0.25 * 2 pi * 220 / 48000 = 0.0072 per sample; a unit
    // swapped in with an empty delay line would jump by several times that.
    EXPECT_LT(maxStep(out, 2, 5 * block), 0.02);
}

TEST(LiveApplyBeforeLoad, ReverbCompressorEnabledWithoutParameterFileRuns) {
    test::EndpointFixture endpoint;
    com::ComPtr<IAudioProcessingObject> apo;
    ASSERT_EQ(CKavoAPOSFX::CreateInstance(IID_IAudioProcessingObject, apo.putVoid()), S_OK);
    ASSERT_EQ(test::initialize(apo.get(), endpoint.init56()), S_OK);  // no route: nothing loads
    auto format = test::floatFormat(2, 48000.0f);
    test::Connections connections(format.get(), format.get(), 480, 2);
    com::ComPtr<IAudioProcessingObjectConfiguration> config;
    ASSERT_EQ(apo->QueryInterface(IID_IAudioProcessingObjectConfiguration, config.putVoid()), S_OK);
    // The format is locked before anything is enabled, because the reverb compressor has to be set
    // up from that format when it is switched on below.
    ASSERT_EQ(config->LockForProcess(1, connections.inputs, 1, connections.outputs), S_OK);
    // The cast holds because `CreateInstance` of this very class made the object. The pointer owns
    // nothing; `apo` keeps the effect alive.
    auto* effect = static_cast<CKavoAPOSFX*>(apo.get());
    ASSERT_TRUE(apply(effect, {"APO", "enable"}, 1).ok);
    ASSERT_TRUE(apply(effect, {"reverb_compressor", "enable"}, 1).ok);
    // The unit now runs for the locked format: its latency shows in the snapshot.
    EXPECT_GT(effect->BuildRuntimeSnapshot()["reverb_compressor"].value("latency_ms", 0.0), 0.0);
}

// Starts the effect first because it serves the pipe, then negotiates, activates and pings,
// reading each reply before sending the next message so that replies and requests stay paired.
TEST_F(LiveApply, PipeClientNegotiatesAndSetsParameters) {
    start(test::chainParams(true, false));
    test::PipeTestClient client;
    ASSERT_TRUE(client.connect(roots::namedObjectPath(protocol::kPipeName)));
    client.send({{"type", "negotiate"}, {"pluginId", "host"}});
    const auto ack = client.readReply().value();
    EXPECT_EQ(ack["type"], "negotiateAck");
    EXPECT_EQ(ack["endpointId"], "{0F3A5C1E-8B2D-4E6F-9A1B-2C3D4E5F6A7B}");
    client.send({{"type", "activate"}});
    EXPECT_EQ(client.readReply().value()["type"], "activateAck");
    client.send({{"type", "ping"}});
    EXPECT_EQ(client.readReply().value()["type"], "pong");

    // Sends one request and takes the next reply as its answer. If no reply comes, `value()`
    // throws and the test fails there.
    auto set = [&](const std::string& path, const json& value) {
        client.send({{"type", "request"}, {"requestId", "r-" + path}, {"op", "set"}, {"path", path},
                     {"deviceKey", "TalumaM1"}, {"params", {{"value", value}}}});
        return client.readReply().value();
    };
    // The profile part of the path does not get in the way: the request reaches the same noise
    // gate switch as the short path, and "on" comes back as 1.
    EXPECT_EQ(set("profiles/P1/noise_gate/enable", "on")["result"]["appliedValue"], 1);
    // The pipe reply wraps the effect's own refusal text as `message` under one general error
    // code.
    EXPECT_EQ(set("compressor/ratio", "x")["error"],
              json({{"code", "ERR_APPLY_FAILED"}, {"message", "invalid compressor ratio value"}}));
    EXPECT_EQ(set("EqChain/eqProfiles/Def_eq/bands/1/freq", 250)["result"]["value"], 250.0);

    // A mic test records the unprocessed input while the chain processes it.
    const auto reply = set("micTest/start", {{"captureId", "mt-1"}, {"durationMs", 100}});
    EXPECT_EQ(reply["result"]["value"]["state"], "recording");
    // 100 ms at 48 kHz is 4800 frames; the 480 extra frames carry the stream past the end of the
    // recording.
    const auto voice = test::voiceLike(48000, 48000 / 10 + 480, 2);
    h.run(voice);
    const auto meta = MicCaptureRecorder::captureFolder("mt-1") / "meta.json";
    // The file is awaited for up to 500 * 10 ms = 5 s, since the recording is finished apart from
    // the calls made here; the raw samples are read only once it exists.
    for (int i = 0; i < 500 && !std::filesystem::exists(meta); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(meta));
    std::ifstream raw(MicCaptureRecorder::captureFolder("mt-1") / "pre_f32.raw", std::ios::binary);
    std::vector<float> captured(4800 * 2);
    raw.read(reinterpret_cast<char*>(captured.data()), std::streamsize(captured.size() * sizeof(float)));
    // 4800 frames * 2 channels * 4 bytes = 38400 bytes; a shorter file would leave the count below
    // that.
    EXPECT_EQ(raw.gcount(), std::streamsize(captured.size() * sizeof(float)));
    // The comparison is exact, so any processing or shift by a single frame fails. It can start at
    // the first sample of `voice` because no audio was run before the recording began.
    EXPECT_TRUE(std::equal(captured.begin(), captured.end(), voice.begin()));
}

}  // namespace
}  // namespace kavo::apo
