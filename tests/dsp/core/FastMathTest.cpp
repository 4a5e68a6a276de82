/*
 * Sweeps the fast log2, exp2 and sine over their working ranges and keeps the worst error against
 * the standard library. The vector forms are also compared with the scalar ones for exact
 * equality, so a result does not depend on which lane, or which width, computed it.
 */
#include "dsp/core/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavo::dsp {
namespace {

// The four- and eight-lane forms give the scalar forms' answers, lane by lane, over the
// levels the per-bin laws feed them (1e-12 up to large spectral powers, -240 to +60 dB).
TEST(FastMath, LaneFormsMatchTheScalarForms)
{
    double worstLog = 0.0, worstPow = 0.0;
    for (double e = -12.0; e <= 7.0; e += 0.0031) {
        float x[8];
        // The lanes spread over 0.0028 decades, less than the 0.0031 step, so successive groups do
        // not overlap.
        for (int lane = 0; lane < 8; ++lane)
            x[lane] = static_cast<float>(std::pow(10.0, e + 0.0004 * lane));
        const fast::V4 logs = fast::log2(fast::load(x));
        const fast::V8 logs8 = fast::log2(fast::load8(x));
        for (int lane = 0; lane < 8; ++lane) {
            ASSERT_EQ(logs8[lane], fast::log2(x[lane])) << x[lane];
            if (lane < 4) {
                ASSERT_EQ(logs[lane], fast::log2(x[lane])) << x[lane];
            }
            // 6.0205999 is 20 * log10(2), which turns a log2 into decibels.
            worstLog = std::max(worstLog, std::fabs(6.0205999 * logs8[lane] - 20.0 * std::log10(static_cast<double>(x[lane]))));
        }
    }
    for (double db = -240.0; db <= 60.0; db += 0.0137) {
        // 0.16609640 is log2(10) / 20, so -240 dB becomes an exponent of about -39.86.
        const float y = static_cast<float>(db * 0.16609640);
        // Different offsets per lane expose mixed-up lanes.
        const fast::V4 lin = fast::exp2(fast::V4{y, y + 0.1f, y - 0.2f, y + 0.3f});
        const fast::V8 lin8 = fast::exp2(fast::V8{y + 0.3f, y - 0.2f, y + 0.1f, y, y, y, y, y});
        EXPECT_EQ(lin[0], fast::exp2(y));
        EXPECT_EQ(lin8[3], fast::exp2(y));
        EXPECT_EQ(lin8[0], lin[3]);
        // The error is a ratio in decibels, so quiet levels count as much as loud ones.
        worstPow = std::max(worstPow, std::fabs(20.0 * std::log10(lin[0] / std::pow(10.0, db / 20.0))));
    }
    EXPECT_LT(worstLog, 0.01);
    EXPECT_LT(worstPow, 0.01);
    EXPECT_EQ(fast::exp2(fast::splat(NAN))[0], fast::exp2(-126.0f)) << "NaN gives the bottom of the range";
    EXPECT_EQ(fast::exp2(fast::splat8(NAN))[5], fast::exp2(-126.0f));
    EXPECT_EQ(fast::max(fast::splat8(NAN), fast::splat8(2.0f))[0], 2.0f) << "max gives b for a NaN, like the instruction";
    const fast::V8 ramp{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(fast::sum(ramp), 36.0f);
    EXPECT_EQ(fast::largest(ramp), 8.0f);
}

TEST(FastMath, SineOverAFullTurn)
{
    double worst = 0.0;
    // Starts just below zero and runs just past the full turn, so slight phase overshoot at either
    // end is covered.
    for (double ph = -0.01; ph <= 2.0 * M_PI + 0.01; ph += 1e-4)
        worst = std::max(worst, std::fabs(fast::sin(static_cast<float>(ph)) - std::sin(ph)));
    EXPECT_LT(worst, 1e-5);
}

} // namespace
} // namespace kavo::dsp
