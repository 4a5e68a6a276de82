/*
 * Drives the reverb with impulses, noise and silence and checks both its derived values (decay
 * time, delays, feedback gains) and its output. Most tests configure a unit, run a signal through
 * it in place and compare the result with the input, with a second unit or with a calculated
 * figure. A unit must be configured before it accepts parameters; configuring it again clears its
 * tail, while setParams keeps it.
 */
#include "dsp/IrReverb.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kavo::dsp {
namespace {

constexpr int kRate = 48000;

IrReverbParams enabled(float mix = 1.0f)
{
    IrReverbParams p;
    p.enable = 1;
    p.mix = mix;
    return p;
}

std::vector<float> impulse(size_t frames, uint32_t channels = 1)
{
    std::vector<float> x(frames * channels, 0.0f);
    // Samples are interleaved, so the first `channels` entries are frame 0 of each channel.
    for (uint32_t c = 0; c < channels; ++c)
        x[c] = 1.0f;
    return x;
}

TEST(IrReverb, SanitizeKeepsTheCutsApartAndMendsNaN)
{
    IrReverbParams p;
    p.enable = 2;
    // The low cut is below the high cut here but too close: 900 and 1000 Hz come out as 800 and
    // 1200.
    p.high_cut_hz = 1000.0f;
    p.low_cut_hz = 900.0f;
    p.decay = NAN;
    p.mix = 3.0f;
    IrReverb::sanitizeParams(&p);
    EXPECT_EQ(p.enable, 1);
    EXPECT_FLOAT_EQ(p.high_cut_hz, 1200.0f);
    EXPECT_FLOAT_EQ(p.low_cut_hz, 800.0f);
    EXPECT_FLOAT_EQ(p.decay, 0.05f);
    EXPECT_FLOAT_EQ(p.mix, 1.0f);
    IrReverb::sanitizeParams(nullptr);
}

TEST(IrReverb, DecayTimeAndFeedbackGainsFollowTailAndDecay)
{
    struct Case {
        float tailMs, decay, t60Ms;
    };
    for (const Case c : {Case{80.0f, 0.38f, 88.8f}, Case{1200.0f, 0.98f, 2772.0f}, Case{10.0f, 0.05f, 60.0f}}) {
        IrReverbParams p = enabled();
        p.tail_ms = c.tailMs;
        p.decay = c.decay;
        IrReverb unit;
        unit.configure(kRate, 2, p);
        EXPECT_NEAR(unit.decayTimeMs(), c.t60Ms, 1e-3) << c.tailMs << "/" << c.decay;
    }
    IrReverb unit;
    unit.configure(kRate, 2, enabled());
    EXPECT_EQ(unit.baseDelay(0), 1128u);
    EXPECT_EQ(unit.baseDelay(7), 2933u);
    // A loop of d samples must lose 60 dB per decay time, hence 10^(-3 d / T). With the default
    // parameters T is 88.8 ms, or 4262.4 samples, so 1128 samples give a gain of about 0.161.
    EXPECT_NEAR(unit.feedbackGain(0), std::pow(10.0, -3.0 * 1128.0 / 4262.4), 1e-5);
}

// Schroeder integration of the impulse response: the energy decay falls by 60 dB over the
// decay time the unit derives from tail_ms and decay.
TEST(IrReverb, ImpulseResponseDecaysAtTheDerivedRate)
{
    for (const float tailMs : {150.0f, 400.0f}) {
        IrReverbParams p = enabled();
        p.tail_ms = tailMs;
        p.decay = 0.5f;
        // No damping and wide-open cuts let the frequencies decay alike, so one slope describes
        // the whole tail.
        p.damping = 0.0f;
        p.pre_delay_ms = 0.0f;
        p.low_cut_hz = 20.0f;
        p.high_cut_hz = 18000.0f;
        p.output_trim_db = 0.0f;
        IrReverb unit;
        unit.configure(kRate, 1, p);
        const double t60 = unit.decayTimeMs();
        auto y = impulse(static_cast<size_t>(kRate * 2.5));
        test::runBlocks(unit, y, 1);
        y[0] -= 1.0f; // the dry impulse

        std::vector<double> energy(y.size() + 1, 0.0);
        // Summed from the end backwards: energy[i] is what remains from sample i on, a smooth
        // falling curve where the raw response fluctuates. The extra last element is the zero it
        // starts from.
        for (size_t i = y.size(); i-- > 0;)
            energy[i] = energy[i + 1] + static_cast<double>(y[i]) * y[i];
        auto timeAt = [&](double db) {
            for (size_t i = 0; i < y.size(); ++i)
                if (10.0 * std::log10(energy[i] / energy[0]) <= db)
                    return 1000.0 * static_cast<double>(i) / kRate;
            // A level never reached gives an absurd time, which makes the comparison fail.
            return 1e9;
        };
        // Starting at -5 dB leaves out the onset, and stopping at -25 dB avoids the end of the
        // recording, where the cut-off sum drops too fast.
        const double measured = 3.0 * (timeAt(-25.0) - timeAt(-5.0)); // 20 dB span, scaled to 60
        EXPECT_NEAR(measured, t60, 0.1 * t60) << "tail_ms " << tailMs;
    }
}

TEST(IrReverb, RatesBelowEightKilohertzAreTreatedAsEight)
{
    IrReverb unit;
    unit.configure(4000, 2, enabled());
    EXPECT_EQ(unit.sampleRate(), 8000.0f);
    // The same 23.5 ms make 1128 samples at 48000 Hz, so the delay is fixed in time, not in
    // samples.
    EXPECT_EQ(unit.baseDelay(0), 188u); // 23.5 ms at 8000 Hz
}

TEST(IrReverb, SetParamsNeedsConfiguredLines)
{
    IrReverb unit;
    // Without configure the parameters are refused, and process must leave the block
    // bit-identical.
    EXPECT_FALSE(unit.setParams(enabled()));
    auto x = impulse(4800);
    const auto in = x;
    unit.process(x.data(), 4800, 1);
    EXPECT_EQ(0, std::memcmp(x.data(), in.data(), x.size() * sizeof(float)));
    auto made = makeIrReverb();
    EXPECT_EQ(made->metrics().wet_peak_db.get(), -120.0f);
}

TEST(IrReverb, MonoGetsTheLeftOutputWithoutWidth)
{
    IrReverbParams wide = enabled(0.5f);
    wide.width = 1.0f;
    IrReverb mono, stereo;
    mono.configure(kRate, 1, wide);
    stereo.configure(kRate, 2, wide);
    auto m = impulse(9600, 1);
    auto s = impulse(9600, 2);
    test::runBlocks(mono, m, 1);
    test::runBlocks(stereo, s, 2);
    double sideDiff = 0.0;
    for (size_t i = 0; i < 9600; ++i) {
        ASSERT_NEAR(m[i], s[i * 2], 1e-6f) << i;
        sideDiff = std::max(sideDiff, std::fabs(static_cast<double>(s[i * 2]) - s[i * 2 + 1]));
    }
    // Without this difference, the match of mono with the left output would not tell left from
    // right.
    EXPECT_GT(sideDiff, 1e-3) << "the two outputs differ";

    IrReverbParams narrow = wide;
    narrow.width = 0.0f;
    IrReverb collapsed;
    collapsed.configure(kRate, 2, narrow);
    auto c = impulse(9600, 2);
    test::runBlocks(collapsed, c, 2);
    for (size_t i = 0; i < 9600; ++i)
        ASSERT_FLOAT_EQ(c[i * 2], c[i * 2 + 1]) << i;
}

TEST(IrReverb, MixZeroFromTheStartPassesUnchanged)
{
    IrReverb unit;
    unit.configure(kRate, 2, enabled(0.0f));
    auto x = test::noise(9600, 0.5);
    const auto in = x;
    test::runBlocks(unit, x, 2);
    EXPECT_EQ(0, std::memcmp(x.data(), in.data(), x.size() * sizeof(float)));
    EXPECT_EQ(unit.metrics().wet_peak_db.get(), -120.0f);
}

TEST(IrReverb, SetParamsKeepsTheTailAndConfigureClearsIt)
{
    IrReverb retuned, reconfigured;
    for (IrReverb* unit : {&retuned, &reconfigured}) {
        unit->configure(kRate, 1, enabled());
        // 2400 frames are 50 ms, longer than the 23.5 ms of delay 0.
        auto x = impulse(2400);
        unit->process(x.data(), 2400, 1);
    }
    ASSERT_TRUE(retuned.setParams(enabled(0.3f)));
    reconfigured.configure(kRate, 1, enabled(0.3f));
    // Silent input: whatever comes out is the tail left by the impulse.
    std::vector<float> a(2400, 0.0f), b(2400, 0.0f);
    retuned.process(a.data(), 2400, 1);
    reconfigured.process(b.data(), 2400, 1);
    EXPECT_GT(test::rms(a, 0, 2400), 1e-3) << "the tail goes on";
    EXPECT_LT(test::rms(b, 0, 2400), 1e-12) << "a new configure starts from silence";

    // The published peak is the block's largest added wet sample.
    double peak = 0.0;
    // With no dry signal, the output is the wet signal alone, so its peak can be compared with the
    // metric. One process call covers all of `a`, so the metric describes the same samples.
    for (float v : a)
        peak = std::max(peak, static_cast<double>(std::fabs(v)));
    EXPECT_NEAR(retuned.metrics().wet_peak_db.get(), 20.0 * std::log10(peak), 1e-3);
}

} // namespace
} // namespace kavo::dsp
