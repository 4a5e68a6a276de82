#include "apo/host/CaptureSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kavo {
namespace {

// Largest |third difference| over [from, to): how rough the signal is there.
double roughness(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double worst = 0;
    for (std::size_t i = from + 3; i < to; ++i)
        worst = std::max(worst, std::abs(double(x[i]) - 3.0 * x[i - 1] + 3.0 * x[i - 2] - x[i - 3]));
    return worst;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
    return std::sqrt(e / double(to - from));
}

// The voice plays from a buffer in a loop: it repeats exactly, and its loop point lies in a
// pause, no rougher than the rest of the voice, so looping makes no click.
TEST(SimulatedVoice, LoopsWithoutASeam) {
    for (std::uint32_t rate : {44100u, 48000u}) {
        SCOPED_TRACE(rate);
        auto source = host::makeSimulatedVoiceSource();
        std::uint32_t r = rate, channels = 2;
        ASSERT_TRUE(source->open(r, channels, 1, nullptr));  // a 1-frame period: reads do not wait
        const auto loop = static_cast<std::size_t>(host::kSimulatedVoiceLoopSeconds * rate);
        const std::size_t frames = loop + rate;
        std::vector<float> stereo(frames * 2);
        ASSERT_TRUE(source->read(stereo.data(), static_cast<std::uint32_t>(frames)));
        std::vector<float> x(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]);
            x[i] = stereo[2 * i];
        }
        for (std::size_t i = 0; i < rate; ++i) ASSERT_EQ(x[loop + i], x[i]) << i;

        const std::size_t near = rate / 50;  // 20 ms either side
        EXPECT_GT(rms(x, 0, loop), 0.01);  // a voice, not just the noise floor
        EXPECT_LT(rms(x, loop - near, loop + near), 0.003);  // the noise floor alone
        EXPECT_LE(roughness(x, loop - near, loop + near), roughness(x, near, loop - near));
    }
}

}  // namespace
}  // namespace kavo
