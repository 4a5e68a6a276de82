// Reading apo_params.json into the effect's configuration: the section table's fallbacks,
// what a missing section keeps or resets, the EQ band table across loads, band type names
// and the processing order.

#include "apo/contract/EffectParams.h"
#include "apo/chain/ProcessingOrder.h"

#include <gtest/gtest.h>

using namespace kavo::apo;
using nlohmann::json;

namespace {

// The document goes in twice, as a parsed view and as its serialized text. p is updated in place,
// so what an earlier load put there is still present when the next one starts; the tests that load
// twice depend on this.
void load(const json& doc, EffectParams& p) {
    JsonView root(&doc);
    readEffectParams(root, doc.dump(), p);
}

// Starts from a default-constructed record, so a value the document leaves out comes from the
// loader or from the record's own initial values.
EffectParams loaded(const json& doc) {
    EffectParams p;
    load(doc, p);
    return p;
}

}  // namespace

TEST(ParamsLoad, MissingKeysTakeTheLoadersFallbacks) {
    const auto p = loaded({{"APO", {{"enable", 1}}},
                           {"compressor", {{"enable", 1}}},
                           {"limiter", {{"enable", 1}, {"ceiling_dbFs", -0.5}}},
                           {"de_popper", {{"enable", true}}},
                           {"noise_gate", json::object()}});
    EXPECT_EQ(p.apoEnable, 1);
    EXPECT_EQ(p.compressorEnable, 1);
    EXPECT_FLOAT_EQ(p.compressor.threshold_db, -18.0f);
    EXPECT_FLOAT_EQ(p.limiter.threshold_db, -0.5f);  // follows the ceiling
    EXPECT_FLOAT_EQ(p.dePopper.process_low_band_hz, 160.0f);
    EXPECT_EQ(p.dePopperEnable, 1);  // a boolean "enable" reads as 1
    EXPECT_EQ(p.gateEnable, 0);
    EXPECT_FLOAT_EQ(p.gate.release_ms, 195.0f);  // the loader's, not the gate's own 80
    EXPECT_FLOAT_EQ(p.gate.relative_threshold_db, 7.0f);
    EXPECT_FLOAT_EQ(EffectParams().limiter.threshold_db, -1.0f);
}

TEST(ParamsLoad, MissingSectionsKeepOrResetTheirRecords) {
    EffectParams p;
    load({{"APO", {{"enable", 1}}},
          {"compressor", {{"enable", 1}, {"threshold_db", -30}}},
          {"auto_gain", {{"enable", 1}, {"target_voice_db", -30}}},
          {"ir_reverb", {{"enable", 1}, {"mix", 0.3}}},
          {"Rnnoise", {{"enable", 1}}}},
         p);
    ASSERT_EQ(p.autoGainEnable, 1);
    ASSERT_EQ(p.rnnoiseEnable, 1);
    // With just Rnnoise present, the other sections count as missing, and they are treated in two
    // ways. The compressor record keeps -30 and its own enable of 1 while the separate
    // compressorEnable drops to 0. The auto gain and reverb records lose the loaded -30 and 0.3.
    load({{"Rnnoise", {{"enable", 0}}}}, p);
    EXPECT_EQ(p.apoEnable, 0);  // no APO section: the chain stays bypassed
    EXPECT_EQ(p.compressorEnable, 0);
    EXPECT_FLOAT_EQ(p.compressor.threshold_db, -30.0f);  // kept for a later live enable
    EXPECT_EQ(p.compressor.enable, 1);
    EXPECT_EQ(p.autoGainEnable, 0);
    EXPECT_FLOAT_EQ(p.autoGain.target_voice_db, -42.0f);  // back to the disabled defaults
    EXPECT_EQ(p.irReverbEnable, 0);
    EXPECT_FLOAT_EQ(p.irReverb.mix, 0.14f);
    EXPECT_EQ(p.rnnoiseEnable, 0);
}

TEST(ParamsLoad, BandsBeyondAShorterArrayKeepTheirEarlierValues) {
    // No "q" is written here, which is what the check for a Q of 0 below relies on.
    const auto band = [](double freq, const char* type) {
        return json{{"enable", 1}, {"type", type}, {"freq", freq}, {"gainDb", 3}};
    };
    EffectParams p;
    load({{"EqChain",
           {{"enable", 1},
            {"bands", {band(100, "hpf"), band(200, "ls"), band(300, "peak"), band(400, "hs"), band(500, "lpf")}}}}},
         p);
    // Entries match bands by position: the 7 uses up index 2 without changing it, and indices 3
    // and 4 lie past this array. "Lowpass" is not a known name, so band 1 turns from a low shelf
    // into a peaking band instead of keeping its type.
    load({{"EqChain", {{"enable", 1}, {"bands", {band(110, "lowpass"), band(220, "Lowpass"), 7}}}}}, p);
    EXPECT_FLOAT_EQ(p.eqBands[0].freq, 110.0f);
    EXPECT_EQ(p.eqBands[0].type, kavo::dsp::kEqLowPass);
    EXPECT_EQ(p.eqBands[1].type, kavo::dsp::kEqPeaking);  // names are case-sensitive
    EXPECT_FLOAT_EQ(p.eqBands[2].freq, 300.0f);           // not an object: kept
    EXPECT_FLOAT_EQ(p.eqBands[3].freq, 400.0f);
    EXPECT_EQ(p.eqBands[4].type, kavo::dsp::kEqLowPass);
    EXPECT_EQ(p.eqBands[0].enable, 1u);
    EXPECT_FLOAT_EQ(p.eqBands[0].q, 0.0f);  // the equaliser's own default Q

    // A "bands" value that is not an array leaves the bands as the previous load set them.
    load({{"EqChain", {{"enable", 1}, {"bands", "none"}}}}, p);
    EXPECT_FLOAT_EQ(p.eqBands[0].freq, 110.0f);
}

TEST(ParamsLoad, BandTypeNames) {
    struct Case {
        const char* name;
        uint8_t type;
    };
    const Case cases[] = {{"peaking", 0}, {"peak", 0},       {"low_shelf", 1}, {"lowshelf", 1}, {"ls", 1},
                          {"high_shelf", 2}, {"highshelf", 2}, {"hs", 2},       {"hpf", 3},      {"highpass", 3},
                          {"lpf", 4},     {"lowpass", 4},    {"LPF", 0},       {"", 0},         {"notch", 0}};
    // 0 is both the peaking type and the answer for an unknown name, so the last three rows cannot
    // be told from a real "peak".
    for (const auto& c : cases) EXPECT_EQ(eqBandTypeFromName(c.name), c.type) << c.name;
}

TEST(ParamsLoad, ProcessingOrderTakesKnownNamesOnceThenTheRest) {
    struct Case {
        json order;
        std::string expected;
    };
    // In the second row "EQ" is an alias of EqChain, "Limiter" repeats a stage already placed and
    // "foo" is unknown, so two names lead and the other eight follow in default order. The third
    // row gives a string, not an array, and gets the default order.
    const Case cases[] = {
        {json(), "de_popper,Rnnoise,EqChain,de_esser,noise_gate,auto_gain,compressor,reverb_compressor,ir_reverb,limiter"},
        {{"limiter", "EQ", "Limiter", "foo"},
         "limiter,EqChain,de_popper,Rnnoise,de_esser,noise_gate,auto_gain,compressor,reverb_compressor,ir_reverb"},
        {"limiter,eq", "de_popper,Rnnoise,EqChain,de_esser,noise_gate,auto_gain,compressor,reverb_compressor,ir_reverb,limiter"},
        {{"Reverb", 3, "AI_DENOISE", "dereverb"},
         "ir_reverb,Rnnoise,reverb_compressor,de_popper,EqChain,de_esser,noise_gate,auto_gain,compressor,limiter"},
    };
    for (const auto& c : cases) {
        json doc = json::object();
        // A null order leaves the key out, so the first row tests a missing key and not a null
        // value.
        if (!c.order.is_null()) doc["processing_order"] = c.order;
        const auto p = loaded(doc);
        EXPECT_EQ(joinedOrderNames(processingOrderFromNames(p.orderNames)), c.expected) << c.order.dump();
    }
    EXPECT_EQ(joinedOrderNames({}), cases[0].expected);
}

TEST(ParamsLoad, RnNoiseFrameHint) {
    // 736 is 48000 / 100 + 256, and 192000 follows the same sum. 44100 and 384000 take twice the
    // hundredth: 2 * 3840 + 256 = 7936. The results 512 and 8192 fit neither sum.
    EXPECT_EQ(rnnoiseFrameHint(48000), 736u);
    EXPECT_EQ(rnnoiseFrameHint(192000), 2176u);
    EXPECT_EQ(rnnoiseFrameHint(44100), 882u + 256u);
    EXPECT_EQ(rnnoiseFrameHint(8000), 512u);
    EXPECT_EQ(rnnoiseFrameHint(384000), 7936u);
    EXPECT_EQ(rnnoiseFrameHint(768000), 8192u);
}
