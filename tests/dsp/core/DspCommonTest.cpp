/*
 * Checks the small helpers the DSP units share against values worked out by hand: smoothing
 * coefficients, level and time conversions, parameter clamping, chain order, logging, denormal
 * flushing and the non-finite scan. Two tests touch state that outlives a call: the log test
 * removes its hook again, and the denormal test relies on scope exit to restore the floating-point
 * mode.
 */
#include "dsp/core/ChainOrder.h"
#include "dsp/core/DenormalGuard.h"
#include "dsp/core/DspLog.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/NonFinite.h"
#include "dsp/core/ParamSanitize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using namespace kavo::dsp;

TEST(DspMath, FollowerReachesSixtyThreePercentAfterOneTimeConstant)
{
    const float fs = 48000.0f;
    const float a = timeConstantCoef(10.0f, fs, 0.1f);
    float y = 0.0f;
    // 480 samples are 10 ms at 48 kHz, one time constant. The coefficient is close to exp(-1/480),
    // so the distance left to the target is exp(-1) and y ends near 0.632.
    for (int i = 0; i < 480; ++i)
        y = onePoleStep(y, 1.0f, a);
    EXPECT_NEAR(y, 1.0f - std::exp(-1.0f), 1e-3f);
    // The floor applies below its minimum.
    EXPECT_FLOAT_EQ(timeConstantCoef(0.0f, fs, 0.1f), timeConstantCoef(0.1f, fs, 0.1f));
    // The block form over N frames equals N per-sample steps; a 0-frame block counts as 1.
    EXPECT_NEAR(blockRateCoef(480, 10.0f, fs, 0.1f), std::pow(a, 480.0f), 1e-5f);
    EXPECT_FLOAT_EQ(blockRateCoef(0, 10.0f, fs, 0.1f), a);
}

TEST(DspMath, AttackAndReleaseChooseByDirection)
{
    // The coefficient is the share of the old value kept: 0.5 * 0 + 0.5 * 1 = 0.5 rising, 0.9 * 1
    // + 0.1 * 0 = 0.9 falling. Swapped coefficients would give 0.1 and 0.5.
    EXPECT_FLOAT_EQ(attackReleaseStep(0.0f, 1.0f, 0.5f, 0.9f), 0.5f);   // rising: attack
    EXPECT_FLOAT_EQ(attackReleaseStep(1.0f, 0.0f, 0.5f, 0.9f), 0.9f);   // falling: release
}

TEST(DspMath, LevelsAndDurations)
{
    struct Case { float lin; float db; };
    for (const Case c : {Case{1.0f, 0.0f}, Case{0.5f, -6.0206f}, Case{10.0f, 20.0f}}) {
        EXPECT_NEAR(linToDb(c.lin), c.db, 1e-3f) << c.lin;
        EXPECT_NEAR(dbToLin(c.db), c.lin, 1e-4f) << c.db;
    }
    EXPECT_FLOAT_EQ(linToDb(0.0f), -240.0f);          // the 1e-12 floor
    EXPECT_FLOAT_EQ(linToDb(0.0f, 1e-6f), -120.0f);   // a unit's own floor
    // Power takes 10 * log10, so 0.25 lands on the same level as an amplitude of 0.5.
    EXPECT_NEAR(powerToDb(0.25f), -6.0206f, 1e-3f);
    EXPECT_EQ(msToSamples(10.0f, 48000.0f), 480u);
    EXPECT_EQ(msToSamples(0.01f, 48000.0f), 0u);       // 0.48 + 0.5 truncates to 0
    EXPECT_EQ(msToSamples(0.011f, 48000.0f), 1u);      // 0.528 + 0.5 truncates to 1
    // The last argument is a minimum count, so a zero duration still yields 4 samples.
    EXPECT_EQ(msToSamples(0.0f, 48000.0f, 4), 4u);
    EXPECT_NEAR(onePolePole(1000.0f, 48000.0f), std::exp(-6.2831855f * 1000.0f / 48000.0f), 1e-7f);
    // This is the share moved per sample, about 0.00208 for 10 ms at 48 kHz, not the share kept.
    EXPECT_NEAR(glideStep(48000.0f), 1.0f - std::exp(-1.0f / 480.0f), 1e-7f);
}

TEST(ParamSanitize, ClampsIntoRange)
{
    struct Case { float in; float out; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Infinities go to the nearer end. NaN compares false with both bounds, so a plain pair of
    // comparisons could let it through; it must come out as the lower bound.
    for (const Case c : {Case{-5.0f, 0.0f}, Case{0.5f, 0.5f}, Case{7.0f, 1.0f}, Case{inf, 1.0f},
                         Case{-inf, 0.0f}, Case{nan, 0.0f}}) {
        float v = c.in;
        clampField(v, 0.0f, 1.0f);
        EXPECT_FLOAT_EQ(v, c.out) << c.in;
    }
    int32_t sw = 2;
    EXPECT_TRUE(switchOn(sw));
    normaliseSwitch(sw);
    EXPECT_EQ(sw, 1);
}

TEST(ChainOrder, PositionsAndSectionKeys)
{
    const std::vector<std::string> keys{"de_popper", "Rnnoise", "EqChain", "de_esser", "noise_gate",
                                        "auto_gain", "compressor", "reverb_compressor", "ir_reverb", "limiter"};
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(keys.size(), kChainOrder.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(chainPosition(kChainOrder[i].stage), i);
        EXPECT_EQ(std::string(kChainOrder[i].sectionKey), keys[i]);
        EXPECT_EQ(stageForSectionKey(keys[i]), kChainOrder[i].stage);
    }
    EXPECT_FALSE(stageForSectionKey("rnnoise").has_value());  // keys are case-sensitive
    EXPECT_EQ(sectionKey(ChainStage::Limiter), "limiter");
}

namespace {
// The hook is a plain function without captures, so its lines are collected at namespace scope and
// the test clears them first.
std::vector<std::string> g_lines;
void recordingHook(int level, const char* tag, const char* fmt, va_list args)
{
    // Longer messages are cut to 255 characters plus the terminator.
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, args);
    g_lines.push_back(std::to_string(level) + "|" + tag + "|" + text);
}
}  // namespace

TEST(DspLog, ReachesTheInstalledHookOnly)
{
    g_lines.clear();
    dspLog(0, "Unit", "before %d", 1);  // no hook yet: dropped
    setLogHook(&recordingHook);
    dspLog(2, "RNBridge", "Init OK: fsIn=%d ch=%d", 48000, 2);
    setLogHook(nullptr);
    dspLog(0, "Unit", "after");
    // Exactly one line shows both that nothing is queued before the hook is set and that a null
    // hook stops delivery.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "2|RNBridge|Init OK: fsIn=48000 ch=2");
}

TEST(DenormalGuard, FlushesInsideAndRestoresAfter)
{
    // Volatile keeps the halving at run time, where the processor's mode applies, instead of being
    // folded by the compiler. Half of the smallest normal float is subnormal: zero when flushed,
    // positive otherwise.
    volatile float tiny = std::numeric_limits<float>::min();
    {
        DenormalGuard guard;
        volatile float half = tiny * 0.5f;
        EXPECT_EQ(half, 0.0f);
    }
    volatile float half = tiny * 0.5f;
    EXPECT_GT(half, 0.0f);
}

// Every kind of value at every position of blocks short and long enough to end in the scalar
// tail or in the four-sample steps: one non-finite sample anywhere is found, and no finite
// one (the largest, subnormals, signed zeros) is taken for one.
TEST(NonFinite, AllFiniteFindsOneBadSampleAnywhere)
{
    using L = std::numeric_limits<float>;
    const float finite[] = {0.0f, -0.0f, 1.0f, -0.5f, L::max(), -L::max(), L::denorm_min(), -L::min()};
    const float bad[] = {L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(), L::signaling_NaN()};
    for (size_t length = 1; length <= 13; ++length) {
        for (size_t at = 0; at < length; ++at) {
            // A fresh block for each position, because the loop over bad values leaves the last
            // one behind and would fail the next position's finite checks.
            std::vector<float> block(length, 0.25f);
            for (float v : finite) {
                block[at] = v;
                EXPECT_TRUE(kavo::dsp::allFinite(block.data(), length)) << v << " at " << at << " of " << length;
            }
            for (float v : bad) {
                block[at] = v;
                EXPECT_FALSE(kavo::dsp::allFinite(block.data(), length)) << v << " at " << at << " of " << length;
            }
        }
    }
    // An empty block counts as finite, even with a null pointer.
    EXPECT_TRUE(kavo::dsp::allFinite(nullptr, 0));
}
