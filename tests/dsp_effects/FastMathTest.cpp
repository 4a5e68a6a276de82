/*
 * Sweeps the approximations in approx over their working ranges, keeps the worst deviation from
 * the double-precision standard functions and bounds it.
 */
#include "dsp/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavo::dsp {
namespace {

// The units take levels from 1e-12 (their floor) up to large spectral powers.
TEST(FastMath, LevelsStayWithinAHundredthOfADecibel)
{
    double worstLog = 0.0, worstPow = 0.0;
    // Steps evenly in the exponent, so each decade gets equally many points, about 1368.
    for (double e = -12.0; e <= 7.0; e += 0.000731) {
        const float x = static_cast<float>(std::pow(10.0, e));
        // The reference takes the rounded float x, so rounding the input does not count as error.
        worstLog = std::max(worstLog, std::fabs(approx::linearToDb(x) - 20.0 * std::log10(static_cast<double>(x))));
        worstLog = std::max(worstLog, std::fabs(approx::powerToDb(x) - 10.0 * std::log10(static_cast<double>(x))));
    }
    for (double db = -240.0; db <= 60.0; db += 0.0137) {
        const double exact = std::pow(10.0, db / 20.0);
        const double got = approx::dbToLinear(static_cast<float>(db));
        // The ratio in decibels is a relative error, equally strict at -240 dB and at 60 dB.
        worstPow = std::max(worstPow, std::fabs(20.0 * std::log10(got / exact)));
    }
    EXPECT_LT(worstLog, 0.01);
    EXPECT_LT(worstPow, 0.01);
}

TEST(FastMath, SineOverAFullTurn)
{
    double worst = 0.0;
    // Runs 0.01 past both ends of the turn, to cover phases slightly outside it.
    for (double ph = -0.01; ph <= 2.0 * M_PI + 0.01; ph += 1e-4)
        worst = std::max(worst, std::fabs(approx::sin(static_cast<float>(ph)) - std::sin(ph)));
    EXPECT_LT(worst, 1e-5);
}

} // namespace
} // namespace kavo::dsp
