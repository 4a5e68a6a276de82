#include "dsp/effects/DePopper.h"

#include "dsp/core/DspMath.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kavo::dsp {
namespace {

constexpr int kRate = 48000;

DePopperParams enabled() { return test::enabledParams<DePopperParams>(); }
float lin(float db) { return dbToLin(db); }

// Quiet speech-band content with a plosive-like 60 Hz burst in the middle.
std::vector<float> voiceWithPop(size_t frames, size_t popBegin, size_t popEnd, double popAmplitude)
{
    return test::toneWithBurst({1500.0, 0.05, 60.0}, kRate, frames, popBegin, popEnd, popAmplitude);
}

TEST(DePopper, SanitizeClampsAndKeepsTheProcessBandBelowTheDetectBand)
{
    struct Case {
        const char* what;
        DePopperParams in;
        float DePopperParams::*field;
        float expected;
    };
    DePopperParams lowered;
    lowered.low_band_hz = 150.0f;
    lowered.process_low_band_hz = 200.0f;
    DePopperParams high;
    high.trigger_db = 5.0f;
    high.release_ms = 900.0f;
    DePopperParams low;
    low.reduction_db = -50.0f;
    low.attack_ms = NAN;
    const Case cases[] = {
        {"process band lowered to the detect band", lowered, &DePopperParams::process_low_band_hz, 150.0f},
        {"trigger above range", high, &DePopperParams::trigger_db, -3.0f},
        {"release above range", high, &DePopperParams::release_ms, 500.0f},
        {"reduction below range", low, &DePopperParams::reduction_db, -30.0f},
        {"NaN gives the lower bound", low, &DePopperParams::attack_ms, 0.2f},
    };
    for (const Case& c : cases) {
        DePopperParams p = c.in;
        DePopper::sanitizeParams(&p);
        EXPECT_FLOAT_EQ(p.*c.field, c.expected) << c.what;
    }
    DePopperParams sw;
    sw.relative_threshold_enable = 2;
    DePopper::sanitizeParams(&sw);
    EXPECT_EQ(sw.relative_threshold_enable, 1);
    DePopper::sanitizeParams(nullptr);
}

TEST(DePopper, AbsoluteModeCutDepthFollowsLevelAndSuddenness)
{
    DePopper unit;
    unit.configure(kRate, 1, enabled());
    // Trigger -28 dB: the floored slow envelope is at least trigger / 4.
    const float fast = lin(-28.0f + 12.0f);
    EXPECT_NEAR(unit.targetCutDb(fast, fast / lin(11.0f), 0.0f), -14.0f, 0.01f) << "12 dB over, 11 dB sudden: full cut";
    EXPECT_NEAR(unit.targetCutDb(fast, fast / lin(20.0f), 0.0f), -14.0f, 0.01f);
    const float justOver = lin(-27.8f);
    EXPECT_GT(unit.targetCutDb(justOver, lin(-60.0f), 0.0f), -0.05f) << "just above the trigger: almost nothing";
    EXPECT_LT(unit.targetCutDb(justOver, lin(-60.0f), 0.0f), 0.0f);
    EXPECT_EQ(unit.targetCutDb(lin(-28.5f), lin(-60.0f), 0.0f), 0.0f) << "below the trigger";
    EXPECT_EQ(unit.targetCutDb(fast, fast / lin(1.5f), 0.0f), 0.0f) << "loud but not sudden (under 2 dB)";
}

TEST(DePopper, RelativeModeNeverCutsBelowTheFloorOrWithoutVoice)
{
    DePopperParams p = enabled();
    p.relative_threshold_enable = 1;
    DePopper unit;
    unit.configure(kRate, 1, p);
    const float slow = lin(-70.0f);
    EXPECT_LT(unit.targetCutDb(lin(-20.0f), slow, lin(-40.0f)), -5.0f) << "a loud sudden burst over a voice is cut";
    EXPECT_EQ(unit.targetCutDb(lin(-61.0f), lin(-90.0f), lin(-50.0f)), 0.0f) << "below absolute_floor_db";
    EXPECT_EQ(unit.targetCutDb(lin(-20.0f), slow, lin(-63.0f)), 0.0f) << "voice below voice_min_db";
}

TEST(DePopper, OffWithFadeGoneIsBitIdenticalAndOnFadesInOverTwelveMs)
{
    // A unit switched on without a reset starts from fade 0; a twin configured on from the
    // start runs at fade 1 with the same state. The first output is then the input plus the
    // fade times the twin's change.
    DePopperParams off;
    DePopper fading;
    fading.configure(kRate, 1, off);
    auto x = voiceWithPop(4800, 1000, 3000, 0.5);
    auto passed = x;
    fading.process(passed.data(), 4800, 1);
    ASSERT_EQ(0, std::memcmp(passed.data(), x.data(), x.size() * sizeof(float)));

    fading.configure(kRate, 1, enabled()); // same rate and channels: no reset, fade stays 0
    DePopper full;
    full.configure(kRate, 1, enabled());
    auto a = x, b = x;
    fading.process(a.data(), 4800, 1);
    full.process(b.data(), 4800, 1);
    const double z = std::exp(-1.0 / (0.012 * kRate));
    for (size_t i : {50, 300, 576, 1200, 2000}) {
        const double fade = 1.0 - std::pow(z, static_cast<double>(i + 1));
        ASSERT_GT(std::fabs(b[i] - x[i]), 1e-3) << i;
        EXPECT_NEAR((a[i] - x[i]) / (b[i] - x[i]), fade, 1e-3) << i;
    }
    EXPECT_NEAR(fading.fade(), 1.0 - std::pow(z, 4800.0), 1e-4);

    // Off again: the fade falls and the unit ends bit-identical.
    fading.configure(kRate, 1, off);
    auto tail = test::sine(1500.0, kRate, 48000, 0.05);
    test::runBlocks(fading, tail, 1);
    EXPECT_LT(fading.fade(), 1e-4);
    auto last = test::sine(1500.0, kRate, 480, 0.05);
    const auto lastIn = last;
    fading.process(last.data(), 480, 1);
    EXPECT_EQ(0, std::memcmp(last.data(), lastIn.data(), last.size() * sizeof(float)));
}

// The low band's cut scales with low_band_mix: 1 takes the pop down, 0 leaves the recombined
// (all-pass) bands, and the output is linear in the mix between them.
TEST(DePopper, LowBandMixScalesTheCutOfThePop)
{
    const auto in = voiceWithPop(48000, 9600, 14400, 0.5);
    auto run = [&](float mix) {
        DePopperParams p = enabled();
        p.low_band_mix = mix;
        DePopper unit;
        unit.configure(kRate, 1, p);
        auto x = in;
        test::runBlocks(unit, x, 1);
        EXPECT_EQ(unit.metrics().target_cut_db.get(), 0.0f) << "once the pop has died away nothing more is asked";
        return x;
    };
    const auto full = run(1.0f), none = run(0.0f), half = run(0.5f);
    auto popChangeDb = [&](const std::vector<float>& x) {
        return test::toDb(test::toneAmplitude(x, 11000, 14400, 60.0, kRate) / test::toneAmplitude(in, 11000, 14400, 60.0, kRate));
    };

    EXPECT_LT(popChangeDb(full), -10.0);
    // The voice band is far above the 120 Hz crossover and keeps its level throughout.
    EXPECT_NEAR(test::toDb(test::toneAmplitude(full, 11000, 14400, 1500.0, kRate) / 0.05), 0.0, 0.1);
    EXPECT_NEAR(test::toDb(test::toneAmplitude(full, 2000, 9000, 1500.0, kRate) / 0.05), 0.0, 0.1);

    EXPECT_NEAR(popChangeDb(none), 0.0, 0.1);
    // The unit's loop may be built with fused multiply-adds, whose rounding drifts apart from
    // this one's through the crossover's recursion (near 2e-5 of the level here); 1e-4 is
    // still 80 dB below full scale.
    LrCrossoverPair split;
    const LrCrossoverLanes coefs(LrCrossoverCoefs::design(120.0f, kRate));
    for (size_t i = 0; i < in.size(); ++i) {
        const auto bands = split.split(coefs, in[i], 0.0f);
        const float low = bands[0], high = bands[1];
        ASSERT_NEAR(none[i], low + high, 1e-4f) << i;
        ASSERT_NEAR(half[i], 0.5f * (full[i] + none[i]), 1e-6f) << i;
    }
}

// Channel counts and detector modes that the chunked passes run differently.
struct ChannelMode {
    const char* what;
    uint32_t channels;
    int linked;
    int relative;
};
const ChannelMode kChannelModes[] = {
    {"mono, absolute", 1, 1, 0},
    {"stereo linked, relative", 2, 1, 1},
    {"stereo averaged, absolute", 2, 0, 0},
};

// The unit works a block in chunks and passes; how the stream is cut into blocks must not
// show. Each 480-frame block is also run as sub-blocks (lengths with every remainder of a
// four-frame group): the output is the same and the block's metrics are the largest (the
// deepest target cut: the smallest) of its sub-blocks' metrics. Whole and partial chunks run
// through different loops, and a build that fuses multiply-adds may fuse them differently in
// each, so the values may differ in their last places (that alone sets the bounds; a state
// carried wrongly from one chunk or block to the next is off by far more).
TEST(DePopper, BlockLengthsChangeNeitherTheOutputNorTheBlockMetrics)
{
    const uint32_t parts[] = {37, 64, 1, 65, 2, 128, 3, 180};
    constexpr size_t kFrames = 48000;
    const auto left = voiceWithPop(kFrames, 9600, 12000, 0.5);
    const auto right = voiceWithPop(kFrames, 28800, 31200, 0.3);
    for (const ChannelMode& c : kChannelModes) {
        DePopperParams p = enabled();
        p.link_channels = c.linked;
        p.relative_threshold_enable = c.relative;
        DePopper whole, pieces;
        whole.configure(kRate, static_cast<int>(c.channels), p);
        pieces.configure(kRate, static_cast<int>(c.channels), p);
        auto a = c.channels == 1 ? left : test::interleave({left, right});
        auto b = a;
        float deepest = 0.0f;
        for (size_t at = 0; at < kFrames; at += 480) {
            whole.process(a.data() + at * c.channels, 480, c.channels);
            std::vector<float> largest(10, -1e30f);
            float smallestCut = 0.0f;
            size_t offset = at;
            for (uint32_t n : parts) {
                pieces.process(b.data() + offset * c.channels, n, c.channels);
                offset += n;
                const auto& m = pieces.metrics();
                const float values[] = {m.gain_reduction_db.get(), m.fast_db.get(), m.slow_db.get(), m.transient_db.get(),
                                        m.relative_db.get(), m.voice_db.get(), m.pop_score_db.get(), m.confidence.get(),
                                        m.rise_db.get()};
                for (size_t k = 0; k < std::size(values); ++k)
                    largest[k] = std::max(largest[k], values[k]);
                smallestCut = std::min(smallestCut, m.target_cut_db.get());
            }
            ASSERT_EQ(offset, at + 480);
            const auto& m = whole.metrics();
            const float expected[] = {m.gain_reduction_db.get(), m.fast_db.get(), m.slow_db.get(), m.transient_db.get(),
                                      m.relative_db.get(), m.voice_db.get(), m.pop_score_db.get(), m.confidence.get(),
                                      m.rise_db.get()};
            for (size_t k = 0; k < std::size(expected); ++k)
                ASSERT_NEAR(largest[k], expected[k], 1e-4f) << c.what << ": metric " << k << " of the block at " << at;
            ASSERT_NEAR(smallestCut, m.target_cut_db.get(), 1e-4f) << c.what << " at " << at;
            deepest = std::min(deepest, m.target_cut_db.get());
        }
        EXPECT_LT(deepest, -5.0f) << c.what << ": the pops are cut";
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-6f) << c.what << " at " << i;
    }
}

// The unit's laws worked frame by frame, the plain way: fade and mix, detector and split,
// envelopes, the cut the unit's own targetCutDb asks for, voice level, hold, gain state, mix.
class FrameByFrameDePopper {
public:
    FrameByFrameDePopper(const DePopper& unit, uint32_t channels)
        : unit_(unit)
        , channels_(channels)
        , crossover_(LrCrossoverCoefs::design(std::min(std::max(unit.params().process_low_band_hz, 20.0f),
                                                       std::min(0.25f * kRate, unit.params().low_band_hz)), kRate))
    {
        const DePopperParams& p = unit.params();
        fade_ = (p.enable != 0) ? 1.0f : 0.0f;
        mix_ = p.low_band_mix;
    }

    void process(float* buf, uint32_t frames)
    {
        const DePopperParams& p = unit_.params();
        const float fs = kRate;
        const bool on = (p.enable != 0);
        if (!on && fade_ < 1e-4f)
            return;
        const float attack = timeConstantCoef(p.attack_ms, fs, 1e-4f);
        const float release = timeConstantCoef(p.release_ms, fs, 1e-4f);
        const float slowCoef = timeConstantCoef(std::max(120.0f, p.release_ms), fs, 1e-4f);
        const float fadeCoef = timeConstantCoef(12.0f, fs, 1e-4f);
        const float voiceCoef = timeConstantCoef(p.voice_track_ms, fs, 1e-4f);
        const float pole = onePolePole(std::min(0.25f * fs, p.low_band_hz), fs);
        const auto holdFrames = static_cast<uint32_t>(std::floor(p.hold_ms * 0.001f * fs + 0.5f));
        const bool linked = p.link_channels != 0;
        for (uint32_t i = 0; i < frames; ++i) {
            float* frame = buf + static_cast<size_t>(i) * channels_;
            fade_ = onePoleStep(fade_, on ? 1.0f : 0.0f, fadeCoef);
            mix_ += (p.low_band_mix - mix_) * glideStep(fs);
            const float x = frame[0];
            const float y = channels_ > 1 ? frame[1] : 0.0f;
            const auto bands = split_.split(crossover_, x, y);
            detector_[0] = onePoleStep(detector_[0], x, pole);
            detector_[1] = onePoleStep(detector_[1], y, pole);
            float d = std::fabs(detector_[0]), e = std::fabs(x);
            if (channels_ > 1) {
                d = linked ? std::max(d, std::fabs(detector_[1])) : 0.5f * (d + std::fabs(detector_[1]));
                e = linked ? std::max(e, std::fabs(y)) : 0.5f * (e + std::fabs(y));
            }
            fast_ = attackReleaseStep(fast_, d, attack, release);
            slow_ = onePoleStep(slow_, d, slowCoef);
            const float cut = unit_.targetCutDb(fast_, slow_, voice_ > 1e-9f ? voice_ : e);
            if (cut == 0.0f)
                voice_ = onePoleStep(voice_, e, voiceCoef);
            float target = 0.0f;
            if (cut < 0.0f) {
                hold_ = holdFrames;
                target = cut;
            } else if (hold_ > 0) {
                --hold_;
                target = gainDb_;
            }
            const float c = target < gainDb_ ? attack : release;
            gainDb_ = (1.0f - c) * target + c * gainDb_;
            const float g = 1.0f - (1.0f - dbToLin(gainDb_)) * mix_;
            frame[0] = x + fade_ * (g * bands[0] + bands[1] - x);
            if (channels_ > 1)
                frame[1] = y + fade_ * (g * bands[2] + bands[3] - y);
        }
    }

private:
    const DePopper& unit_;
    uint32_t channels_;
    LrCrossoverLanes crossover_;
    LrCrossoverPair split_;
    float fade_ = 0.0f, mix_ = 0.0f, detector_[2] = {0.0f, 0.0f};
    float fast_ = 0.0f, slow_ = 0.0f, voice_ = 0.0f, gainDb_ = 0.0f;
    uint32_t hold_ = 0;
};

// Syllables of a 150 Hz voice (which sets the de-popper on and off all the time) over a
// quiet 1500 Hz tone, with three 60 Hz pops.
std::vector<float> syllablesWithPops(size_t frames, double popAmplitude, double phase)
{
    auto x = voiceWithPop(frames, 0, 0, 0.0);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double syllable = std::max(0.0, std::sin(2.0 * test::kPi * 4.0 * t + phase));
        x[i] += static_cast<float>(0.15 * syllable * std::sin(2.0 * test::kPi * 150.0 * t));
        if (std::fmod(t, 0.7) < 0.03)
            x[i] += static_cast<float>(popAmplitude * std::sin(2.0 * test::kPi * 60.0 * t));
    }
    return x;
}

// The chunked, interleaved passes against the frame-by-frame form, through cuts, holds, a mix
// glide and a fade out. The unit may be built with fused multiply-adds and uses its fast 2^x;
// both drift from this form through the recursions (near 2e-5 of the level here), so the
// bound is 1e-4, 80 dB below full scale; a wrong hold, glide or state carried between chunks
// is off by far more.
TEST(DePopper, MatchesTheFrameByFrameForm)
{
    constexpr size_t kFrames = 96000;
    const auto left = syllablesWithPops(kFrames, 0.5, 0.0);
    const auto right = syllablesWithPops(kFrames, 0.3, 1.0);
    for (const ChannelMode& c : kChannelModes) {
        DePopperParams p = enabled();
        p.link_channels = c.linked;
        p.relative_threshold_enable = c.relative;
        DePopper unit;
        unit.configure(kRate, static_cast<int>(c.channels), p);
        FrameByFrameDePopper reference(unit, c.channels);
        auto a = c.channels == 1 ? left : test::interleave({left, right});
        auto b = a;
        float deepest = 0.0f;
        for (size_t at = 0; at < kFrames; at += 480) {
            if (at == 48000) {
                p.low_band_mix = 0.4f; // glides
                unit.configure(kRate, static_cast<int>(c.channels), p);
            } else if (at == 76800) {
                p.enable = 0; // fades out
                unit.configure(kRate, static_cast<int>(c.channels), p);
            }
            unit.process(a.data() + at * c.channels, 480, c.channels);
            reference.process(b.data() + at * c.channels, 480);
            deepest = std::min(deepest, unit.metrics().target_cut_db.get());
        }
        EXPECT_LT(deepest, -5.0f) << c.what;
        float worst = 0.0f;
        for (size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, std::fabs(a[i] - b[i]));
        EXPECT_LT(worst, 1e-4f) << c.what;
    }
}

TEST(DePopper, ReconfigureKeepsStateAtTheSameRateAndResetsOnAMove)
{
    struct Case {
        int rate;
        int channels;
        bool keeps;
    };
    for (const Case c : {Case{kRate, 1, true}, Case{kRate + 1, 1, false}, Case{kRate, 2, false}}) {
        DePopper unit;
        unit.configure(kRate, 1, enabled());
        auto x = voiceWithPop(14400, 4800, 14400, 0.5);
        test::runBlocks(unit, x, 1);
        const float reduction = unit.metrics().gain_reduction_db.get();
        ASSERT_GT(reduction, 5.0f);

        DePopperParams changed = enabled();
        changed.release_ms = 200.0f;
        unit.configure(c.rate, c.channels, changed);
        EXPECT_EQ(unit.metrics().gain_reduction_db.get(), c.keeps ? reduction : 0.0f) << c.rate << "/" << c.channels;
        // The next block still carries the cut only when the state was kept.
        auto more = test::sine(1500.0, kRate, 480 * c.channels, 0.05);
        unit.process(more.data(), 480, static_cast<uint32_t>(c.channels));
        EXPECT_EQ(unit.metrics().gain_reduction_db.get() > 1.0f, c.keeps) << c.rate << "/" << c.channels;
    }
}

} // namespace
} // namespace kavo::dsp
