#include "dsp/core/RealFft.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <complex>
#include <stdexcept>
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

// The real part of the inverse of a full spectrum whose upper half mirrors the lower one, 1/n.
std::vector<double> directInverse(const std::vector<std::complex<float>>& bins, size_t n)
{
    std::vector<std::complex<double>> full(n);
    for (size_t b = 0; b <= n / 2; ++b)
        full[b] = bins[b];
    for (size_t b = 1; b < n / 2; ++b)
        full[n - b] = std::conj(full[b]);
    std::vector<double> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> sum;
        for (size_t b = 0; b < n; ++b)
            sum += full[b] * std::polar(1.0, 2.0 * kPi * static_cast<double>(b * k % n) / static_cast<double>(n));
        out[k] = sum.real() / static_cast<double>(n);
    }
    return out;
}

// Every length the radix-4 stages end on differently (a last radix-2 stage or none), the
// smallest one and the reverb compressor's 1024. Errors are relative to the magnitudes,
// which grow with sqrt(n).
class RealFftSizes : public ::testing::TestWithParam<int> {};

TEST_P(RealFftSizes, ForwardMatchesADirectDft)
{
    const int n = GetParam();
    const auto x = test::noise(static_cast<size_t>(n), 1.0, 11);
    RealFft fft(n);
    std::vector<std::complex<float>> bins(static_cast<size_t>(n / 2 + 1));
    fft.forward(x.data(), bins.data());
    const auto expected = directDft(x);
    double worst = 0.0;
    for (size_t b = 0; b < bins.size(); ++b)
        worst = std::max(worst, std::abs(std::complex<double>(bins[b]) - expected[b]));
    EXPECT_LT(worst, 1e-6 * n); // 1e-3 at 1024, where magnitudes are around 18
}

// The inverse takes the upper half as the conjugate mirror of the lower half and returns the
// real signal scaled by 1/n: what a per-bin real gain needs.
TEST_P(RealFftSizes, InverseOfScaledBinsMatchesADirectInverse)
{
    const int n = GetParam();
    const auto x = test::noise(static_cast<size_t>(n), 1.0, 12);
    RealFft fft(n);
    std::vector<std::complex<float>> bins(static_cast<size_t>(n / 2 + 1));
    fft.forward(x.data(), bins.data());
    for (size_t b = 0; b < bins.size(); ++b)
        bins[b] *= static_cast<float>(0.2 + 0.8 * std::fabs(std::sin(0.01 * static_cast<double>(b))));

    const auto expected = directInverse(bins, static_cast<size_t>(n));
    std::vector<float> y(static_cast<size_t>(n));
    fft.inverse(bins.data(), y.data());
    for (int k = 0; k < n; ++k)
        ASSERT_NEAR(y[k], expected[k], 1e-5) << k;

    // Unscaled bins come back as the input.
    fft.forward(x.data(), bins.data());
    fft.inverse(bins.data(), y.data());
    for (int k = 0; k < n; ++k)
        ASSERT_NEAR(y[k], x[k], 1e-5) << k;
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFftSizes, ::testing::Values(32, 64, 128, 256, 1024, 2048));

// A real signal's spectrum has real bins 0 and n/2; imaginary parts there (a gain law
// writing them) add nothing to the real output.
TEST(RealFft, InverseIgnoresTheImaginaryPartsOfTheEdgeBins)
{
    const auto x = test::noise(1024, 1.0, 13);
    RealFft fft(1024);
    std::vector<std::complex<float>> bins(513);
    fft.forward(x.data(), bins.data());
    EXPECT_EQ(bins[0].imag(), 0.0f);
    EXPECT_EQ(bins[512].imag(), 0.0f);
    bins[0].imag(5.0f);
    bins[512].imag(-3.0f);
    std::vector<float> y(1024);
    fft.inverse(bins.data(), y.data());
    for (size_t k = 0; k < 1024; ++k)
        ASSERT_NEAR(y[k], x[k], 1e-5) << k;
}

TEST(RealFft, RefusesLengthsItCannotTransform)
{
    for (int n : {0, 16, 48, 1000, -1024})
        EXPECT_THROW(RealFft{n}, std::invalid_argument) << n;
}

} // namespace
} // namespace kavo::dsp
