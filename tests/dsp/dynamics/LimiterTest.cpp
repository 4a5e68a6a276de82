/*
 * Checks a look-ahead limiter by feeding it short synthetic blocks and reading back the processed
 * samples, the current gain and the metrics. A sample takes the make-up gain on its way into a
 * delay line, the detector works out a gain while the sample waits, and the gain, the output trim
 * and an optional clip guard act as it leaves. That is why the tests look for a sample's result
 * one look-ahead later than its input index. configure sets the delay, while setParams changes the
 * other settings on a running unit and lets make-up and trim glide. Tests that judge the gain
 * itself switch the clip guard off, since it could otherwise hide a gain that is too high.
 */
#include "dsp/dynamics/Limiter.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace kavo::dsp;
using kavo::dsp::test::ampToDb;
using kavo::dsp::test::dbToAmplitude;

namespace {

// 1 ms is 48 frames at this rate, so the default 2 ms look-ahead is 96 frames, the literal offset
// used in several tests below.
constexpr int kRate = 48000;

// Everything except enable stays at the struct's defaults, and tests rely on them: the 2 ms
// look-ahead gives the 96-frame offsets, and the 24 dB reduction limit gives the floor in
// GainFloorBoundsTheReduction. Changing a default means revisiting those numbers.
LimiterParams enabledParams()
{
    LimiterParams p;
    p.enable = 1;
    return p;
}

// Puts the same value on every channel of frame `at`, with zeros elsewhere. `at` must be below
// `frames`, as the write is not bounds-checked.
std::vector<float> impulse(uint32_t frames, uint32_t channels, float value, uint32_t at = 0)
{
    std::vector<float> v(static_cast<size_t>(frames) * channels, 0.0f);
    for (uint32_t c = 0; c < channels; ++c)
        v[static_cast<size_t>(at) * channels + c] = value;
    return v;
}

}  // namespace

TEST(Limiter, DelayEqualsTheLookAhead)
{
    // The delay is the look-ahead time in whole frames: 2 ms at 44100 Hz is 88.2, so 88, while the
    // reported latency stays at 2 ms. 25 ms is held at 10 ms, hence 480 frames, and a rate of 0
    // counts as 48000, so 1 ms gives 48.
    struct Case { int rate; float lookaheadMs; uint32_t frames; float latencyMs; };
    for (const Case c : {Case{48000, 2.0f, 96, 2.0f}, Case{48000, 0.0f, 0, 0.0f}, Case{44100, 2.0f, 88, 2.0f},
                         Case{48000, 10.0f, 480, 10.0f}, Case{48000, 25.0f, 480, 10.0f}, Case{0, 1.0f, 48, 1.0f}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.lookaheadMs) + " ms");
        LimiterParams p = enabledParams();
        p.lookahead_ms = c.lookaheadMs;
        Limiter limiter;
        // An assertion rather than an expectation, because the delay checks mean nothing if
        // configure did not succeed.
        ASSERT_TRUE(limiter.configure(c.rate, 1, p));
        EXPECT_EQ(limiter.lookaheadFrames(), c.frames);
        EXPECT_FLOAT_EQ(limiter.metrics().latency_ms, c.latencyMs);

        // A quiet impulse comes out unchanged exactly `frames` frames later.
        std::vector<float> block = impulse(1000, 1, 0.25f, 3);
        // 0.25 is about -12 dB, so the gain has to stay at exactly 1 for the equality checks below
        // to hold; even a tiny reduction would fail them.
        limiter.process(block.data(), 1000, 1);
        for (uint32_t i = 0; i < 1000; ++i)
            ASSERT_EQ(block[i], i == 3 + c.frames ? 0.25f : 0.0f) << i;
    }
}

TEST(Limiter, GainIsDownBeforeThePeakLeaves)
{
    // One sample of 1.0: threshold -3 dB, ceiling -1 dBFS, hard knee. The target is
    // min(10^(-3/20), 0.8913 / 1, 1) = 0.708, reached within the 96-frame look-ahead by a
    // 0.5 ms attack. The clip guard is off so that the gain alone is seen.
    struct Case { float thresholdDb; float ceilingDb; float expected; };
    // In the first case the threshold sets the gain, 10^(-3/20) = 0.708. In the second the ceiling
    // is the lower of the two and sets it, 10^(-6/20) = 0.501.
    for (const Case c : {Case{-3.0f, -1.0f, 0.70795f}, Case{0.0f, -6.0f, 0.50119f}}) {
        LimiterParams p = enabledParams();
        p.threshold_db = c.thresholdDb;
        p.ceiling_dbFs = c.ceilingDb;
        p.clip_guard_enable = 0;
        Limiter limiter;
        limiter.configure(kRate, 1, p);
        std::vector<float> block = impulse(480, 1, 1.0f);
        limiter.process(block.data(), 480, 1);
        // The sample that entered at frame 0 leaves at frame 96, and since its input was 1.0, the
        // output is the gain itself.
        EXPECT_NEAR(block[96], c.expected, 0.002f) << c.thresholdDb << " / " << c.ceilingDb;
        EXPECT_NEAR(limiter.metrics().gain_reduction_db, ampToDb(c.expected), 0.03f);
    }
}

TEST(Limiter, CeilingHoldsForRandomAndAdversarialInput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using Generator = std::function<float(uint32_t, std::mt19937&)>;
    // The index passed to next counts interleaved samples, not frames. With two channels, i ==
    // 5000 is therefore the left sample of frame 2500.
    struct Signal { const char* name; Generator next; };
    const Signal signals[] = {
        {"uniform +-4", [](uint32_t, std::mt19937& r) { return std::uniform_real_distribution<float>(-4, 4)(r); }},
        {"sparse spikes", [](uint32_t i, std::mt19937& r) {
             // 97 is odd, so successive spikes alternate between the left and right channel.
             return i % 97 == 0 ? std::uniform_real_distribution<float>(-50, 50)(r) : 0.01f; }},
        {"alternating full scale", [](uint32_t i, std::mt19937&) { return i % 2 ? 1.0f : -1.0f; }},
        {"huge values", [](uint32_t i, std::mt19937&) { return i % 3 ? 3e38f : -3e38f; }},
        {"NaN and inf bursts", [nan, inf](uint32_t i, std::mt19937&) {
             // Six samples are three stereo frames, so non-finite values share frames with each
             // other and with finite ones such as 0.9 and 2.0.
             const float pattern[] = {nan, inf, -inf, 0.9f, nan, 2.0f};
             return pattern[i % 6]; }},
        {"spike after silence", [](uint32_t i, std::mt19937&) { return i == 5000 ? 1000.0f : 0.0f; }},
    };
    struct Variant { const char* name; std::function<void(LimiterParams&)> set; };
    const Variant variants[] = {
        {"defaults", [](LimiterParams&) {}},
        {"no look-ahead, slow attack", [](LimiterParams& p) { p.lookahead_ms = 0; p.attack_ms = 20; }},
        {"true peak, adaptive, hold", [](LimiterParams& p) {
             p.true_peak_enable = 1; p.adaptive_release = 1; p.hold_ms = 5; }},
        {"make-up and trim push", [](LimiterParams& p) {
             // Make-up and trim add up to 30 dB while the settings ask for no gain reduction,
             // which leaves the ceiling to the clip guard.
             p.makeup_db = 24; p.output_trim_db = 6; p.max_gain_reduction_db = 0; p.knee_db = 12; }},
    };
    for (const Signal& signal : signals) {
        for (const Variant& variant : variants) {
            SCOPED_TRACE(std::string(signal.name) + ", " + variant.name);
            LimiterParams p = enabledParams();
            p.ceiling_dbFs = -1.0f;
            variant.set(p);
            Limiter limiter;
            limiter.configure(kRate, 2, p);
            const float ceiling = dbToAmplitude(-1.0f);
            // Seeding anew for each combination gives every variant the same samples, so a failure
            // in one can be compared with the others and repeats on the next run.
            std::mt19937 rng(7);
            // Runs on across blocks, so the patterns are not restarted at each block edge.
            uint32_t n = 0;
            for (int block = 0; block < 40; ++block) {
                std::vector<float> buffer(2 * 480);
                for (float& s : buffer)
                    s = signal.next(n++, rng);
                limiter.process(buffer.data(), 480, 2);
                for (float s : buffer) {
                    ASSERT_FALSE(std::isnan(s));
                    // No tolerance: the ceiling is a hard limit on the final output, with make-up
                    // and trim included.
                    ASSERT_LE(std::fabs(s), ceiling);
                }
            }
            // The gain carries over from frame to frame, so a NaN that got into it could outlast
            // the samples that caused it.
            EXPECT_FALSE(std::isnan(limiter.gain()));
        }
    }
}

TEST(Limiter, WithAShortAttackTheGainAloneMeetsTheCeiling)
{
    // A 0.1 ms attack settles well within a look-ahead of 1 ms or more, so without the clip
    // guard every peak still leaves under the ceiling: the window maximum saw each one early
    // enough, whatever the look-ahead length and however the peaks crowd together.
    for (const float lookaheadMs : {1.0f, 2.0f, 5.0f, 10.0f}) {
        SCOPED_TRACE(lookaheadMs);
        LimiterParams p = enabledParams();
        p.lookahead_ms = lookaheadMs;
        // 0.1 ms is 4.8 frames, against 48 frames for the shortest look-ahead tried here.
        p.attack_ms = 0.1f;
        p.clip_guard_enable = 0;
        p.threshold_db = -1.0f;  // at the ceiling
        Limiter limiter;
        limiter.configure(kRate, 2, p);
        const float ceiling = dbToAmplitude(-1.0f);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> level(-3.0f, 3.0f);
        // A gap of 1 puts a spike on the very next frame and a gap of 700 outlasts even the
        // 480-frame look-ahead, so the window sees both crowded and lone peaks.
        std::uniform_int_distribution<int> gap(1, 700);
        int next = gap(rng);
        float worst = 0.0f;
        for (int block = 0; block < 100; ++block) {
            std::vector<float> buffer(2 * 480);
            for (size_t i = 0; i < buffer.size(); i += 2) {
                // Counts down once per frame and keeps its value across blocks; a new gap is drawn
                // as soon as a spike is due.
                const bool spike = --next == 0;
                if (spike)
                    next = gap(rng);
                buffer[i] = spike ? level(rng) : 0.05f * level(rng);
                // The right channel reaches about 0.9, slightly over the ceiling of 0.891, so it
                // can call for a little reduction of its own between the left channel's spikes.
                buffer[i + 1] = 0.3f * level(rng);
            }
            limiter.process(buffer.data(), 480, 2);
            for (float s : buffer)
                worst = std::max(worst, std::fabs(s));
        }
        // The small margin leaves room for a gain that is still closing in on its target when the
        // peak leaves.
        EXPECT_LE(worst, ceiling * 1.0001f);
        EXPECT_GT(worst, ceiling * 0.9f) << "the spikes were limited, not lost";
    }
}

TEST(Limiter, NonFiniteSamplesBecomeSilenceAndLeaveTheDetectorAlone)
{
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (const float bad : values) {
        Limiter limiter;
        limiter.configure(kRate, 1, enabledParams());
        std::vector<float> block(480, 0.1f);
        block[10] = bad;
        limiter.process(block.data(), 480, 1);
        // The bad sample alone turns into 0. Its neighbour must leave as exactly 0.1 and the gain
        // must stay at exactly 1, which fails if an infinity reaches the detector and pulls the
        // gain down.
        EXPECT_EQ(block[10 + 96], 0.0f) << bad;
        EXPECT_EQ(block[11 + 96], 0.1f) << bad;
        EXPECT_EQ(limiter.gain(), 1.0f) << bad;
        EXPECT_EQ(limiter.metrics().gain_reduction_db, 0.0f);
    }

    // A finite sample that the make-up gain overflows enters as 0 as well.
    LimiterParams loud = enabledParams();
    // 24 dB is a factor of about 15.8, which takes 3e38 past the largest float, about 3.4e38. The
    // check for non-finite values therefore has to see the product, not just the input.
    loud.makeup_db = 24.0f;
    loud.clip_guard_enable = 0;
    Limiter limiter;
    limiter.configure(kRate, 1, loud);
    std::vector<float> block(480, 0.0f);
    block[10] = 3e38f;
    limiter.process(block.data(), 480, 1);
    EXPECT_EQ(block[10 + 96], 0.0f);
    EXPECT_EQ(limiter.gain(), 1.0f);
}

TEST(Limiter, GainFloorBoundsTheReduction)
{
    LimiterParams p = enabledParams();
    p.clip_guard_enable = 0;
    Limiter limiter;
    limiter.configure(kRate, 1, p);
    // Bringing 1000 down to full scale would take 60 dB, but the default limit stops at 24 dB:
    // 10^(-24/20) = 0.0631, so 1000 leaves as 63.1. The 100 ms block gives the gain time to settle
    // there.
    std::vector<float> block(4800, 1000.0f);  // 60 dB over the threshold
    limiter.process(block.data(), 4800, 1);
    EXPECT_NEAR(limiter.gain(), 0.0630957f, 1e-6f);
    EXPECT_NEAR(block.back(), 63.0957f, 1e-3f) << "without the clip guard the floor lets it through";
    EXPECT_NEAR(limiter.metrics().gain_reduction_db, -24.0f, 1e-3f);
}

TEST(Limiter, HoldKeepsTheGainAfterTheLastAttackStep)
{
    // One sample of 1.0 stays in the 97-frame window for frames 0..96, so the gain falls
    // (attack) through frame 96; then it holds for the hold length and releases.
    struct Case { float holdMs; uint32_t frames; };
    for (const Case c : {Case{50.0f, 2400}, Case{0.0f, 0}}) {
        LimiterParams p = enabledParams();
        p.hold_ms = c.holdMs;
        Limiter limiter;
        limiter.configure(kRate, 1, p);
        // 50 ms at 48 frames per millisecond is 2400 frames.
        EXPECT_EQ(limiter.holdFrames(), c.frames);

        std::vector<float> gains;
        // One-frame blocks let gain() be read after every frame, so gains[i] is the gain once
        // frame i has been processed.
        for (int i = 0; i < 5000; ++i) {
            float s = i == 0 ? 1.0f : 0.0f;
            limiter.process(&s, 1, 1);
            gains.push_back(limiter.gain());
        }
        for (size_t i = 1; i <= 96; ++i)
            ASSERT_LT(gains[i], gains[i - 1]) << i;
        // With a 50 ms hold, the gain is constant for frames 97 to 2496 and first rises at 2497.
        // Without a hold it rises at 97, straight after the last attack step.
        const size_t releaseStart = 97 + c.frames;
        for (size_t i = 97; i < releaseStart; ++i)
            ASSERT_EQ(gains[i], gains[96]) << c.holdMs << " ms, frame " << i;
        EXPECT_GT(gains[releaseStart], gains[96]) << c.holdMs;
    }
}

TEST(Limiter, SoftKneeAndTruePeak)
{
    // A constant at the threshold with a 6 dB knee: -(0 + 3)^2 / 12 = -0.75 dB.
    LimiterParams soft = enabledParams();
    soft.threshold_db = -6.0f;
    // With the ceiling at 0 dB, a constant at -6 dB never reaches it, so any reduction comes from
    // the knee.
    soft.ceiling_dbFs = 0.0f;
    soft.knee_db = 6.0f;
    Limiter knee;
    knee.configure(kRate, 1, soft);
    // 9600 frames are 200 ms, far more than the delay, so the last sample shows the settled gain.
    std::vector<float> level(9600, dbToAmplitude(-6.0f));
    knee.process(level.data(), 9600, 1);
    EXPECT_NEAR(ampToDb(level.back() / dbToAmplitude(-6.0f)), -0.75f, 0.01f);

    // 0, 0.8, 0.8, 0: the Hermite midpoint between the two 0.8 samples is 0.9, over a
    // threshold of -1 dB (0.891) that the samples themselves stay under.
    struct Case { int32_t truePeak; bool reduces; };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        LimiterParams p = enabledParams();
        p.threshold_db = -1.0f;
        p.ceiling_dbFs = 0.0f;
        p.true_peak_enable = c.truePeak;
        Limiter limiter;
        limiter.configure(kRate, 1, p);
        // The midpoint also draws on the zeros on either side: (9 * (0.8 + 0.8) - (0 + 0)) / 16 =
        // 0.9.
        std::vector<float> block = {0.0f, 0.8f, 0.8f, 0.0f, 0.0f, 0.0f};
        limiter.process(block.data(), 6, 1);
        // Six frames are shorter than the 96-frame delay, so none of these samples has left yet
        // and the metric is what shows the detector's decision.
        EXPECT_EQ(limiter.metrics().gain_reduction_db < 0.0f, c.reduces) << c.truePeak;
    }
}

TEST(Limiter, SetParamsKeepsTheLookAheadAndGlidesTheTrim)
{
    Limiter limiter;
    limiter.configure(kRate, 1, enabledParams());
    LimiterParams p = enabledParams();
    p.lookahead_ms = 5.0f;
    p.output_trim_db = -6.0f;
    limiter.setParams(p);
    // 5 ms would be 240 frames, but the delay stays as configure set it. The latency and the
    // stored parameter must report the look-ahead in force, not the one requested.
    EXPECT_EQ(limiter.lookaheadFrames(), 96u);
    EXPECT_FLOAT_EQ(limiter.metrics().latency_ms, 2.0f);
    EXPECT_FLOAT_EQ(limiter.params().lookahead_ms, 2.0f);

    std::vector<float> block = impulse(1000, 1, 0.25f, 0);
    block[500] = 0.25f;
    limiter.process(block.data(), 1000, 1);
    const double step = 1.0 - std::exp(-1.0 / (0.01 * kRate));
    const double trim = dbToAmplitude(-6.0f);
    // The trim applied at the frame that outputs frame k has taken k + 97 glide steps.
    for (const int k : {0, 500}) {
        // Frame 0 leaves at frame 96, after 97 glide steps counted from frame 0: 0.25 * (0.501 +
        // 0.499 * 0.817) = 0.227. The impulse at 500 leaves after 597 steps, at about 0.161.
        const double expected = 0.25 * (trim + (1.0 - trim) * std::pow(1.0 - step, k + 97));
        EXPECT_NEAR(block[k + 96], expected, 1e-5) << k;
    }
}

TEST(Limiter, ClampsAttackToTheLookAheadAndThresholdToTheCeiling)
{
    struct Case { float lookaheadMs; float attackMs; float expectedAttack; };
    // The attack may not outlast the look-ahead, so 20 ms becomes 2 and 30 becomes 10. With no
    // look-ahead it stops at the 0.1 ms minimum instead of 0, and 0.5 ms already fits and is kept.
    for (const Case c : {Case{2.0f, 20.0f, 2.0f}, Case{0.0f, 5.0f, 0.1f}, Case{10.0f, 30.0f, 10.0f},
                         Case{10.0f, 0.5f, 0.5f}}) {
        LimiterParams p = enabledParams();
        p.lookahead_ms = c.lookaheadMs;
        p.attack_ms = c.attackMs;
        Limiter limiter;
        limiter.configure(kRate, 2, p);
        EXPECT_FLOAT_EQ(limiter.params().attack_ms, c.expectedAttack) << c.lookaheadMs << " / " << c.attackMs;
    }

    LimiterParams p;
    p.threshold_db = 0.0f;
    p.ceiling_dbFs = -6.0f;
    p.release_ms = 1.0f;
    p.max_gain_reduction_db = 60.0f;
    p.enable = 7;
    p.clip_guard_enable = 3;
    // The threshold comes down to the ceiling, the release is raised to 20 ms and the reduction is
    // cut to 48 dB. Switches keep their values, even ones other than 0 and 1, and a null pointer
    // is accepted.
    Limiter::sanitizeParams(&p);
    EXPECT_FLOAT_EQ(p.threshold_db, -6.0f);
    EXPECT_FLOAT_EQ(p.release_ms, 20.0f);
    EXPECT_FLOAT_EQ(p.max_gain_reduction_db, 48.0f);
    EXPECT_EQ(p.enable, 7);
    EXPECT_EQ(p.clip_guard_enable, 3);
    Limiter::sanitizeParams(nullptr);
}

TEST(Limiter, ChannelCountsAndBypass)
{
    // Configured for two channels; a mono block leaves the right channel's slots at zero,
    // which a later stereo block then reads out.
    Limiter limiter;
    limiter.configure(kRate, 2, enabledParams());
    // 96 mono frames fill the delay line exactly, so the next 96 stereo frames read back nothing
    // but this block: 0.25 on the left and 0 on the right.
    std::vector<float> mono(96, 0.25f);
    limiter.process(mono.data(), 96, 1);
    std::vector<float> stereo(2 * 96, 0.5f);
    limiter.process(stereo.data(), 96, 2);
    for (int i = 0; i < 96; ++i) {
        ASSERT_EQ(stereo[2 * i], 0.25f) << i;
        ASSERT_EQ(stereo[2 * i + 1], 0.0f) << i;
    }

    // Channels beyond the configured ones pass untouched and undelayed.
    std::vector<float> four;
    for (int i = 0; i < 200; ++i)
        for (int c = 0; c < 4; ++c)
            four.push_back(0.1f * (c + 1) + 0.001f * i);
    const std::vector<float> before = four;
    // The first two channels are delayed and limited in place; the equality checks make sure that
    // the stride over four channels leaves the other two alone.
    limiter.process(four.data(), 200, 4);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(four[4 * i + 2], before[4 * i + 2]);
        ASSERT_EQ(four[4 * i + 3], before[4 * i + 3]);
    }

    // Disabled, or enabled without storage: bit-identical and undelayed.
    LimiterParams off = enabledParams();
    off.enable = 0;
    Limiter disabled;
    disabled.configure(kRate, 2, off);
    Limiter unconfigured;
    // Setting enable through setParams is not enough to start limiting: the unit passes audio
    // through until configure has given it a delay line.
    unconfigured.setParams(enabledParams());
    for (Limiter* unit : {&disabled, &unconfigured}) {
        // A peak of 3.0 is well over full scale, so a unit that did limit or delay it would fail
        // the byte comparison.
        std::vector<float> in = kavo::dsp::test::sine(480, 2, 3.0f, 1000.0f, kRate);
        const std::vector<float> copy = in;
        unit->process(in.data(), 480, 2);
        EXPECT_EQ(0, std::memcmp(in.data(), copy.data(), in.size() * sizeof(float)));
    }

    // Rate and channel rules.
    Limiter wide;
    // A rate of -1 falls back to 48000. Channel counts above 8 are held at 8, and a count of 0
    // gives stereo.
    wide.configure(-1, 12, enabledParams());
    EXPECT_FLOAT_EQ(wide.sampleRate(), 48000.0f);
    EXPECT_EQ(wide.channels(), 8);
    wide.configure(44100, 0, enabledParams());
    EXPECT_EQ(wide.channels(), 2);
    EXPECT_NE(makeLimiter(), nullptr);
}

TEST(Limiter, BlocksOfAnySizeMatchFrameByFrameProcessing)
{
    // The unit works in chunks and passes; one frame at a time it cannot: the same unit fed
    // frame by frame is the reference. Blocks span chunk edges, the delay line's wrap and
    // make-up and trim edits that glide. The tolerance is for the targets worked out several
    // at a time with fused multiply-adds on the AVX2 build.
    LimiterParams loud = enabledParams();
    loud.threshold_db = -12.0f;
    LimiterParams peaks = loud;
    peaks.true_peak_enable = 1;
    peaks.adaptive_release = 1;
    peaks.hold_ms = 3.0f;
    LimiterParams knee = loud;
    knee.knee_db = 6.0f;
    knee.lookahead_ms = 5.0f;
    knee.clip_guard_enable = 0;
    LimiterParams instant = loud;
    instant.lookahead_ms = 0.0f;
    instant.knee_db = 3.0f;
    struct Case { const char* what; LimiterParams params; int configured; uint32_t blockChannels; };
    // Configured channels and block channels differ in the last two cases, so the passes also run
    // with a block narrower and a block wider than the set-up.
    const Case cases[] = {
        {"mono", loud, 1, 1},
        {"true peak, adaptive release, hold", peaks, 1, 1},
        {"soft knee, longer look-ahead", knee, 1, 1},
        {"no look-ahead", instant, 1, 1},
        {"stereo", peaks, 2, 2},
        {"mono block into a stereo set-up", knee, 2, 1},
        {"three channels, two configured", loud, 2, 3},
    };
    const uint32_t sizes[] = {480, 1, 63, 64, 65, 1000, 7, 129};
    constexpr uint32_t kFrames = 24000;
    for (const Case& c : cases) {
        const uint32_t ch = c.blockChannels;
        auto x = kavo::dsp::test::sine(kFrames, ch, 1.0f, 230.0f, kRate);
        // i / ch is the frame index, so the channels of a frame share one envelope. It swings
        // between 0.1 and 1.0 around the -12 dB threshold of 0.251, so both attack and release are
        // exercised.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] *= 0.1f + 0.9f * std::fabs(std::sin(static_cast<float>(i / ch) * 0.0011f));
        auto expected = x;
        Limiter chunked, single;
        chunked.configure(kRate, c.configured, c.params);
        single.configure(kRate, c.configured, c.params);
        LimiterParams edited = c.params;
        edited.makeup_db = 4.0f;
        edited.output_trim_db = -2.0f;
        uint32_t done = 0;
        for (int block = 0; done < kFrames; ++block) {
            // Three rounds of the eight sizes and six further blocks put the edit at frame 7100,
            // which leaves time for the glide to run out and the gains to rest before frame 24000.
            // Both units must get the edit at the same frame.
            if (block == 30) {
                chunked.setParams(edited);
                single.setParams(edited);
            }
            const uint32_t n = std::min(sizes[block % 8], kFrames - done);
            chunked.process(x.data() + static_cast<size_t>(done) * ch, n, ch);
            for (uint32_t i = 0; i < n; ++i)
                single.process(expected.data() + static_cast<size_t>(done + i) * ch, 1, ch);
            done += n;
        }
        float worst = 0.0f;
        for (size_t i = 0; i < x.size(); ++i)
            worst = std::max(worst, std::fabs(x[i] - expected[i]));
        EXPECT_LT(worst, 1e-6f) << c.what;
        // Two units that both sat at a gain of 1 would match as well, so the comparison counts
        // only if there was real reduction.
        EXPECT_LT(chunked.gain(), 0.9f) << c.what << ": the limiter must have acted";
    }
}

TEST(Limiter, MakeupAndTrimGlideFrameByFrameAndThenRest)
{
    // Quiet input, so the gain stays at 1: frame i leaves as x[i - N] x makeup[i - N] x trim[i],
    // with both gains one glide step further every frame, through the glide and after it.
    LimiterParams p = enabledParams();
    Limiter limiter;
    limiter.configure(kRate, 1, p);
    const uint32_t delay = limiter.lookaheadFrames();
    constexpr uint32_t kFrames = 48000;
    std::vector<float> in(kFrames);
    // At most 0.01, or about 0.016 after 4 dB of make-up, so the detector never asks for
    // reduction.
    for (uint32_t i = 0; i < kFrames; ++i)
        in[i] = 0.01f * std::sin(0.01f * static_cast<float>(i));
    std::vector<float> out = in;
    p.makeup_db = 4.0f;
    p.output_trim_db = -2.0f;
    limiter.setParams(p);
    for (uint32_t done = 0; done < kFrames; done += 480)
        limiter.process(out.data() + done, 480, 1);

    const float glide = 1.0f - std::exp(-1.0f / (0.01f * kRate));
    std::vector<float> makeup(kFrames);
    float m = 1.0f, t = 1.0f, worst = 0.0f;
    for (uint32_t i = 0; i < kFrames; ++i) {
        // Both gains step before they are used, as in the unit, so frame 0 already carries one
        // glide step.
        m += (dbToAmplitude(4.0f) - m) * glide;
        t += (dbToAmplitude(-2.0f) - t) * glide;
        makeup[i] = m;
        // Make-up belongs to the frame where the sample entered and trim to the frame where it
        // leaves. Frame 96 is in[0] with one step of make-up and 97 steps of trim.
        const float expected = i < delay ? 0.0f : in[i - delay] * makeup[i - delay] * t;
        worst = std::max(worst, std::fabs(out[i] - expected));
    }
    EXPECT_LT(worst, 1e-7f);
}
