// The stream effect locked for engine periods from 1 to 100 ms, at 44.1 and 48 kHz, mono and
// stereo: the noise suppressor is set up for the locked block length, so every block of noise
// comes out suppressed (none passes unprocessed), and a voice comes out without gaps of
// silence (the latency neither grows nor jumps on the way), alone and with every stage on.

#include "ChainHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace kavo::apo {
namespace {

struct Period {
    const char* name;
    UINT32 rate;
    UINT32 frames;
    UINT32 channels;
};

void PrintTo(const Period& p, std::ostream* os) { *os << p.name << " at " << p.rate << " Hz, " << p.channels << " ch"; }

std::string periodName(const testing::TestParamInfo<Period>& info) {
    return std::string(info.param.name) + "_" + std::to_string(info.param.rate) + "Hz_" +
           std::to_string(info.param.channels) + "ch";
}

nlohmann::json rnnoiseOnly() {
    auto p = test::chainParams(true, false);
    p["Rnnoise"]["enable"] = 1;
    return p;
}

// White noise at about -30 dBFS RMS in every channel.
std::vector<float> noise(UINT32 frames, UINT32 channels) {
    std::vector<float> out(std::size_t(frames) * channels);
    uint32_t seed = 99;
    for (float& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>((double(seed >> 8) / 16777216.0 - 0.5) * 0.11);
    }
    return out;
}

// The longest run of frames whose every channel is exactly zero, from `from` on.
std::size_t longestSilence(const std::vector<float>& s, UINT32 channels, std::size_t from) {
    std::size_t longest = 0, run = 0;
    for (std::size_t f = from; f < s.size() / channels; ++f) {
        bool zero = true;
        for (UINT32 c = 0; c < channels; ++c) zero = zero && s[f * channels + c] == 0.0f;
        run = zero ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class EnginePeriod : public testing::TestWithParam<Period> {};

TEST_P(EnginePeriod, EveryBlockIsSuppressedAndTheVoiceComesOutWithoutGaps) {
    const Period p = GetParam();
    const UINT32 seconds = 3;
    const UINT32 blocks = seconds * p.rate / p.frames;
    const UINT32 total = blocks * p.frames;
    {
        test::ChainHarness h;
        h.writeParams(rnnoiseOnly());
        ASSERT_TRUE(h.start(p.rate, p.channels, nullptr, p.frames));
        const auto in = noise(total, p.channels);
        const auto out = h.run(in);
        // After a second for the suppressor to learn the noise, every block is far quieter.
        const std::size_t block = std::size_t(p.frames) * p.channels;
        double worstDb = -200.0;
        for (std::size_t at = std::size_t(p.rate / p.frames + 1) * block; at + block <= out.size(); at += block) {
            const double ratio = test::rms(&out[at], block) / test::rms(&in[at], block);
            worstDb = std::max(worstDb, 20.0 * std::log10(std::max(ratio, 1e-9)));
        }
        EXPECT_LT(worstDb, -10.0) << "the quietest suppression of a block of noise";
    }
    {
        test::ChainHarness h;
        h.writeParams(rnnoiseOnly());
        ASSERT_TRUE(h.start(p.rate, p.channels, nullptr, p.frames));
        const auto out = h.run(test::voiceLike(p.rate, total, p.channels));
        // Past the first 50 ms (the suppressor's start-up and delay) the output never falls
        // silent for even a millisecond: no block of zeros, no latency step.
        EXPECT_LT(longestSilence(out, p.channels, p.rate / 20), p.rate / 1000);
    }
    {
        // Every stage on: each unit takes blocks of this length, and the voice still comes out
        // whole (the reverb compressor's 32 ms delay is the longest).
        test::ChainHarness h;
        h.writeParams(test::chainParams(true, true));
        ASSERT_TRUE(h.start(p.rate, p.channels, nullptr, p.frames));
        const auto out = h.run(test::voiceLike(p.rate, total, p.channels));
        EXPECT_LT(longestSilence(out, p.channels, p.rate / 10), p.rate / 1000) << "every stage on";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Periods, EnginePeriod,
    testing::Values(Period{"1ms", 48000, 48, 1}, Period{"10ms", 48000, 480, 1}, Period{"16ms", 48000, 768, 1},
                    Period{"20ms", 48000, 960, 1}, Period{"1024frames", 48000, 1024, 1},
                    Period{"100ms", 48000, 4800, 1}, Period{"1ms", 48000, 48, 2}, Period{"1024frames", 48000, 1024, 2},
                    Period{"100ms", 48000, 4800, 2}, Period{"1ms", 44100, 44, 1}, Period{"10ms", 44100, 441, 1},
                    Period{"16ms", 44100, 706, 1}, Period{"20ms", 44100, 882, 1},
                    Period{"1024frames", 44100, 1024, 1}, Period{"100ms", 44100, 4410, 1},
                    Period{"1ms", 44100, 44, 2}, Period{"1024frames", 44100, 1024, 2},
                    Period{"100ms", 44100, 4410, 2}),
    periodName);

}  // namespace
}  // namespace kavo::apo
