#include "dsp/dynamics/Compressor.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/DynamicsMath.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace kavo::dsp;
using kavo::dsp::test::ampToDb;
using kavo::dsp::test::dbToAmplitude;

namespace {

constexpr int kRate = 48000;

// Enabled, no make-up and no side-chain filter, so a constant input is its own detector level.
CompressorParams plainParams()
{
    CompressorParams p;
    p.enable = 1;
    p.makeup_db = 0.0f;
    p.sidechain_hpf_hz = 0.0f;
    return p;
}

// Output / input of the last frame (channel 0) after `frames` frames of a constant `value`.
float settledGainDb(Compressor& comp, float value, uint32_t frames, uint32_t channels = 1)
{
    std::vector<float> block(static_cast<size_t>(frames) * channels, value);
    comp.process(block.data(), frames, channels);
    return ampToDb(block[static_cast<size_t>(frames - 1) * channels] / value);
}

}  // namespace

TEST(Compressor, StaticCurveAtAndAroundTheKnee)
{
    struct Case { float level; float threshold; float ratio; float knee; float changeDb; };
    const Case cases[] = {
        {-12.0f, -18.0f, 3.0f, 6.0f, -4.0f},       // 6 dB over, above the knee: 6 * (1/3 - 1)
        {-18.0f, -18.0f, 3.0f, 6.0f, -0.5f},       // at the threshold: 3^2 * (1/3 - 1) / 12
        {-20.0f, -18.0f, 3.0f, 6.0f, -1.0f / 18},  // inside the knee below the threshold
        {-21.0f, -18.0f, 3.0f, 6.0f, 0.0f},        // the knee's lower edge
        {-15.0f, -18.0f, 3.0f, 6.0f, -2.0f},       // the knee's upper edge joins the line
        {-17.9f, -18.0f, 3.0f, 0.0f, -0.1f * 2 / 3},  // hard corner: just over
        {-18.0f, -18.0f, 3.0f, 0.0f, 0.0f},           // hard corner: at the threshold
        {0.0f, -20.0f, 0.5f, -3.0f, 0.0f},            // ratio kept at 1, knee at 0: no change
        {0.0f, -20.0f, 40.0f, 0.0f, -19.5f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Compressor::gainChangeDb(c.level, c.threshold, c.ratio, c.knee), c.changeDb, 1e-5f)
            << c.level << " dB, threshold " << c.threshold << ", ratio " << c.ratio << ", knee " << c.knee;
}

TEST(Compressor, ConstantLevelSettlesOnTheCurve)
{
    struct Case { float levelDb; float expectedDb; };
    for (const Case c : {Case{-12.0f, -4.0f}, Case{-18.0f, -0.5f}, Case{-30.0f, 0.0f}, Case{0.0f, -12.0f}}) {
        Compressor comp;
        comp.configure(kRate, 1, plainParams());
        EXPECT_NEAR(settledGainDb(comp, dbToAmplitude(c.levelDb), kRate), c.expectedDb, 0.01f) << c.levelDb;
    }
}

TEST(Compressor, AttackAndReleaseSetHowFastTheGainMoves)
{
    // A 1 ms detector with a 10 ms attack and a 100 ms release: the gain covers about 63 % of a
    // step in one time constant (a little less: the detector lags by about a millisecond).
    CompressorParams p = plainParams();
    p.ratio = 40.0f;
    p.knee_db = 0.0f;
    p.threshold_db = -30.0f;
    p.rms_ms = 1.0f;
    p.attack_ms = 10.0f;
    p.release_ms = 100.0f;
    Compressor comp;
    comp.configure(kRate, 1, p);

    const float loud = dbToAmplitude(-10.0f);  // target -19.5 dB
    const float fullDb = -19.5f;
    const float afterAttack = settledGainDb(comp, loud, 480);
    EXPECT_GT(afterAttack / fullDb, 0.55f);
    EXPECT_LT(afterAttack / fullDb, 0.66f);
    const float settled = settledGainDb(comp, loud, 4800);
    EXPECT_NEAR(settled, fullDb, 0.05f);

    // Release: the input falls 40 dB, under the threshold; the gain returns with 100 ms.
    const float quiet = dbToAmplitude(-50.0f);
    const float afterRelease = settledGainDb(comp, quiet, 4800);
    EXPECT_GT(afterRelease / fullDb, 0.33f);
    EXPECT_LT(afterRelease / fullDb, 0.40f);
}

TEST(Compressor, MakeupGlidesThroughSetParamsAndJumpsThroughConfigure)
{
    // Below the threshold the output gain is the make-up gain alone.
    const float quiet = dbToAmplitude(-60.0f);
    const float target = dbToAmplitude(6.0f);
    const double step = 1.0 - std::exp(-1.0 / (0.01 * kRate));

    Compressor comp;
    comp.configure(kRate, 1, plainParams());
    CompressorParams louder = plainParams();
    louder.makeup_db = 6.0f;
    comp.setParams(louder);
    std::vector<float> block(480, quiet);
    comp.process(block.data(), 480, 1);
    // After n steps: target + (1 - target) * (1 - step)^n.
    for (const int n : {1, 240, 480}) {
        const double expected = target + (1.0 - target) * std::pow(1.0 - step, n);
        EXPECT_NEAR(block[n - 1] / quiet, expected, 1e-4) << n;
    }

    Compressor fresh;
    fresh.configure(kRate, 1, louder);
    std::vector<float> one(1, quiet);
    fresh.process(one.data(), 1, 1);
    EXPECT_NEAR(one[0] / quiet, target, 1e-4);
}

TEST(Compressor, SideChainHighPassKeepsLowFrequenciesOutOfTheDetector)
{
    // A constant (0 Hz) input 12 dB over the threshold: compressed unless the side chain's
    // high-pass removes it from the detector. The output is never filtered.
    struct Case { float hpfHz; float expectedDb; };
    for (const Case c : {Case{0.0f, -4.0f}, Case{1.0f, -4.0f}, Case{90.0f, 0.0f}}) {
        CompressorParams p = plainParams();
        p.sidechain_hpf_hz = c.hpfHz;
        Compressor comp;
        comp.configure(kRate, 2, p);
        EXPECT_NEAR(settledGainDb(comp, dbToAmplitude(-12.0f), kRate, 2), c.expectedDb, 0.01f) << c.hpfHz;
    }
}

TEST(Compressor, LinkedStereoDetectsTheLouderChannelUnlinkedTheMean)
{
    // Left at -10 dB, right silent; hard knee, ratio 2, threshold -30.
    struct Case { int32_t link; float expectedDb; };
    for (const Case c : {Case{1, -10.0f}, Case{2, -10.0f}, Case{0, -0.5f * (20.0f - 6.0206f)}}) {
        CompressorParams p = plainParams();
        p.link_channels = c.link;
        p.ratio = 2.0f;
        p.knee_db = 0.0f;
        p.threshold_db = -30.0f;
        Compressor comp;
        comp.configure(kRate, 2, p);
        std::vector<float> block;
        for (int i = 0; i < kRate; ++i) {
            block.push_back(dbToAmplitude(-10.0f));
            block.push_back(0.0f);
        }
        comp.process(block.data(), kRate, 2);
        EXPECT_NEAR(ampToDb(block[2 * (kRate - 1)] / dbToAmplitude(-10.0f)), c.expectedDb, 0.01f) << c.link;
    }
}

TEST(Compressor, ProcessesChannelsZeroAndOneOnlyAndNothingWhileDisabled)
{
    Compressor comp;
    comp.configure(kRate, 2, plainParams());
    std::vector<float> block;
    for (int i = 0; i < 4800; ++i)
        for (int c = 0; c < 4; ++c)
            block.push_back(0.5f + 0.1f * c);
    comp.process(block.data(), 4800, 4);
    const size_t last = 4 * 4799;
    EXPECT_LT(block[last], 0.5f);
    EXPECT_NEAR(block[last + 1] / 0.6f, block[last] / 0.5f, 1e-6f) << "one gain for both channels";
    EXPECT_EQ(block[last + 2], 0.7f);
    EXPECT_EQ(block[last + 3], 0.8f);

    // A mono block: the one channel is detected and gained.
    Compressor mono;
    mono.configure(kRate, 1, plainParams());
    EXPECT_NEAR(settledGainDb(mono, dbToAmplitude(-12.0f), kRate, 1), -4.0f, 0.01f);

    // Disabled (constructed, or configured with enable 0): bit-identical output.
    CompressorParams off = plainParams();
    off.enable = 0;
    for (int configured = 0; configured < 2; ++configured) {
        Compressor unit;
        if (configured)
            unit.configure(kRate, 2, off);
        std::vector<float> in = kavo::dsp::test::sine(480, 2, 0.9f, 1000.0f, kRate);
        const std::vector<float> before = in;
        unit.process(in.data(), 480, 2);
        EXPECT_EQ(0, std::memcmp(in.data(), before.data(), in.size() * sizeof(float)));
    }
}

TEST(Compressor, SanitizeClampsFloatsAndLeavesSwitches)
{
    CompressorParams p;
    p.enable = 5;
    p.threshold_db = 10.0f;
    p.ratio = 0.5f;
    p.knee_db = 50.0f;
    p.attack_ms = 0.0f;
    p.release_ms = 9000.0f;
    p.makeup_db = -40.0f;
    p.rms_ms = 0.0f;
    p.sidechain_hpf_hz = 800.0f;
    p.link_channels = 3;
    Compressor::sanitizeParams(&p);
    EXPECT_EQ(p.enable, 5);
    EXPECT_FLOAT_EQ(p.threshold_db, 0.0f);
    EXPECT_FLOAT_EQ(p.ratio, 1.0f);
    EXPECT_FLOAT_EQ(p.knee_db, 36.0f);
    EXPECT_FLOAT_EQ(p.attack_ms, 0.1f);
    EXPECT_FLOAT_EQ(p.release_ms, 5000.0f);
    EXPECT_FLOAT_EQ(p.makeup_db, -24.0f);
    EXPECT_FLOAT_EQ(p.rms_ms, 1.0f);
    EXPECT_FLOAT_EQ(p.sidechain_hpf_hz, 500.0f);
    EXPECT_EQ(p.link_channels, 3);
    Compressor::sanitizeParams(nullptr);

    // configure itself only keeps the ratio at 1 or more and the knee at 0 or more.
    CompressorParams raw;
    raw.ratio = 0.2f;
    raw.knee_db = -4.0f;
    raw.threshold_db = 20.0f;
    Compressor comp;
    comp.configure(0, 5, raw);
    EXPECT_FLOAT_EQ(comp.params().ratio, 1.0f);
    EXPECT_FLOAT_EQ(comp.params().knee_db, 0.0f);
    EXPECT_FLOAT_EQ(comp.params().threshold_db, 20.0f);
    EXPECT_FLOAT_EQ(comp.sampleRate(), 48000.0f);
    EXPECT_EQ(comp.channels(), 2);
}

namespace {

// The compressor frame by frame, as one loop: side-chain high pass, mean square, level, curve,
// attack or release, make-up glide, one gain for channels 0 and 1.
class FrameByFrameCompressor {
public:
    FrameByFrameCompressor(int rate, const CompressorParams& p) : rate_(static_cast<float>(rate)) { set(p, true); }

    void set(const CompressorParams& p, bool jump)
    {
        p_ = p;
        makeupTarget_ = dbToLin(p.makeup_db);
        if (jump)
            makeup_ = makeupTarget_;
    }

    void process(float* x, uint32_t frames, uint32_t channels)
    {
        const float pole = p_.sidechain_hpf_hz > 1.0f ? onePolePole(p_.sidechain_hpf_hz, rate_) : 0.0f;
        const float rms = timeConstantCoef(p_.rms_ms, rate_, 1e-6f);
        const float attack = timeConstantCoef(p_.attack_ms, rate_, 1e-6f);
        const float release = timeConstantCoef(p_.release_ms, rate_, 1e-6f);
        const float glide = glideStep(rate_);
        for (uint32_t i = 0; i < frames; ++i) {
            float* frame = x + static_cast<size_t>(i) * channels;
            float d[2] = {frame[0], channels > 1 ? frame[1] : 0.0f};
            for (int c = 0; c < 2; ++c) {
                if (pole > 0.0f) {
                    hp_[c] = pole * hp_[c] + (1.0f - pole) * d[c];
                    d[c] -= hp_[c];
                }
            }
            float level = d[0];
            if (channels > 1)
                level = p_.link_channels ? std::max(std::fabs(d[0]), std::fabs(d[1])) : (std::fabs(d[0]) + std::fabs(d[1])) * 0.5f;
            ms_ = rms * ms_ + (1.0f - rms) * level * level;
            const float target = Compressor::gainChangeDb(fast::powerToDb(ms_, 1e-18f), p_.threshold_db, p_.ratio, p_.knee_db);
            const float c = g_ > target ? attack : release;
            g_ = c * g_ + (1.0f - c) * target;
            makeup_ += (makeupTarget_ - makeup_) * glide;
            const float gain = fast::dbToLin(g_) * makeup_;
            frame[0] *= gain;
            if (channels > 1)
                frame[1] *= gain;
        }
    }

private:
    CompressorParams p_;
    float rate_;
    float hp_[2] = {};
    float ms_ = 0.0f, g_ = 0.0f, makeup_ = 1.0f, makeupTarget_ = 1.0f;
};

}  // namespace

TEST(Compressor, BlocksOfAnySizeMatchTheFrameByFrameForm)
{
    // The unit works in chunks and in passes; this checks it against the plain loop, through a
    // make-up edit that glides and then rests. The tolerance is for fused multiply-adds in the
    // unit's build (a few units in the last place of the gain).
    CompressorParams defaults = plainParams();
    defaults.sidechain_hpf_hz = 90.0f;
    defaults.makeup_db = 4.0f;
    CompressorParams hard = plainParams();
    hard.knee_db = 0.0f;
    hard.threshold_db = -30.0f;
    hard.link_channels = 0;
    struct Case { const char* what; CompressorParams params; };
    const Case cases[] = {{"defaults", defaults}, {"hard knee, unlinked, no side-chain filter", hard}};
    const uint32_t sizes[] = {480, 1, 63, 64, 65, 1000, 7};
    for (const Case& c : cases) {
        for (uint32_t channels : {1u, 2u}) {
            auto x = kavo::dsp::test::sine(48000, channels, 0.5f, 180.0f, kRate);
            for (size_t i = 0; i < x.size(); ++i)  // a level that rises and falls, so both times act
                x[i] *= 0.05f + 0.95f * std::fabs(std::sin(static_cast<float>(i / channels) * 0.0007f));
            auto expected = x;
            Compressor comp;
            comp.configure(kRate, static_cast<int>(channels), c.params);
            FrameByFrameCompressor plain(kRate, c.params);
            CompressorParams edited = c.params;
            edited.makeup_db += 6.0f;
            uint32_t done = 0;
            for (int block = 0; done < 48000; ++block) {
                if (block == 20) {
                    comp.setParams(edited);
                    plain.set(edited, false);
                }
                const uint32_t n = std::min(sizes[block % 7], 48000 - done);
                comp.process(x.data() + static_cast<size_t>(done) * channels, n, channels);
                plain.process(expected.data() + static_cast<size_t>(done) * channels, n, channels);
                done += n;
            }
            float worst = 0.0f;
            for (size_t i = 0; i < x.size(); ++i)
                worst = std::max(worst, std::fabs(x[i] - expected[i]) / (std::fabs(expected[i]) + 1e-3f));
            EXPECT_LT(worst, 1e-5f) << c.what << ", " << channels << " channel(s)";
        }
    }
}
