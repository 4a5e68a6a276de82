#include "dsp/core/PolyphaseDesign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

namespace kavo::dsp {
namespace {

// The converter's filter as first built, from the rates themselves and the standard
// library's Bessel function (each tap rounded to float, then scaled): what the design must
// still give within float rounding.
std::vector<float> referenceTaps(int inRate, int outRate, uint32_t& taps)
{
    const int g = std::gcd(inRate, outRate);
    const uint32_t up = static_cast<uint32_t>(outRate / g);
    const double nyquist = 0.5 * std::min(inRate, outRate);
    const double transition = 0.1 * nyquist;
    const double cutoff = 0.95 * nyquist;
    taps = static_cast<uint32_t>(std::ceil((125.0 - 7.95) * inRate / (14.36 * transition)));
    taps = (taps + 7) / 8 * 8;
    const std::size_t total = static_cast<std::size_t>(up) * taps;
    const double beta = 0.1102 * (125.0 - 8.7);
    const double centre = 0.5 * static_cast<double>(total);
    const double band = 2.0 * cutoff / inRate;
    std::vector<float> h(total);
    for (uint32_t p = 0; p < up; ++p) {
        double sum = 0.0;
        for (uint32_t j = 0; j < taps; ++j) {
            const double i = p + static_cast<double>(taps - 1 - j) * up;
            const double t = (i - centre) / up;
            const double x = 3.14159265358979323846 * band * t;
            const double r = (i - centre) / centre;
            const double window =
                std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / std::cyl_bessel_i(0.0, beta);
            const double tap = band * (t == 0.0 ? 1.0 : std::sin(x) / x) * window;
            h[p * taps + j] = static_cast<float>(tap);
            sum += tap;
        }
        for (uint32_t j = 0; j < taps; ++j)
            h[p * taps + j] = static_cast<float>(h[p * taps + j] / sum);
    }
    return h;
}

// Every coefficient within one float step of the reference, for both ways of the 44.1 kHz
// bridge, other common rates, and a ratio met again at twice the rates.
TEST(PolyphaseDesign, TheSameFilterAsTheBesselFunctionsWithinFloatRounding)
{
    struct Case { int in, out; uint32_t phases, step; };
    const Case cases[] = {{44100, 48000, 160, 147}, {48000, 44100, 147, 160}, {16000, 48000, 3, 1},
                          {48000, 96000, 2, 1},     {88200, 96000, 160, 147}, {96000, 32000, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        const auto design = PolyphaseDesign::make(c.in, c.out);
        ASSERT_TRUE(design);
        uint32_t taps = 0;
        const std::vector<float> reference = referenceTaps(c.in, c.out, taps);
        EXPECT_EQ(design->phases(), c.phases);
        EXPECT_EQ(design->step(), c.step);
        ASSERT_EQ(design->taps(), taps);
        std::size_t differing = 0;
        for (std::size_t k = 0; k < reference.size(); ++k) {
            const float expected = reference[k];
            const float got = design->coefficients()[k];
            const float step = std::nextafter(std::abs(expected), INFINITY) - std::abs(expected);
            ASSERT_LE(std::abs(got - expected), step) << "tap " << k << ": " << got << " vs " << expected;
            differing += got != expected;
        }
        // Rounding may tip a few taps to the next float, not the filter as a whole.
        EXPECT_LT(differing, reference.size() / 100);
    }
}

TEST(PolyphaseDesign, OnePerRatioForTheWholeProcessWhateverThreadAsks)
{
    // Converters set up at once on several threads get the one design.
    std::vector<std::shared_ptr<const PolyphaseDesign>> got(4);
    std::vector<std::thread> threads;
    for (auto& slot : got)
        threads.emplace_back([&slot] { slot = PolyphaseDesign::shared(44100, 48000); });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(got[0]);
    for (const auto& design : got)
        EXPECT_EQ(design, got[0]);
    // The ratio is what counts: twice the rates share it.
    EXPECT_EQ(PolyphaseDesign::shared(88200, 96000), got[0]);
    EXPECT_NE(PolyphaseDesign::shared(48000, 44100), got[0]);

    // Beyond the ratios kept for good, each still gets its filter, the same as made anew.
    for (int in : {8000, 12000, 16000, 24000, 32000, 36000, 40000, 56000, 64000, 72000, 80000, 96000, 192000}) {
        const auto shared = PolyphaseDesign::shared(in, 48000);
        const auto made = PolyphaseDesign::make(in, 48000);
        ASSERT_TRUE(shared && made) << in;
        ASSERT_EQ(shared->taps(), made->taps());
        const std::size_t n = std::size_t(made->phases()) * made->taps();
        EXPECT_TRUE(std::equal(made->coefficients(), made->coefficients() + n, shared->coefficients())) << in;
    }

    // Refused as before: too many phases, no rate.
    EXPECT_FALSE(PolyphaseDesign::shared(44056, 48000));
    EXPECT_FALSE(PolyphaseDesign::make(0, 48000));
    EXPECT_FALSE(PolyphaseDesign::shared(48000, -1));
}

}  // namespace
}  // namespace kavo::dsp
