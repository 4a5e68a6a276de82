// Switching stages over the pipe while a voice runs: every stage, alone and all at once as a
// profile switch does, fades from wet to dry and back without a click (the largest third
// difference near each switch stays within that of the same signal never switched, on or
// off), and a stage switched back on forgets the audio from before it was switched off (a
// marker burst just before the off-switch leaves no trace after the on-switch).

#include "ChainHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace kavo::apo {
namespace {

using nlohmann::json;

constexpr UINT32 kRate = 48000;
constexpr UINT32 kBlock = kRate / 100;
// Both switches fall mid-syllable, on block edges.
constexpr UINT32 kOffBlock = 106;  // 1.06 s
constexpr UINT32 kOnBlock = 131;   // 1.31 s
constexpr UINT32 kBlocks = 200;

struct Stage {
    const char* section;  // as apo_params.json and the pipe name it
    const char* root;     // the pipe path's first token
};
const Stage kStages[] = {{"de_popper", "de_popper"},   {"Rnnoise", "rnnoise"},
                         {"EqChain", "EqChain"},       {"de_esser", "de_esser"},
                         {"noise_gate", "noise_gate"}, {"auto_gain", "auto_gain"},
                         {"compressor", "compressor"}, {"reverb_compressor", "reverb_compressor"},
                         {"ir_reverb", "ir_reverb"},   {"limiter", "limiter"}};

// The voice, made hotter so the dynamics act, with a 2.5 kHz marker burst under a half-sine
// envelope (no click of its own) in the 20 ms before the off-switch.
std::vector<float> voice(UINT32 channels, bool marker) {
    auto v = test::voiceLike(kRate, kBlocks * kBlock, channels);
    for (float& s : v) s *= 2.5f;
    const UINT32 length = kRate / 50, start = kOffBlock * kBlock - length;
    if (marker)
        for (UINT32 f = start; f < start + length; ++f)
            for (UINT32 c = 0; c < channels; ++c)
                v[std::size_t(f) * channels + c] += 0.4f * float(std::sin(M_PI * (f - start + 0.5) / length) *
                                                               std::sin(2 * M_PI * 2500.0 * f / kRate));
    return v;
}

json paramsWith(const std::vector<const Stage*>& on) {
    auto p = test::chainParams(true, false);
    for (const Stage* s : on) p[s->section]["enable"] = 1;
    return p;
}

// Runs the voice block by block; `switches` sets the stages' enables over the pipe's apply
// before the off and the on block.
std::vector<float> run(const std::vector<const Stage*>& stages, UINT32 channels, bool marker, bool startOn,
                       bool switches) {
    test::ChainHarness h;
    h.writeParams(paramsWith(startOn ? stages : std::vector<const Stage*>{}));
    EXPECT_TRUE(h.start(kRate, channels));
    const auto in = voice(channels, marker);
    std::vector<float> out(in.size());
    const std::size_t block = std::size_t(kBlock) * channels;
    for (UINT32 b = 0; b < kBlocks; ++b) {
        if (switches && (b == kOffBlock || b == kOnBlock)) {
            for (const Stage* s : stages) {
                json applied;
                std::string error;
                EXPECT_TRUE(h.effect()->ApplyRealtimeParam({s->root, "enable"}, b == kOnBlock ? 1 : 0, applied, error))
                    << s->section << ": " << error;
            }
        }
        h.process(&in[b * block], &out[b * block]);
    }
    return out;
}

// The largest third difference of any channel over frames [from, to).
double roughness(const std::vector<float>& s, UINT32 channels, std::size_t from, std::size_t to) {
    double worst = 0.0;
    for (std::size_t f = std::max<std::size_t>(from, 3); f < to; ++f)
        for (UINT32 c = 0; c < channels; ++c) {
            const auto at = [&](std::size_t k) { return double(s[k * channels + c]); };
            worst = std::max(worst, std::fabs(at(f) - 3 * at(f - 1) + 3 * at(f - 2) - at(f - 3)));
        }
    return worst;
}

struct Case {
    std::string name;
    std::vector<const Stage*> stages;
    UINT32 channels;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StageSwitching : public testing::TestWithParam<Case> {};

TEST_P(StageSwitching, FadesWithoutAClickAndForgetsTheAudioBeforeTheSwitch) {
    const Case& c = GetParam();
    const auto switched = run(c.stages, c.channels, true, true, true);
    const auto alwaysOn = run(c.stages, c.channels, true, true, false);
    const auto alwaysOff = run(c.stages, c.channels, true, false, false);
    // Each switch's window: from just before it until its fades (and the longest delay held
    // dry, the reverb compressor's 32 ms) are over. A hard switch gave many times the
    // signal's roughness; a restarted unit may meet the voice a little differently from one
    // that ran all along (a compressor's attack, a reverb's tail building up again).
    for (const UINT32 at : {kOffBlock, kOnBlock}) {
        const std::size_t from = std::size_t(at) * kBlock - kRate / 200, to = std::size_t(at) * kBlock + kRate / 10;
        const double clean = std::max(roughness(alwaysOn, c.channels, from, to), roughness(alwaysOff, c.channels, from, to));
        EXPECT_LE(roughness(switched, c.channels, from, to), 1.5 * clean)
            << (at == kOffBlock ? "off" : "on") << "-switch, signal roughness " << clean;
    }
    // Switched off, the stage is not heard once its fade is over.
    const std::size_t offEnd = std::size_t(kOnBlock) * kBlock * c.channels;
    const std::size_t offQuiet = (std::size_t(kOffBlock) * kBlock + kRate / 20) * c.channels;
    const auto dry = voice(c.channels, true);
    for (std::size_t i = offQuiet; i < offEnd; ++i) ASSERT_EQ(switched[i], dry[i]) << "sample " << i;
    // From the on-switch on, the run is exactly the one without the marker: nothing from
    // before the switch comes back.
    const auto unmarked = run(c.stages, c.channels, false, true, true);
    double replayed = 0.0;
    for (std::size_t i = offEnd; i < switched.size(); ++i)
        replayed = std::max(replayed, double(std::fabs(switched[i] - unmarked[i])));
    EXPECT_LT(replayed, 1e-6) << "audio from before the switch came back";
}

std::vector<Case> cases() {
    std::vector<Case> out;
    std::vector<const Stage*> all;
    for (const Stage& s : kStages) {
        out.push_back({s.section, {&s}, 1});
        all.push_back(&s);
    }
    // Stereo where the stages keep state per channel and have a delay.
    for (const char* name : {"Rnnoise", "reverb_compressor", "limiter"})
        for (const Stage& s : kStages)
            if (std::string(s.section) == name) out.push_back({std::string(name) + "_stereo", {&s}, 2});
    out.push_back({"profile_switch", all, 2});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Stages, StageSwitching, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace kavo::apo
