#include "dsp/DePopper.h"

#include "dsp/DspMath.h"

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

// The unit works a block in chunks and passes; how the stream is cut into blocks must not
// show. Each 480-frame block is also run as sub-blocks (lengths with every remainder of a
// four-frame group): the output is bit-identical and the block's metrics are the largest
// (the deepest target cut: the smallest) of its sub-blocks' metrics.
TEST(DePopper, BlockLengthsChangeNeitherTheOutputNorTheBlockMetrics)
{
    struct Case {
        const char* what;
        uint32_t channels;
        int linked;
        int relative;
    };
    const Case cases[] = {
        {"mono, absolute", 1, 1, 0},
        {"stereo linked, relative", 2, 1, 1},
        {"stereo averaged, absolute", 2, 0, 0},
    };
    const uint32_t parts[] = {37, 64, 1, 65, 2, 128, 3, 180};
    constexpr size_t kFrames = 48000;
    const auto left = voiceWithPop(kFrames, 9600, 12000, 0.5);
    const auto right = voiceWithPop(kFrames, 28800, 31200, 0.3);
    for (const Case& c : cases) {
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
                ASSERT_EQ(largest[k], expected[k]) << c.what << ": metric " << k << " of the block at " << at;
            ASSERT_EQ(smallestCut, m.target_cut_db.get()) << c.what << " at " << at;
            deepest = std::min(deepest, m.target_cut_db.get());
        }
        EXPECT_LT(deepest, -5.0f) << c.what << ": the pops are cut";
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << c.what;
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
