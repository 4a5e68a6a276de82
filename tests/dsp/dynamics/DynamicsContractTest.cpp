/*
 * Holds the dynamics units to one shared contract: a block with no data, no frames or no channels
 * must leave memory alone, whichever unit receives it. kUnits supplies a factory per unit, and the
 * test drives the results through the InterleavedProcessor interface, so another unit needs only a
 * table entry. A second test stands apart from the units and measures the fast dB conversions
 * against double-precision logarithms.
 */
#include "dsp/dynamics/AutoGain.h"
#include "dsp/dynamics/Compressor.h"
#include "dsp/core/DynamicsMath.h"
#include "dsp/dynamics/Limiter.h"
#include "dsp/dynamics/NoiseGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace kavo::dsp;

namespace {

// The factory builds and configures a fresh unit on each call, so no test inherits gain or delay
// state from another.
struct Unit {
    const char* name;
    std::function<std::unique_ptr<InterleavedProcessor>()> make;
};

// Each unit configured for stereo, enabled and with parameters that act on a loud signal.
const Unit kUnits[] = {
    {"NoiseGate", [] {
         auto u = std::make_unique<NoiseGate>();
         u->configure(48000, 2);
         return std::unique_ptr<InterleavedProcessor>(std::move(u));
     }},
    {"AutoGain", [] {
         auto u = std::make_unique<AutoGain>();
         AutoGainParams p;
         p.enable = 1;
         u->configure(48000, 2, p);
         return std::unique_ptr<InterleavedProcessor>(std::move(u));
     }},
    {"Compressor", [] {
         auto u = std::make_unique<Compressor>();
         CompressorParams p;
         p.enable = 1;
         u->configure(48000, 2, p);
         return std::unique_ptr<InterleavedProcessor>(std::move(u));
     }},
    {"Limiter", [] {
         std::unique_ptr<Limiter> u = makeLimiter();
         LimiterParams p;
         p.enable = 1;
         u->configure(48000, 2, p);
         return std::unique_ptr<InterleavedProcessor>(std::move(u));
     }},
};

}  // namespace

TEST(DynamicsContract, EmptyBlocksLeaveMemoryUntouched)
{
    for (const Unit& unit : kUnits) {
        SCOPED_TRACE(unit.name);
        std::unique_ptr<InterleavedProcessor> p = unit.make();
        // Frame and channel counts are valid here, so the null pointer alone has to stop the unit
        // from touching memory.
        p->process(nullptr, 480, 2);
        std::vector<float> canary(960, 0.75f);
        p->process(canary.data(), 0, 2);
        p->process(canary.data(), 480, 0);
        for (float v : canary)
            ASSERT_EQ(v, 0.75f);
    }
}

TEST(DynamicsContract, FastLevelConversionsStayWithinAHundredthOfADecibel)
{
    // Levels from -240 dB to +60 dB, log-spaced, and random values in between.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> exponent(-12.0, 3.0);
    double worstLog = 0.0, worstPow = 0.0;
    for (int i = 0; i < 200000; ++i) {
        // The first 1500 values walk the exponent from -12 to 2.99 in steps of 0.01, or 0.2 dB;
        // the rest come from the seeded generator, so a failure repeats.
        const double x = std::pow(10.0, i < 1500 ? -12.0 + i * 0.01 : exponent(rng));
        const float xf = static_cast<float>(x);
        // The reference uses the rounded float, so rounding x does not count as conversion error.
        const double exactDb = 20.0 * std::log10(static_cast<double>(xf));
        worstLog = std::max(worstLog, std::fabs(fast::linToDb(xf, 1e-12f) - exactDb));
        const double db = 20.0 * std::log10(x);
        const double exact = std::pow(10.0, db / 20.0);
        worstPow = std::max(worstPow, std::fabs(20.0 * std::log10(fast::dbToLin(static_cast<float>(db)) / exact)));
    }
    EXPECT_LT(worstLog, 0.01);
    EXPECT_LT(worstPow, 0.01);
    EXPECT_LT(worstLog, 1e-3) << "far inside the bound";
    EXPECT_LT(worstPow, 1e-3) << "far inside the bound";

    // Out-of-range input stays finite, so a follower fed with it cannot turn into NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(std::isfinite(fast::linToDb(nan, 1e-9f)));
    // Negative and zero input land on the floor: 20 * log10(1e-9) = -180 dB.
    EXPECT_NEAR(fast::linToDb(-1.0f, 1e-9f), -180.0f, 1e-3f);
    EXPECT_NEAR(fast::linToDb(0.0f, 1e-9f), -180.0f, 1e-3f);
    EXPECT_TRUE(std::isfinite(fast::linToDb(inf, 1e-9f)));
    EXPECT_TRUE(std::isfinite(fast::dbToLin(1e9f)));
    EXPECT_GE(fast::dbToLin(-1e9f), 0.0f);
    // NaN must come out as near silence. Comparisons with NaN are false, so a NaN result fails
    // here too.
    EXPECT_GE(fast::dbToLin(nan), 0.0f);
    EXPECT_LT(fast::dbToLin(nan), 1e-30f);
}
