#include "dsp/effects/ReverbCompressor.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kavo::dsp {
namespace {

constexpr int kRate = 48000;
constexpr size_t kLatency = ReverbCompressor::kLatencySamples;

ReverbCompressorParams enabled(float mix)
{
    ReverbCompressorParams p;
    p.enable = 1;
    p.mix = mix;
    return p;
}

// Reductions too small to matter, so the processed path is the resynthesised input.
ReverbCompressorParams transparent(float mix)
{
    ReverbCompressorParams p = enabled(mix);
    p.max_reduction_db = 0.001f;
    p.high_damping_db = 0.0f;
    return p;
}

TEST(ReverbCompressor, SanitizeRaisesTheHighDetectorCorner)
{
    ReverbCompressorParams p;
    p.detector_low_hz = 1000.0f;
    p.detector_high_hz = 1200.0f;
    p.vad_probability = -5.0f;
    p.mix = NAN;
    ReverbCompressor::sanitizeParams(&p);
    EXPECT_FLOAT_EQ(p.detector_high_hz, 1300.0f);
    EXPECT_FLOAT_EQ(p.vad_probability, -1.0f);
    EXPECT_FLOAT_EQ(p.mix, 0.0f);
    ReverbCompressor::sanitizeParams(nullptr);
}

TEST(ReverbCompressor, PublishesItsLatencyInMilliseconds)
{
    const std::pair<int, float> table[] = {{48000, 32.0f}, {44100, 1536000.0f / 44100.0f}, {0, 32.0f}, {16000, 96.0f}};
    for (auto [rate, ms] : table) {
        ReverbCompressor unit;
        unit.configure(rate, 2, enabled(1.0f));
        EXPECT_FLOAT_EQ(unit.metrics().latency_ms.get(), ms) << rate;
    }
    ReverbCompressor unit;
    unit.configure(44100, 1, enabled(1.0f));
    EXPECT_NEAR(unit.metrics().latency_ms.get(), 34.83f, 0.005f);
}

// Both paths lag by 1536 samples, so any mix gives one impulse there and nothing 768
// samples earlier (which a shorter dry delay would give: a comb filter).
TEST(ReverbCompressor, DryAndProcessedPathsAreAligned)
{
    for (float mix : {0.0f, 0.5f, 0.85f, 1.0f}) {
        ReverbCompressor unit;
        unit.configure(kRate, 1, transparent(mix));
        std::vector<float> x(4800, 0.0f);
        x[100] = 1.0f;
        test::runBlocks(unit, x, 1);
        size_t peakAt = 0;
        for (size_t i = 0; i < x.size(); ++i)
            if (std::fabs(x[i]) > std::fabs(x[peakAt]))
                peakAt = i;
        EXPECT_EQ(peakAt, 100 + kLatency) << "mix " << mix;
        EXPECT_NEAR(x[100 + kLatency], 1.0f, 2e-3f) << "mix " << mix;
        double elsewhere = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
            if (i != 100 + kLatency)
                elsewhere = std::max(elsewhere, static_cast<double>(std::fabs(x[i])));
        EXPECT_LT(elsewhere, 2e-3) << "mix " << mix;
    }
}

TEST(ReverbCompressor, ResynthesisReproducesTheInputWhenNothingIsReduced)
{
    ReverbCompressor unit;
    unit.configure(kRate, 2, transparent(1.0f));
    auto x = test::interleave({test::noise(9600, 0.5, 3), test::sine(440.0, kRate, 9600, 0.3)});
    const auto in = x;
    test::runBlocks(unit, x, 2, 441);
    double worst = 0.0;
    for (size_t i = kLatency + 1024; i < 9600; ++i)
        for (size_t c = 0; c < 2; ++c)
            worst = std::max(worst, std::fabs(static_cast<double>(x[i * 2 + c]) - in[(i - kLatency) * 2 + c]));
    EXPECT_LT(worst, 2e-3);
}

TEST(ReverbCompressor, SilenceKeepsEveryGainAtUnity)
{
    ReverbCompressor unit;
    unit.configure(kRate, 2, enabled(0.85f));
    std::vector<float> x(2 * kRate, 0.0f);
    test::runBlocks(unit, x, 2);
    for (int b = 0; b < ReverbCompressor::kBins; ++b)
        ASSERT_EQ(unit.binGain(0, b), 1.0f) << b;
    for (float v : x)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(unit.metrics().gain_reduction_db.get(), 0.0f);
    EXPECT_EQ(unit.metrics().target_reduction_db.get(), 0.0f);
}

TEST(ReverbCompressor, NoReductionOrDisabledPassesUnchanged)
{
    ReverbCompressorParams zero = enabled(1.0f);
    zero.max_reduction_db = 0.0f;
    ReverbCompressor unit;
    unit.configure(kRate, 2, zero);
    auto x = test::noise(9600, 0.5);
    const auto in = x;
    test::runBlocks(unit, x, 2);
    EXPECT_EQ(0, std::memcmp(x.data(), in.data(), x.size() * sizeof(float)));

    ReverbCompressor never; // never configured: no buffers, nothing runs even when switched on
    never.setParams(enabled(1.0f));
    never.process(x.data(), 4800, 2);
    EXPECT_EQ(0, std::memcmp(x.data(), in.data(), x.size() * sizeof(float)));
}

TEST(ReverbCompressor, LinkedChannelsShareOneSetOfEstimates)
{
    for (int link : {1, 0}) {
        ReverbCompressorParams p = enabled(1.0f);
        p.link_channels = link;
        ReverbCompressor unit;
        unit.configure(kRate, 2, p);
        auto x = test::interleave({test::noise(48000, 0.3, 8), test::noise(48000, 0.3, 9)});
        test::runBlocks(unit, x, 2);
        bool secondSetMoved = false;
        for (int b = 0; b < ReverbCompressor::kBins; ++b)
            secondSetMoved |= unit.binGain(1, b) != 1.0f;
        EXPECT_EQ(secondSetMoved, link == 0) << "link " << link;
    }
}

} // namespace
} // namespace kavo::dsp
