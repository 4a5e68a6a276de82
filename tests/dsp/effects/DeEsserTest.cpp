/*
 * Checks the de-esser at two levels. The static curve is probed directly through spanDb and
 * targetCutDb with hand-picked levels, while the running unit is fed a 300 Hz tone with a 10 kHz
 * burst and judged by its output and its published metrics. Blocks are processed in place, so
 * tests that need the input afterwards copy it first. A unit is configured before it processes or
 * is asked for a cut, and it carries its state from one process call to the next, which several
 * tests rely on.
 */
#include "dsp/effects/DeEsser.h"

#include "dsp/core/DspMath.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace kavo::dsp {
namespace {

constexpr int kRate = 48000;

// The numbers expected below rest on this record: a threshold of -24 dB, a full cut of 10 dB, a
// span of 7.5 dB and a split at 5500 Hz. Changing those values means recomputing the expectations.
DeEsserParams enabled() { return test::enabledParams<DeEsserParams>(); }
float lin(float db) { return dbToLin(db); }

// A voiced 300 Hz tone with a sibilant 10 kHz burst over [begin, end).
std::vector<float> voiceWithSibilance(size_t frames, size_t begin, size_t end, double amplitude)
{
    return test::toneWithBurst({300.0, 0.2, 10000.0}, kRate, frames, begin, end, amplitude);
}

TEST(DeEsser, SpanNarrowsWithTheRatio)
{
    // The expected spans fit 30 / ratio held between 4 and 24 dB: ratio 4 gives 7.5, ratio 20
    // would give 1.5 and is raised to 4, and ratio 1 would give 30 and is lowered to 24. Ratios
    // 7.5 and 1.25 land exactly on the two limits.
    const std::pair<float, float> table[] = {{4.0f, 7.5f}, {20.0f, 4.0f}, {7.5f, 4.0f}, {1.0f, 24.0f}, {1.25f, 24.0f}, {2.0f, 15.0f}};
    for (auto [ratio, span] : table)
        EXPECT_FLOAT_EQ(DeEsser::spanDb(ratio), span) << "ratio " << ratio;
}

TEST(DeEsser, AbsoluteModeReachesTheFullCutOneSpanOverTheThreshold)
{
    DeEsser unit;
    unit.configure(kRate, 1, enabled());
    EXPECT_EQ(unit.targetCutDb(lin(-24.0f), 0.0f, 0.0f), 0.0f) << "exactly at the threshold";
    EXPECT_NEAR(unit.targetCutDb(lin(-24.0f + 7.5f), 0.0f, 0.0f), -10.0f, 0.01f);
    // This level is 14 dB over the threshold, almost two spans, so it shows that the curve stays
    // flat past its end.
    EXPECT_NEAR(unit.targetCutDb(lin(-10.0f), 0.0f, 0.0f), -10.0f, 0.01f) << "never deeper than max_reduction_db";
    // Half a span over: u = 0.5, s = 0.5.
    EXPECT_NEAR(unit.targetCutDb(lin(-24.0f + 3.75f), 0.0f, 0.0f), -5.0f, 0.01f);
}

TEST(DeEsser, RelativeModeNeedsAVoiceAboveItsFloor)
{
    DeEsserParams p = enabled();
    p.relative_threshold_enable = 1;
    DeEsser unit;
    unit.configure(kRate, 1, p);
    // The detector is 20 dB over the voice here and both levels clear their floors, so a cut is
    // due. Each of the following cases breaks one of these conditions and must give exactly zero.
    EXPECT_LT(unit.targetCutDb(lin(-20.0f), lin(-50.0f), lin(-40.0f)), -3.0f);
    EXPECT_EQ(unit.targetCutDb(lin(-61.0f), lin(-90.0f), lin(-40.0f)), 0.0f) << "below absolute_floor_db";
    EXPECT_EQ(unit.targetCutDb(lin(-20.0f), lin(-50.0f), lin(-63.0f)), 0.0f) << "voice below voice_min_db";
    EXPECT_EQ(unit.targetCutDb(lin(-40.0f), lin(-40.0f), lin(-40.0f)), 0.0f) << "no excess over the voice";
}

TEST(DeEsser, BandPassCentreStaysBelowNyquistShare)
{
    DeEsserParams p = enabled();
    p.center_hz = 3500.0f;
    DeEsser unit;
    unit.configure(6000, 1, p);
    // 3500 Hz lies above the 3000 Hz Nyquist limit of a 6 kHz stream, so the centre is held to
    // 0.45 of the rate: 0.45 * 6000 = 2700. At 48 kHz the same share is 21600 Hz and the requested
    // centre passes unchanged.
    EXPECT_FLOAT_EQ(unit.bandPassCenterHz(), 2700.0f);
    unit.configure(kRate, 1, p);
    EXPECT_FLOAT_EQ(unit.bandPassCenterHz(), 3500.0f);
}

// The 10 kHz burst lies mostly in the high band: after the attack the high band is down
// by the full 10 dB, so the burst comes out at |g * HP + LP| of the in-phase LR4 bands.
TEST(DeEsser, SibilantBurstIsCutInTheHighBandOnly)
{
    DeEsser unit;
    unit.configure(kRate, 1, enabled());
    auto x = voiceWithSibilance(24000, 9600, 19200, 0.3);
    const auto in = x;
    test::runBlocks(unit, x, 1);

    // The sections are bilinear designs: the corner ratio is taken on the warped axis.
    const double warped = std::tan(test::kPi * 5500.0 / kRate) / std::tan(test::kPi * 10000.0 / kRate);
    // The ratio is about 0.49, and its fourth power about 0.058, so the high band carries about
    // 0.945 of the burst and the low band 0.055. With the high band down 10 dB the sum is about
    // 0.354, or -9.0 dB: the uncut low-band share keeps the burst from falling by the full 10 dB.
    const double ratio4 = std::pow(warped, 4.0);
    const double high = 1.0 / (1.0 + ratio4), low = ratio4 / (1.0 + ratio4);
    const double expected = std::pow(10.0, -10.0 / 20.0) * high + low;
    // Measuring starts 2400 frames (50 ms) into the burst, which leaves the attack out of the
    // result.
    const double burst = test::toneAmplitude(x, 12000, 19200, 10000.0, kRate) / test::toneAmplitude(in, 12000, 19200, 10000.0, kRate);
    EXPECT_NEAR(test::toDb(burst), test::toDb(expected), 0.1);
    // The voice below the split keeps its level during and outside the burst.
    EXPECT_NEAR(test::toDb(test::toneAmplitude(x, 12000, 19200, 300.0, kRate) / 0.2), 0.0, 0.05);
    EXPECT_NEAR(test::toDb(test::toneAmplitude(x, 2000, 9600, 300.0, kRate) / 0.2), 0.0, 0.05);
}

TEST(DeEsser, PublishedReductionFollowsTheLastFrame)
{
    DeEsser unit;
    unit.configure(kRate, 1, enabled());
    EXPECT_EQ(unit.metrics().gain_reduction_db.get(), 0.0f) << "right after a reset";
    // One block: a burst, then long enough quiet for the release to end.
    auto x = voiceWithSibilance(48000, 0, 9600, 0.3);
    unit.process(x.data(), 48000, 1);
    // The reduction is published as a positive amount, unlike the negative cut from targetCutDb.
    EXPECT_LT(unit.metrics().gain_reduction_db.get(), 0.01f);
    EXPECT_GT(unit.metrics().detector_db.get(), -20.0f) << "the block maximum still shows the burst";

    auto burst = voiceWithSibilance(9600, 0, 9600, 0.3);
    // The burst now runs to the last frame of the block, so the same metric shows the full cut.
    unit.process(burst.data(), 9600, 1);
    EXPECT_NEAR(unit.metrics().gain_reduction_db.get(), 10.0f, 0.1f);
}

TEST(DeEsser, BlockStatisticsAreTheLargestOfTheBlocksFrames)
{
    // One block against the same frames one at a time (where each block's statistic is that
    // frame's value): the block's values are the largest of its frames', wherever in the block
    // they fall, in both modes.
    for (int32_t relative : {0, 1}) {
        DeEsserParams p = enabled();
        p.relative_threshold_enable = relative;
        DeEsser whole, framewise;
        whole.configure(kRate, 2, p);
        framewise.configure(kRate, 2, p);
        // The samples are read as interleaved stereo, hence the doubled positions: the burst
        // covers frames 900 to 1299. With the block sizes below it starts inside the second block
        // and ends inside the third.
        auto x = voiceWithSibilance(4800 * 2, 900 * 2, 1300 * 2, 0.3);
        auto y = x;
        float largest[6] = {-1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f};
        uint32_t start = 0;
        for (uint32_t size : {501u, 499u, 500u, 2500u, 800u}) {
            const uint32_t end = start + size;
            whole.process(x.data() + 2 * start, end - start, 2);
            // The maxima start afresh for each block, because the whole-block unit reports only
            // the frames of its latest call.
            for (float& v : largest)
                v = -1000.0f;
            for (uint32_t i = start; i < end; ++i) {
                framewise.process(y.data() + 2 * i, 1, 2);
                const DeEsserMetrics& m = framewise.metrics();
                const float values[6] = {m.detector_db.get(), m.slow_db.get(), m.voice_db.get(),
                                         m.relative_db.get(), m.score_db.get(), m.confidence.get()};
                for (int k = 0; k < 6; ++k)
                    largest[k] = std::max(largest[k], values[k]);
            }
            const DeEsserMetrics& m = whole.metrics();
            const float values[6] = {m.detector_db.get(), m.slow_db.get(), m.voice_db.get(),
                                     m.relative_db.get(), m.score_db.get(), m.confidence.get()};
            for (int k = 0; k < 6; ++k)
                EXPECT_FLOAT_EQ(values[k], largest[k]) << "statistic " << k << ", block from " << start << ", relative " << relative;
            start = end;
        }
        // The audio must match exactly as well, so the block size may not influence the gain.
        EXPECT_EQ(x, y);
    }
}

TEST(DeEsser, ChangingOnlyTheSplitKeepsTheCutRunning)
{
    DeEsser unit;
    unit.configure(kRate, 1, enabled());
    auto x = voiceWithSibilance(9600, 0, 9600, 0.3);
    unit.process(x.data(), 9600, 1);
    ASSERT_NEAR(unit.metrics().gain_reduction_db.get(), 10.0f, 0.1f);

    DeEsserParams p = enabled();
    p.split_hz = 6500.0f;
    unit.configure(kRate, 1, p);
    EXPECT_NEAR(unit.metrics().gain_reduction_db.get(), 10.0f, 0.1f);
    // These 48 frames are 1 ms of tone without a burst, so the cut is only beginning to release. A
    // gain state restarted from zero could not read above 9 dB here.
    auto quiet = test::sine(300.0, kRate, 48, 0.2);
    unit.process(quiet.data(), 48, 1);
    EXPECT_GT(unit.metrics().gain_reduction_db.get(), 9.0f) << "the gain state went on from where it was";

    unit.configure(kRate + 1, 1, p);
    EXPECT_EQ(unit.metrics().gain_reduction_db.get(), 0.0f) << "a rate move resets";
}

TEST(DeEsser, MixZeroAppliesNoCutButRecombinesTheBands)
{
    DeEsserParams p = enabled();
    p.mix = 0.0f;
    DeEsser unit;
    unit.configure(kRate, 1, p);
    auto x = voiceWithSibilance(24000, 9600, 19200, 0.3);
    const auto in = x;
    test::runBlocks(unit, x, 1);
    EXPECT_EQ(unit.metrics().gain_reduction_db.get(), 0.0f);
    // Even with no cut the output is the sum of the two bands, whose phase differs from the
    // input's. It is therefore compared with a separate crossover at the same 5500 Hz split, not
    // with the input itself.
    LrCrossoverPair split;
    const LrCrossoverLanes coefs(LrCrossoverCoefs::design(5500.0f, kRate));
    for (size_t i = 0; i < 24000; ++i) {
        const auto bands = split.split(coefs, in[i], 0.0f);
        const float low = bands[0], high = bands[1];
        ASSERT_NEAR(x[i], low + high, 1e-6f) << i;
    }
}

} // namespace
} // namespace kavo::dsp
