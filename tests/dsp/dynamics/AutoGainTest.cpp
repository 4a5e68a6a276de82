#include "dsp/dynamics/AutoGain.h"
#include "dsp/core/DspMath.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace kavo::dsp;
using kavo::dsp::test::dbToAmplitude;

namespace {

constexpr int kRate = 48000;
constexpr uint32_t kBlock = 480;

AutoGainParams enabledParams()
{
    AutoGainParams p;
    p.enable = 1;
    return p;
}

// Feeds 1 kHz sine blocks of peak `peakDb` (RMS 3 dB lower) with the voice probability `vad`
// set before each block; `click` adds one sample of that level at the start of every block.
class Talker {
public:
    explicit Talker(AutoGain& unit, uint32_t channels = 1) : unit_(unit), channels_(channels) {}

    AutoGainMetrics run(float peakDb, int blocks, float vad, float clickDb = -1000.0f)
    {
        for (int b = 0; b < blocks; ++b) {
            last_ = kavo::dsp::test::sine(kBlock, channels_, dbToAmplitude(peakDb), 1000.0f, kRate, frame_);
            if (clickDb > -1000.0f)
                for (uint32_t c = 0; c < channels_; ++c)
                    last_[c] = dbToAmplitude(clickDb);
            frame_ += kBlock;
            unit_.setExternalVad(vad);
            unit_.process(last_.data(), kBlock, channels_);
        }
        return unit_.metrics();
    }

private:
    AutoGain& unit_;
    uint32_t channels_;
    uint64_t frame_ = 0;
    std::vector<float> last_;
};

float blockCoef(float ms)
{
    return std::exp(-static_cast<float>(kBlock) / (ms * 0.001f * kRate));
}

}  // namespace

TEST(AutoGain, SanitizeAndExternalProbabilityClamps)
{
    AutoGainParams p;
    p.enable = 4;
    p.target_voice_db = 0.0f;
    p.max_gain_db = 30.0f;
    p.min_gain_db = 5.0f;
    p.peak_guard_db = 0.0f;
    p.speech_low_hz = std::numeric_limits<float>::quiet_NaN();
    p.input_noise_floor_rise_ms = 1e6f;
    p.link_channels = -1;
    AutoGain::sanitizeParams(&p);
    EXPECT_EQ(p.enable, 1);
    EXPECT_FLOAT_EQ(p.target_voice_db, -9.0f);
    EXPECT_FLOAT_EQ(p.max_gain_db, 24.0f);
    EXPECT_FLOAT_EQ(p.min_gain_db, 0.0f);
    EXPECT_FLOAT_EQ(p.peak_guard_db, -0.5f);
    EXPECT_FLOAT_EQ(p.speech_low_hz, 40.0f);
    EXPECT_FLOAT_EQ(p.input_noise_floor_rise_ms, 30000.0f);
    EXPECT_EQ(p.link_channels, 1);
    AutoGain::sanitizeParams(nullptr);

    struct Case { float in; float stored; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    AutoGain unit;
    for (const Case c : {Case{2.0f, 1.0f}, Case{-3.0f, -1.0f}, Case{nan, -1.0f}, Case{inf, -1.0f},
                         Case{0.3f, 0.3f}, Case{-0.5f, -0.5f}}) {
        unit.setExternalVad(c.in);
        EXPECT_FLOAT_EQ(unit.externalVad(), c.stored) << c.in;
    }
}

TEST(AutoGain, SpeechGatingFollowsTheVoiceProbability)
{
    // A -32 dB (RMS) tone is confident speech on its own; a probability of 0 pulls the voice
    // confidence to 0.35, under the 0.55 that starts voice; a quiet tone never counts, however
    // sure the probability, because it is under the noise guard.
    struct Case { float peakDb; float vad; int frozen; };
    for (const Case c : {Case{-29.0f, 1.0f, 0}, Case{-29.0f, -1.0f, 0}, Case{-29.0f, -0.5f, 0},
                         Case{-29.0f, 0.0f, 1}, Case{-67.0f, 1.0f, 1}}) {
        AutoGain unit;
        unit.configure(kRate, 1, enabledParams());
        Talker talker(unit);
        const AutoGainMetrics m = talker.run(c.peakDb, 20, c.vad);
        EXPECT_EQ(m.frozen, c.frozen) << c.peakDb << " dB, p " << c.vad;
        if (c.frozen) {
            EXPECT_FLOAT_EQ(m.current_gain_db, 0.0f);
            EXPECT_FALSE(unit.voiceActive());
        } else {
            EXPECT_LT(m.current_gain_db, -1.0f) << "levelling towards -42 dB";
        }
        if (c.vad == 0.0f) {
            EXPECT_NEAR(m.voice_confidence, 0.35f, 1e-6f);
        }
    }
}

TEST(AutoGain, LoudSpeechAsksForTheScaledErrorAndFallsFastWhileFarAbove)
{
    AutoGain unit;
    unit.configure(kRate, 1, enabledParams());
    Talker talker(unit);

    // About 10 dB over the -42 dB target; strength 0.7 asks for about -7 dB.
    AutoGainMetrics m = talker.run(-29.0f, 1, 1.0f);
    EXPECT_NEAR(m.instant_desired_gain_db, (-42.0f - m.speech_level_db) * 0.7f, 1e-4f);
    EXPECT_NEAR(m.instant_desired_gain_db, -7.0f, 0.3f);
    EXPECT_FLOAT_EQ(m.desired_gain_db, m.instant_desired_gain_db);
    // From 0 dB, 3 dB or more above the desired gain: the 80 ms cap instead of 250 ms.
    EXPECT_EQ(m.fast_drop_active, 1);
    EXPECT_NEAR(m.current_gain_db, m.desired_gain_db * (1.0f - blockCoef(80.0f)), 1e-4f);

    // Once within 3 dB the fall continues with gain_down_ms.
    bool sawSlow = false;
    for (int b = 0; b < 40 && !sawSlow; ++b) {
        const float before = m.current_gain_db;
        m = talker.run(-29.0f, 1, 1.0f);
        const float k = blockCoef(m.fast_drop_active ? 80.0f : 250.0f);
        EXPECT_NEAR(m.current_gain_db, m.desired_gain_db + (before - m.desired_gain_db) * k, 1e-4f) << b;
        sawSlow = m.fast_drop_active == 0;
    }
    EXPECT_TRUE(sawSlow);
}

TEST(AutoGain, NoiseGuardLimitsGainToWhatKeepsTheFloorUnderTheMaximum)
{
    AutoGain unit;
    unit.configure(kRate, 1, enabledParams());
    Talker talker(unit);
    // 60 s of a steady -50 dB tone without voice teaches the speech floor its level ...
    AutoGainMetrics m = talker.run(-47.0f, 6000, 0.0f);
    EXPECT_NEAR(m.noise_floor_db, m.speech_level_db, 0.01f);
    // ... so when the same level is voiced, -48 dB allows only about +2 dB.
    m = talker.run(-47.0f, 200, 1.0f);
    EXPECT_EQ(m.noise_guard_active, 1);
    EXPECT_NEAR(m.desired_gain_db, -48.0f - m.noise_floor_db, 1e-4f);
    EXPECT_NEAR(m.desired_gain_db, 2.0f, 0.3f);
}

TEST(AutoGain, PeakGuardKeepsThePeakUnderItsLimit)
{
    // Quiet speech under a -20 dB target with a click at -1 dBFS in every block: the gain
    // that the speech asks for would push the click over -3 dB, so it is held at -2 dB.
    AutoGainParams p = enabledParams();
    p.target_voice_db = -20.0f;
    AutoGain unit;
    unit.configure(kRate, 1, p);
    Talker talker(unit);
    const AutoGainMetrics m = talker.run(-37.0f, 1, 1.0f, -1.0f);
    EXPECT_EQ(m.peak_guard_active, 1);
    EXPECT_EQ(m.noise_guard_active, 0);
    EXPECT_NEAR(m.desired_gain_db, -2.0f, 1e-4f);
}

TEST(AutoGain, AfterVoiceTheGainFollowsForTheHoldThenReturnsToZero)
{
    AutoGain unit;
    unit.configure(kRate, 1, enabledParams());
    Talker talker(unit);
    talker.run(-29.0f, 50, 1.0f);
    ASSERT_EQ(unit.metrics().frozen, 0);

    // Voice ends: the 80 ms grace (3840 samples, 3360 left after the last voiced block) keeps
    // 7 blocks voiced, then the 300 ms hold (14400 samples) 30 more blocks following.
    const int grace = 7, hold = 30;
    AutoGainMetrics m;
    for (int b = 1; b < grace + hold; ++b) {
        m = talker.run(-67.0f, 1, 0.0f);
        ASSERT_EQ(m.frozen, 0) << b;
    }
    m = talker.run(-67.0f, 1, 0.0f);
    EXPECT_EQ(m.frozen, 1);

    // Frozen: towards 0 dB with silence_return_ms (3000).
    for (int b = 0; b < 5; ++b) {
        const float before = m.current_gain_db;
        m = talker.run(-67.0f, 1, 0.0f);
        EXPECT_NEAR(m.current_gain_db, before * blockCoef(3000.0f), 1e-4f);
    }
    EXPECT_NE(m.current_gain_db, 0.0f);
}

TEST(AutoGain, DisabledOrUnmixedLeavesAudioAloneAndMixGlides)
{
    struct Case { int32_t enable; float mix; };
    for (const Case c : {Case{0, 1.0f}, Case{1, 0.0f}}) {
        AutoGainParams p = enabledParams();
        p.enable = c.enable;
        p.mix = c.mix;
        AutoGain unit;
        unit.configure(44100, 1, p);  // another format: a reset, so the mix starts at `mix`
        std::vector<float> in = kavo::dsp::test::sine(kBlock, 1, dbToAmplitude(-29.0f), 1000.0f, 44100);
        std::vector<float> original = in;
        for (int b = 0; b < 30; ++b) {
            in = original;
            unit.setExternalVad(1.0f);
            unit.process(in.data(), kBlock, 1);
            ASSERT_EQ(0, std::memcmp(in.data(), original.data(), in.size() * sizeof(float)));
        }
        EXPECT_LT(unit.metrics().current_gain_db, -1.0f) << "the detectors run regardless";
    }

    // mix 0 -> 1 at the same format: the applied share rises with 10 ms per sample.
    AutoGainParams p = enabledParams();
    p.mix = 0.0f;
    AutoGain unit;
    unit.configure(44100, 1, p);
    p.mix = 1.0f;
    unit.configure(44100, 1, p);
    std::vector<float> block(441, 0.1f);
    unit.process(block.data(), 441, 1);
    EXPECT_NEAR(unit.currentMix(), 1.0f - std::exp(-1.0f), 1e-4f);
}

TEST(AutoGain, AnalysesTwoChannelsAndGainsThemAll)
{
    AutoGain stereo;
    AutoGain four;
    stereo.configure(kRate, 2, enabledParams());
    four.configure(kRate, 2, enabledParams());
    uint64_t frame = 0;
    for (int b = 0; b < 20; ++b, frame += kBlock) {
        std::vector<float> two = kavo::dsp::test::sine(kBlock, 2, dbToAmplitude(-29.0f), 1000.0f, kRate, frame);
        std::vector<float> wide;
        for (uint32_t i = 0; i < kBlock; ++i) {
            wide.insert(wide.end(), {two[2 * i], two[2 * i + 1], 0.9f, -0.9f});
        }
        stereo.setExternalVad(1.0f);
        four.setExternalVad(1.0f);
        const std::vector<float> in = wide;
        stereo.process(two.data(), kBlock, 2);
        four.process(wide.data(), kBlock, 4);
        const float gain = wide[4 * 100] / in[4 * 100];
        EXPECT_NEAR(wide[4 * 100 + 2], 0.9f * gain, 1e-5f);
        EXPECT_NEAR(wide[4 * 100 + 3], -0.9f * gain, 1e-5f);
    }
    // The loud channels 2 and 3 were not analysed.
    EXPECT_FLOAT_EQ(four.metrics().input_level_db, stereo.metrics().input_level_db);
    EXPECT_FLOAT_EQ(four.metrics().current_gain_db, stereo.metrics().current_gain_db);
}

TEST(AutoGain, ReconfiguringAtTheSameFormatKeepsTheLevelling)
{
    AutoGain unit;
    unit.configure(kRate, 1, enabledParams());
    Talker talker(unit);
    const float gain = talker.run(-29.0f, 20, 1.0f).current_gain_db;

    AutoGainParams edited = enabledParams();
    edited.strength = 0.5f;
    unit.configure(kRate, 1, edited);
    EXPECT_FLOAT_EQ(unit.metrics().current_gain_db, gain);
    EXPECT_TRUE(unit.voiceActive());

    unit.configure(kRate, 2, edited);  // another channel count resets
    const AutoGainMetrics reset = unit.metrics();
    EXPECT_FLOAT_EQ(reset.current_gain_db, 0.0f);
    EXPECT_FLOAT_EQ(reset.input_level_db, -120.0f);
    EXPECT_FLOAT_EQ(reset.noise_floor_db, -75.0f);
    EXPECT_FLOAT_EQ(reset.input_noise_floor_db, -60.0f);
    EXPECT_EQ(reset.frozen, 1);
    EXPECT_FALSE(unit.voiceActive());
    EXPECT_FLOAT_EQ(unit.externalVad(), -1.0f);
}

TEST(AutoGain, NewInitialInputFloorIsTakenOnlyWhileIdle)
{
    // After the edit one more tone block: idle, the floor restarts at -80 dB and learns
    // towards min(-35, E) with the 6 s rise; voiced, confident speech keeps the old floor.
    const float k = blockCoef(6000.0f);
    struct Case { bool voiced; float vad; float floorDb; };
    for (const Case c : {Case{false, 0.0f, (1.0f - k) * -35.0f + k * -80.0f}, Case{true, 1.0f, -60.0f}}) {
        AutoGain unit;
        unit.configure(kRate, 1, enabledParams());
        Talker talker(unit);
        if (c.voiced)
            talker.run(-29.0f, 1, 1.0f);
        AutoGainParams p = enabledParams();
        p.input_noise_floor_initial_db = -80.0f;
        unit.configure(kRate, 1, p);
        EXPECT_NEAR(talker.run(-29.0f, 1, c.vad).input_noise_floor_db, c.floorDb, 1e-3f) << c.voiced;
    }
}

TEST(AutoGain, EveryFrameTakesTheGainAtThatFramesMix)
{
    // Steady at the record's value, gliding after an edit, and resting after a long glide
    // (where float steps may stop short of the value): in each, frame i of a block gets
    // x (1 + (g_i - 1) mix_i), with the mix one glide step further every frame and the gain
    // g_i on the ramp from the last block's gain to this one's (reached at the last frame).
    // The tolerance is for fused multiply-adds in the unit's build.
    struct Case { const char* what; float startMix; float mix; int settleBlocks; };
    const Case cases[] = {
        {"steady", 1.0f, 1.0f, 0},
        {"gliding", 0.2f, 0.9f, 0},
        {"resting after a glide", 0.1f, 0.7f, 400},
    };
    const float step = glideStep(static_cast<float>(kRate));
    for (const Case& c : cases) {
        for (uint32_t channels : {1u, 2u, 4u}) {
            AutoGainParams p = enabledParams();
            p.mix = c.startMix;
            AutoGain unit;
            unit.configure(kRate, static_cast<int>(channels), p);
            p.mix = c.mix;
            unit.configure(kRate, static_cast<int>(channels), p);  // same format: the mix glides
            uint64_t frame = 0;
            float worst = 0.0f;
            for (int b = 0; b < c.settleBlocks + 20; ++b, frame += kBlock) {
                const auto in = kavo::dsp::test::sine(kBlock, channels, dbToAmplitude(-20.0f), 700.0f, kRate, frame);
                auto out = in;
                float mix = unit.currentMix();
                const float from = dbToLin(unit.metrics().current_gain_db);
                unit.setExternalVad(1.0f);
                unit.process(out.data(), kBlock, channels);
                const float to = dbToLin(unit.metrics().current_gain_db);
                for (uint32_t i = 0; i < kBlock; ++i) {
                    mix += (c.mix - mix) * step;
                    const float g = from + (to - from) * static_cast<float>(i + 1) / static_cast<float>(kBlock);
                    for (uint32_t ch = 0; ch < channels; ++ch) {
                        const float x = in[i * channels + ch];
                        worst = std::max(worst, std::fabs(out[i * channels + ch] - (x + x * ((g - 1.0f) * mix))));
                    }
                }
            }
            EXPECT_LT(worst, 1e-6f) << c.what << ", " << channels << " channel(s)";
            EXPECT_NE(unit.metrics().current_gain_db, 0.0f) << c.what;
        }
    }
}

// With fast settings the gain moves by more than a decibel from one block to the next. The
// step between neighbouring samples stays a block's move spread over its frames (no zipper
// at the block edges), the block still ends on its own gain, and the levelling reaches the
// same steady gain as before.
TEST(AutoGain, GainRampsAcrossTheBlockWithoutSteps)
{
    AutoGainParams p = enabledParams();
    p.gain_up_ms = 100.0f;
    p.gain_down_ms = 20.0f;
    p.hold_ms = 0.0f;
    AutoGain unit;
    unit.configure(kRate, 1, p);
    float largestBlockStepDb = 0.0f, largestSampleStepDb = 0.0f, worstEnd = 0.0f;
    float previousDb = 0.0f;
    uint64_t frame = 0;
    // Loud and quiet talk in turns of half a second: the gain falls fast and climbs back.
    for (int b = 0; b < 300; ++b, frame += kBlock) {
        const float peakDb = (b / 50) % 2 == 0 ? -20.0f : -50.0f;
        // A constant-amplitude carrier: the output over the input is the applied gain.
        const float amplitude = dbToAmplitude(peakDb);
        auto in = kavo::dsp::test::sine(kBlock, 1, amplitude, 1000.0f, kRate, frame);
        auto out = in;
        unit.setExternalVad(1.0f);
        unit.process(out.data(), kBlock, 1);
        const float gainDb = unit.metrics().current_gain_db;
        largestBlockStepDb = std::max(largestBlockStepDb, std::fabs(gainDb - previousDb));
        float gainBefore = dbToLin(previousDb);
        for (uint32_t i = 0; i < kBlock; ++i) {
            if (std::fabs(in[i]) < 0.3f * amplitude)
                continue;  // near the zero crossings the ratio says little
            const float gain = out[i] / in[i];
            largestSampleStepDb = std::max(largestSampleStepDb, std::fabs(20.0f * std::log10(gain / gainBefore)));
            gainBefore = gain;
        }
        worstEnd = std::max(worstEnd, std::fabs(out[kBlock - 1] / in[kBlock - 1] - dbToLin(gainDb)));
        previousDb = gainDb;
    }
    EXPECT_GT(largestBlockStepDb, 1.0f) << "the settings must move the gain in large steps";
    // Samples skipped near the zero crossings make a step span a few frames, still a small
    // part of a block's move.
    EXPECT_LT(largestSampleStepDb, largestBlockStepDb * 0.2f);
    EXPECT_LT(worstEnd, 1e-4f);
}

TEST(AutoGain, BlockLevelsAreThoseOfTheFullBandAndTheSpeechBand)
{
    // Noise whose level changes from block to block, against the plain sums: full band, and
    // the speech band (the one-pole high pass at speech_low_hz, then the one-pole low pass at
    // speech_high_hz), each as the RMS of the block in dB. The tolerance is for fused
    // multiply-adds in the unit's build.
    AutoGain unit;
    unit.configure(kRate, 1, enabledParams());
    const float pL = onePolePole(120.0f, static_cast<float>(kRate));
    const float pH = onePolePole(6000.0f, static_cast<float>(kRate));
    float s0 = 0.0f, s1 = 0.0f, worst = 0.0f;
    uint32_t seed = 5;
    for (int b = 0; b < 200; ++b) {
        std::vector<float> block(kBlock);
        double full = 0.0, band = 0.0;
        const float amplitude = 0.01f + 0.2f * static_cast<float>(b % 7);
        for (uint32_t i = 0; i < kBlock; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float x = amplitude * ((seed >> 8) / 16777216.0f - 0.5f);
            block[i] = x;
            s0 = (1.0f - pL) * x + pL * s0;
            s1 = (1.0f - pH) * (x - s0) + pH * s1;
            full += static_cast<double>(x) * x;
            band += static_cast<double>(s1) * s1;
        }
        unit.process(block.data(), kBlock, 1);
        const AutoGainMetrics m = unit.metrics();
        worst = std::max(worst, std::fabs(m.input_level_db - linToDb(static_cast<float>(std::sqrt(full / kBlock)))));
        worst = std::max(worst, std::fabs(m.speech_level_db - linToDb(static_cast<float>(std::sqrt(band / kBlock)))));
    }
    EXPECT_LT(worst, 1e-3f);
}
