// The mic test's parameter readers and processor wrappers.

#include "services/mictest/DspParams.h"
#include "services/mictest/DspProcessors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

using namespace kavo::mictest;

namespace {

// Parameters go through the same text parser that the handle tests feed, so the raw strings in the
// tables below are read as they would arrive from outside.
Json parse(const char* text) { return parseParamsText(text); }

// Builds interleaved samples, with frame i of channel c at index i * channels + c. A slow sine of
// 0.3, shifted by one radian per channel, and a faster one of 0.05 keep the sum within 0.35 of
// zero and make the channels differ. Every call starts at frame 0, so two calls with the same
// arguments give equal buffers.
std::vector<float> tone(uint32_t frames, uint32_t channels) {
    std::vector<float> s(std::size_t(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) s[i * channels + c] = 0.3f * std::sin(0.031f * i + c) + 0.05f * std::sin(1.7f * i);
    return s;
}

}  // namespace

// An unrecognised string such as "y" reads as false even when the default is true, while null
// falls back to the default. The float 1.0 appears with both defaults because it follows whichever
// is given, unlike the integer 2, which is true. Key names are case-sensitive.
TEST(DspParams, BoolReaderTable) {
    const struct {
        const char* json;
        bool def, want;
    } cases[] = {
        {R"({"enable": "YES"})", false, true},  {R"({"enable": "yEs"})", false, true},
        {R"({"enable": "y"})", true, false},    {R"({"enable": "On"})", false, true},
        {R"({"enable": "1"})", false, true},    {R"({"enable": 1.0})", false, false},
        {R"({"enable": 1.0})", true, true},     {R"({"enable": 2})", false, true},
        {R"({"enable": 0})", true, false},      {R"({"enable": null})", true, true},
        {R"({"enable": [1]})", false, false},   {R"({"Enable": true})", false, false},
        {R"({})", true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(readBoolParam(parse(c.json), "enable", c.def), c.want) << c.json;
}

// The default of 7 occurs in none of the inputs, so a 7 in the result can only mean the fallback.
// Text is read up to where its number ends, so "-12dB" gives -12. "1e60" does not fit a float and
// gives the default, as do a boolean and an object.
TEST(DspParams, FloatReaderTable) {
    const struct {
        const char* json;
        float want;
    } cases[] = {
        {R"({"v": "-12dB"})", -12.0f}, {R"({"v": "  3.5x"})", 3.5f}, {R"({"v": "abc"})", 7.0f},
        {R"({"v": true})", 7.0f},      {R"({"v": -4})", -4.0f},       {R"({"v": 18446744073709551615})", 1.8446744e19f},
        {R"({"v": 0.25})", 0.25f},     {R"({"v": "1e60"})", 7.0f},    {R"({"v": {}})", 7.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(readFloatParam(parse(c.json), "v", 7.0f), c.want) << c.json;
    // A number is not turned into text: 3 yields the default "d", not "3".
    EXPECT_EQ(readStringParam(parse(R"({"s": 3})"), "s", "d"), "d");
    EXPECT_EQ(readStringParam(parse(R"({"s": "x"})"), "s"), "x");
}

// Truncated text and a null pointer must end as an empty object rather than an exception, since
// the record readers then simply take their defaults.
TEST(DspParams, ParamsTextThatIsNotAnObjectGivesAnEmptyObject) {
    for (const char* text : {"", "[]", "{ // c\n}", "{\"a\":", "3", "null"}) EXPECT_TRUE(parse(text).empty()) << text;
    EXPECT_TRUE(parseParamsText(nullptr).empty());
}

// An empty object makes each reader fall back for each field, which pins the values a plugin runs
// with when its parameters are missing or unreadable.
TEST(DspParams, DefaultsOfEveryRecordAndSwitches) {
    const Json none = Json::object();
    EXPECT_EQ(readCompressorParams(none).enable, 1);
    EXPECT_FLOAT_EQ(readCompressorParams(none).threshold_db, -18.0f);
    EXPECT_FLOAT_EQ(readAutoGainParams(none).target_voice_db, -42.0f);
    EXPECT_FLOAT_EQ(readAutoGainParams(none).input_transient_reject_scale, 0.65f);
    EXPECT_FLOAT_EQ(readIrReverbParams(none).output_trim_db, -1.5f);
    EXPECT_FLOAT_EQ(readReverbCompressorParams(none).absolute_floor_db, -70.5f);
    EXPECT_FLOAT_EQ(readLimiterParams(none).threshold_db, -3.0f);
    EXPECT_EQ(readLimiterParams(none).clip_guard_enable, 1);
    // The de-esser's relative threshold is off unless asked for; the gate's is on.
    EXPECT_EQ(readDeEsserParams(none).relative_threshold_enable, 0);
    EXPECT_EQ(readDePopperParams(none).relative_threshold_enable, 0);
    kavo::dsp::NoiseGate gate;
    // The gate accepts parameters before configure() as well as after it. The returned bool is the
    // enable state, not success: it is true for no parameters and false once "enable" is false,
    // even though a threshold is applied in the same call.
    EXPECT_TRUE(applyNoiseGateParams(none, gate));
    gate.configure(48000, 1);
    EXPECT_FALSE(applyNoiseGateParams(parse(R"({"enable": false, "threshold_db": "-30"})"), gate));
}

// The spelling "ceiling_dbFs" wins when both are present, so -2 and -4 give -4 whichever comes
// first in the text. The other spelling counts only on its own, and with neither the ceiling is
// -1.
TEST(DspParams, LimiterCeilingAcceptsBothSpellings) {
    EXPECT_FLOAT_EQ(readLimiterParams(parse(R"({"ceiling_dbfs": -2})")).ceiling_dbFs, -2.0f);
    EXPECT_FLOAT_EQ(readLimiterParams(parse(R"({"ceiling_dbfs": -2, "ceiling_dbFs": -4})")).ceiling_dbFs, -4.0f);
    EXPECT_FLOAT_EQ(readLimiterParams(parse(R"({"ceiling_dbFs": -4, "ceiling_dbfs": -2})")).ceiling_dbFs, -4.0f);
    EXPECT_FLOAT_EQ(readLimiterParams(parse(R"({})")).ceiling_dbFs, -1.0f);
}

// A "reduction" key is a percentage that overrides "amount" by its mere presence. It is limited to
// 0..100, divided by 100 and raised to the power 0.72: 150 becomes 100 and gives 1, -10 becomes 0
// and gives 0, and 50 gives about 0.607.
TEST(DspParams, ReverbCompressorReductionReplacesAmount) {
    const struct {
        const char* json;
        float amount;
    } cases[] = {
        {R"({"reduction": 50, "amount": 0.3})", std::pow(0.5f, 0.72f)},
        {R"({"reduction": 150})", 1.0f},
        {R"({"reduction": -10, "amount": 0.3})", 0.0f},
        {R"({"amount": 0.3})", 0.3f},
        {R"({"reduction": "x", "amount": 0.3})", 1.0f},  // present but unreadable: 100 %
    };
    for (const auto& c : cases) EXPECT_NEAR(readReverbCompressorParams(parse(c.json)).amount, c.amount, 1e-5f) << c.json;
    // The table computes its expected value with the same power, so this literal holds the curve
    // to a fixed number as well.
    EXPECT_NEAR(readReverbCompressorParams(parse(R"({"reduction": 50})")).amount, 0.607f, 0.001f);
}

TEST(DspParams, EqBandsAndTypeNames) {
    const struct {
        const char* name;
        uint8_t code;
    } names[] = {{"low_shelf", 1}, {"lowshelf", 1}, {"ls", 1},       {"high_shelf", 2}, {"highshelf", 2},
                 {"hs", 2},        {"hpf", 3},      {"highpass", 3}, {"high_pass", 3},  {"lpf", 4},
                 {"lowpass", 4},   {"low_pass", 4}, {"peaking", 0},  {"LowShelf", 0},   {"HPF", 0}};
    // Matching is case-sensitive, and an unknown name gets code 0, the same as "peaking", so a
    // misspelt type is read as a peaking band rather than refused.
    for (const auto& n : names) EXPECT_EQ(parseEqBandType(n.name), n.code) << n.name;

    Json bands = Json::array();
    // Band i starts at 100 * (i + 1) Hz, so a frequency shows which input entry was read: index 6
    // has 700 Hz. Entries 1 and 2 are then replaced by irregular ones.
    for (int i = 0; i < 9; ++i) bands.push_back({{"enable", true}, {"freq", 100 * (i + 1)}});
    // The order 3.9 is cut to 3, not rounded to 4, and the type name in this spelling falls back
    // to 0.
    bands[1] = {{"freq", 2000}, {"type", "LowShelf"}, {"order", 3.9}};
    bands[2] = "not a band";
    const auto read = readEqBands(Json{{"bands", bands}});
    EXPECT_EQ(read[0].enable, 1u);
    EXPECT_EQ(read[1].enable, 0u);  // no "enable": off
    EXPECT_EQ(read[1].type, 0);
    EXPECT_EQ(read[1].order, 3);
    EXPECT_FLOAT_EQ(read[2].freq, 1000.0f);  // not an object: defaults
    EXPECT_FLOAT_EQ(read[6].freq, 700.0f);   // the seventh; the eighth and ninth are ignored
    // An object under "bands" is not read as a list, even with numeric keys, so every band stays
    // off.
    for (const auto& b : readEqBands(parse(R"({"bands": {"0": {}}})"))) EXPECT_EQ(b.enable, 0u);
}

TEST(DspWrappers, NamesAndAliases) {
    const struct {
        const char* name;
        bool made;
    } cases[] = {{"de_popper", true}, {"de_esser", true},        {"limiter", true},      {"Limiter", false},
                 {"compressor", true}, {"noise_gate", true},     {"rnnoise", true},      {"auto_gain", true},
                 {"ir_reverb", true},  {"reverb_enhancer", true}, {"reverb_compressor", true},
                 {"eq_chain", true},   {"eqchain", true},        {"eq", true},           {"eqChain", false},
                 {"", false}};
    for (const auto& c : cases) {
        // The unreadable parameter text must not stop creation: the processor starts from its
        // defaults, and only the name decides whether a handle comes back.
        DspPluginHandle* h = dspPluginCreate(c.name, "not json", 48000, 2);
        EXPECT_EQ(h != nullptr, c.made) << c.name;
        if (h) {
            // The handle keeps the name it was asked for, so an alias such as "eqchain" is not
            // rewritten to a common one.
            EXPECT_EQ(h->name, c.name);
            EXPECT_TRUE(h->processor->metrics().is_object());
        }
        // Refused names reach this call with a null handle, which it has to accept.
        dspPluginDestroy(h);
    }
    // Zero channels, a zero rate and a null name each give null even though the other arguments
    // are valid.
    EXPECT_EQ(dspPluginCreate("limiter", "{}", 48000, 0), nullptr);
    EXPECT_EQ(dspPluginCreate("limiter", "{}", 0, 2), nullptr);
    EXPECT_EQ(dspPluginCreate(nullptr, "{}", 48000, 2), nullptr);
    dspPluginDestroy(nullptr);
}

// The comparison is exact, so a bypass may not even round a sample. The EQ row has an enabled band
// with 12 dB of gain, which shows that the chain's own switch overrides those of its bands.
TEST(DspWrappers, DisabledGateEqAndSilentRnNoisePassAudioUntouched) {
    for (const auto& [name, params] : {std::pair{"noise_gate", R"({"enable": false})"},
                                       std::pair{"eq", R"({"enable": false, "bands": [{"enable": true, "gainDb": 12}]})"},
                                       std::pair{"rnnoise", R"({"intensity": 0})"},
                                       std::pair{"rnnoise", R"({"enable": false})"}}) {
        DspPluginHandle* h = dspPluginCreate(name, params, 48000, 2);
        ASSERT_NE(h, nullptr);
        auto in = tone(4800, 2), out = in;
        // Ten blocks of 480 frames cover the buffer. The offset is doubled because t counts frames
        // while the pointer moves by samples of two channels.
        for (uint32_t t = 0; t < 4800; t += 480) dspPluginProcess(h, out.data() + t * 2, 480, 2);
        EXPECT_EQ(out, in) << name << " " << params;
        dspPluginDestroy(h);
    }
    // Zero frames or a null buffer do nothing.
    DspPluginHandle* h = dspPluginCreate("compressor", "{}", 48000, 2);
    // The compressor is enabled by default, so the unchanged buffer comes from the empty calls and
    // not from a bypass.
    auto in = tone(480, 2), out = in;
    dspPluginProcess(h, out.data(), 0, 2);
    dspPluginProcess(h, nullptr, 480, 2);
    EXPECT_EQ(out, in);
    dspPluginDestroy(h);
}

TEST(DspWrappers, ProcessLeavesTheThreadFlushingDenormals) {
#if defined(__SSE__) || defined(__x86_64__)
    const unsigned saved = _mm_getcsr();
    // Both bits, flush-to-zero and denormals-are-zero, are cleared first; otherwise a thread that
    // already had them set would pass without process() doing anything.
    _mm_setcsr(saved & ~(0x8000u | 0x0040u));
    DspPluginHandle* h = dspPluginCreate("compressor", "{}", 48000, 1);
    auto s = tone(480, 1);
    dspPluginProcess(h, s.data(), 480, 1);
    EXPECT_EQ(_mm_getcsr() & (0x8000u | 0x0040u), 0x8000u | 0x0040u);
    dspPluginDestroy(h);
    // The control register belongs to the thread, and later tests run on the same one, so its
    // earlier value is put back.
    _mm_setcsr(saved);
#endif
}

// At 48000 Hz ten milliseconds are 480 frames. The mix moves in a straight line from 1 to 0, so it
// stands at 1 - 240/480 = 0.5 after the first half and at 0 after the second.
TEST(DspWrappers, RnNoiseIntensityRampsOverTenMilliseconds) {
    auto p = createPluginProcessor("rnnoise", parse(R"({"intensity": 1.5})"), 48000, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_FLOAT_EQ(p->metrics()["mix"].get<float>(), 1.0f);  // clamped to 1
    auto s = tone(960, 1);
    p->process(s.data(), 960, 1);
    // The update sets only the target; the mix advances as frames are processed, which is why the
    // metric is read after each block.
    ASSERT_TRUE(p->update(parse(R"({"intensity": 0})")));
    auto first = tone(240, 1);
    p->process(first.data(), 240, 1);
    EXPECT_NEAR(p->metrics()["mix"].get<float>(), 0.5f, 1e-4f);  // half-way after 240 of 480 frames
    auto second = tone(240, 1);
    p->process(second.data(), 240, 1);
    EXPECT_NEAR(p->metrics()["mix"].get<float>(), 0.0f, 1e-6f);
    // Once the ramp has ended at 0, the input must come back bit for bit, with no remainder of the
    // processed signal.
    auto later = tone(480, 1), untouched = later;
    p->process(later.data(), 480, 1);
    EXPECT_EQ(later, untouched);
}

TEST(DspWrappers, RnNoiseSplitsBlocksOverTheBridgeLimit) {
    // One 20000-frame block (over the 8192 frames the bridge is prepared for) is processed like
    // the same audio in pieces, not passed through untouched.
    auto whole = createPluginProcessor("rnnoise", Json::object(), 48000, 1);
    // The denoiser carries state from block to block, so each way of feeding the audio needs a
    // processor of its own.
    auto pieces = createPluginProcessor("rnnoise", Json::object(), 48000, 1);
    auto a = tone(20000, 1), b = a, in = a;
    whole->process(a.data(), 20000, 1);
    // The pieces are 8192, 8192 and 3616 frames, the last being 20000 - 16384.
    for (uint32_t t = 0; t < 20000; t += 8192) pieces->process(b.data() + t, std::min(8192u, 20000 - t), 1);
    // Without this check, two processors that both passed the audio through would satisfy the
    // equality below.
    EXPECT_NE(a, in);
    EXPECT_EQ(a, b);
}

// canUpdate() tells whether new parameters can be taken by the running processor, and update()
// returns false in the same cases. For the EQ the enable switch may change but the bands may not:
// moving 1000 Hz to 1001 is enough to refuse.
TEST(DspWrappers, CanUpdateOfEqAndLimiter) {
    const char* bands = R"({"enable": true, "bands": [{"enable": true, "freq": 1000, "gainDb": 3}]})";
    auto eq = createPluginProcessor("eq", parse(bands), 48000, 2);
    EXPECT_TRUE(eq->canUpdate(parse(R"({"enable": false, "bands": [{"enable": true, "freq": 1000, "gainDb": 3}]})")));
    EXPECT_FALSE(eq->canUpdate(parse(R"({"bands": [{"enable": true, "freq": 1001, "gainDb": 3}]})")));
    EXPECT_FALSE(eq->update(parse(R"({"bands": [{"enable": true, "freq": 1001, "gainDb": 3}]})")));
    EXPECT_TRUE(eq->update(parse(R"({"enable": false, "bands": [{"enable": true, "freq": 1000, "gainDb": 3}]})")));

    // The limiter accepts a new release time in place but not a new lookahead.
    auto lim = createPluginProcessor("limiter", parse(R"({"lookahead_ms": 2})"), 48000, 2);
    EXPECT_TRUE(lim->canUpdate(parse(R"({"lookahead_ms": 2, "release_ms": 300})")));
    EXPECT_FALSE(lim->canUpdate(parse(R"({"lookahead_ms": 3})")));
    EXPECT_FALSE(lim->update(parse(R"({"lookahead_ms": 3})")));
    // The comparison is made on the values as read, so the text "2" equals the number 2 and counts
    // as unchanged.
    EXPECT_TRUE(lim->canUpdate(parse(R"({"lookahead_ms": "2"})")));
}

// The size and the presence of each key together fix the exact key set, so an added metric fails
// here as well as a removed one.
TEST(DspWrappers, MetricsKeys) {
    const struct {
        const char* name;
        std::vector<const char*> keys;
    } cases[] = {
        {"compressor", {}},
        {"limiter", {"gain_reduction_db", "latency_ms"}},
        {"eq", {"enabled"}},
        {"ir_reverb", {"latency_ms", "wet_peak_db", "tap_count", "tail_ms"}},
        {"noise_gate", {"enabled", "gate_open", "gain_db", "env_db", "noise_floor_db", "effective_threshold_db"}},
        {"rnnoise", {"enabled", "mix", "vad_probability", "vad_smooth"}},
        {"de_esser", {"gain_reduction_db", "detector_db", "slow_db", "voice_db", "relative_db", "score_db", "confidence"}},
    };
    for (const auto& c : cases) {
        // Metrics are read straight after creation, so every key has to exist before the first
        // block is processed.
        const Json m = createPluginProcessor(c.name, Json::object(), 48000, 2)->metrics();
        EXPECT_EQ(m.size(), c.keys.size()) << c.name << " " << m.dump();
        for (const char* k : c.keys) EXPECT_TRUE(m.contains(k)) << c.name << " " << k;
    }
    EXPECT_EQ(createPluginProcessor("ir_reverb", Json::object(), 48000, 2)->metrics()["tap_count"], 8);
    EXPECT_FLOAT_EQ(createPluginProcessor("limiter", Json::object(), 48000, 2)->metrics()["latency_ms"].get<float>(), 2.0f);
}
