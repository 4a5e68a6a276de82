#include "dsp/core/RealFft.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

namespace kavo::dsp {
namespace {

using test::kPi;

std::vector<std::complex<double>> directDft(const std::vector<float>& x)
{
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (size_t b = 0; b <= n / 2; ++b) {
        std::complex<double> sum;
        for (size_t k = 0; k < n; ++k)
            sum += static_cast<double>(x[k]) * std::polar(1.0, -2.0 * kPi * static_cast<double>(b * k % n) / n);
        out[b] = sum;
    }
    return out;
}

TEST(RealFft, ForwardMatchesADirectDft)
{
    const auto x = test::noise(1024, 1.0, 11);
    RealFft fft(1024);
    std::vector<std::complex<float>> bins(513);
    fft.forward(x.data(), bins.data());
    const auto expected = directDft(x);
    double worst = 0.0;
    for (size_t b = 0; b < bins.size(); ++b)
        worst = std::max(worst, std::abs(std::complex<double>(bins[b]) - expected[b]));
    EXPECT_LT(worst, 1e-3); // magnitudes here are around 18
}

// The inverse takes the upper half as the conjugate mirror of the lower half and returns the
// real signal scaled by 1/n: what a per-bin real gain needs.
TEST(RealFft, InverseOfScaledBinsMatchesADirectInverse)
{
    const auto x = test::noise(1024, 1.0, 12);
    RealFft fft(1024);
    std::vector<std::complex<float>> bins(513);
    fft.forward(x.data(), bins.data());
    for (size_t b = 0; b < bins.size(); ++b)
        bins[b] *= static_cast<float>(0.2 + 0.8 * std::fabs(std::sin(0.01 * static_cast<double>(b))));

    std::vector<std::complex<double>> full(1024);
    for (size_t b = 0; b < 513; ++b)
        full[b] = bins[b];
    for (size_t b = 1; b < 512; ++b)
        full[1024 - b] = std::conj(full[b]);

    std::vector<float> y(1024);
    fft.inverse(bins.data(), y.data());
    double worst = 0.0;
    for (size_t k = 0; k < 1024; ++k) {
        std::complex<double> sum;
        for (size_t b = 0; b < 1024; ++b)
            sum += full[b] * std::polar(1.0, 2.0 * kPi * static_cast<double>(b * k % 1024) / 1024.0);
        worst = std::max(worst, std::fabs(sum.real() / 1024.0 - y[k]));
    }
    EXPECT_LT(worst, 1e-5);

    // Unscaled bins come back as the input.
    fft.forward(x.data(), bins.data());
    fft.inverse(bins.data(), y.data());
    for (size_t k = 0; k < 1024; ++k)
        ASSERT_NEAR(y[k], x[k], 1e-5) << k;
}

} // namespace
} // namespace kavo::dsp
