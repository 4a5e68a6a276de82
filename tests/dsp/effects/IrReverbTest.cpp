/*
 * Checks a delay-line reverb against a slower second form of the same signal path, and against
 * figures worked out from its formulas. PlainReverb holds that path: the input is folded to one
 * channel, delayed, passed through two diffusers and fed into eight lines that feed each other,
 * and two mixes of the lines are filtered and added to the dry signal. The first test sends both
 * forms the same blocks and retunes both before the same block, because their states must move in
 * step to agree. The other tests look at the unit alone. A unit is configured before it processes,
 * except in the test for an unconfigured one.
 */
#include "dsp/effects/IrReverb.h"

#include "dsp/core/DspMath.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavo::dsp {
namespace {

constexpr int kRate = 48000;

// The wet signal is added on top of the dry one, so a mix of 1 still leaves the input in the
// output; tests that want the reverb alone must subtract it or feed silence.
IrReverbParams enabled(float mix = 1.0f)
{
    IrReverbParams p;
    p.enable = 1;
    p.mix = mix;
    return p;
}

// Samples are interleaved and the ones sit in frame 0 of each channel. The stereo sum 0.5 * (1 +
// 1) then equals the mono impulse, so mono and stereo units drive their lines alike.
std::vector<float> impulse(size_t frames, uint32_t channels = 1)
{
    std::vector<float> x(frames * channels, 0.0f);
    for (uint32_t c = 0; c < channels; ++c)
        x[c] = 1.0f;
    return x;
}

// The reverb written out frame by frame as plainly as it can be: one buffer per line of just
// the length it needs, each ring with its own write position, the library sine, no chunks and
// no vectors. The unit, whatever it does to run fast, must follow it within rounding.
class PlainReverb {
public:
    PlainReverb(int rate, int channels, const IrReverbParams& params)
        : fs_(static_cast<float>(std::max(rate, 8000))), channels_(std::clamp(channels, 1, 8))
    {
        // Adding a half before the cast rounds to the nearest sample: 23.5 ms at 48 kHz gives
        // 1128, and 61.1 ms is 2932.8 samples and gives 2933.
        const auto samples = [this](float ms) { return static_cast<int>(fs_ * ms / 1000.0f + 0.5f); };
        // Sized for a 60 ms pre-delay whatever the parameters ask, 2880 + 4 samples at 48 kHz, so
        // retune can move the read point without resizing the ring and losing its content.
        pre_.assign(static_cast<size_t>(std::ceil(fs_ * 60.0f / 1000.0f)) + 4, 0.0f);
        for (int n = 0; n < 2; ++n) {
            const int length = samples(n == 0 ? 4.7f : 8.3f);
            diffusers_[n].assign(length < 3 ? 2 : length, 0.0f);
        }
        depth_ = fs_ * 0.2f / 1000.0f;
        const float lineMs[8] = {23.5f, 27.7f, 31.9f, 36.7f, 41.3f, 46.9f, 53.3f, 61.1f};
        for (int i = 0; i < 8; ++i) {
            base_[i] = std::max(samples(lineMs[i]), 8);
            lines_[i].assign(base_[i] + static_cast<int>(depth_) + 8, 0.0f);
        }
        // Radians per sample of two slow sines, 0.31 and 0.47 Hz. The second starts a quarter turn
        // ahead, so the two modulated lines do not swing together.
        step_[0] = 2.0f * 3.14159265f * 0.31f / fs_;
        step_[1] = 2.0f * 3.14159265f * 0.47f / fs_;
        phase_[1] = 3.14159265f / 2.0f;
        // Mix and trim start at their sanitized targets, so the first block has no glide. retune
        // sets only the targets, which is why later changes fade in.
        IrReverbParams p = params;
        IrReverb::sanitizeParams(&p);
        mix_ = p.mix;
        trim_ = dbToLin(p.output_trim_db);
        retune(p);
    }

    void retune(IrReverbParams p)
    {
        // Changes coefficients and targets but no ring, filter state or position, so a tail that
        // is already sounding carries on under the new settings.
        IrReverb::sanitizeParams(&p);
        p_ = p;
        mixTarget_ = p.mix;
        trimTarget_ = dbToLin(p.output_trim_db);
        // Coefficient of a one-pole filter, 1 - exp(-2 pi f / fs). The corner is held between 10
        // Hz and 0.45 of the sample rate.
        const auto corner = [this](float f) {
            return 1.0f - std::exp(-kTwoPi * std::clamp(f, 10.0f, 0.45f * fs_) / std::max(fs_, 1000.0f));
        };
        lowCut_ = corner(p.low_cut_hz);
        highCut_ = corner(p.high_cut_hz);
        preDelay_ = std::min(static_cast<int>(fs_ * p.pre_delay_ms / 1000.0f + 0.5f), static_cast<int>(pre_.size()) - 1);
        // Density moves the diffuser coefficient from 0.42 at 8 or less to 0.72 at 100 or more, so
        // 512 gives the same 0.72 as 100.
        c_ = 0.42f + 0.3f * std::clamp((p.density - 8.0f) / 92.0f, 0.0f, 1.0f);
        const float t60 = std::clamp((p.decay * 2.0f + 0.35f) * p.tail_ms, 60.0f, 2800.0f);
        for (int i = 0; i < 8; ++i)
            g_[i] = std::pow(10.0f, -3.0f * static_cast<float>(base_[i]) / (t60 * fs_ / 1000.0f));
        d_ = p.damping * 0.6f;
    }

    void process(float* buf, uint32_t frames, uint32_t channels)
    {
        // Both values are tested so that a mix gliding down to zero is still processed until it
        // has faded; testing the target alone would cut the wet signal off at once.
        if (p_.enable == 0 || (mix_ <= 1e-4f && mixTarget_ <= 1e-4f))
            return;
        // The unit and the block may differ in channel count. The smaller one decides how many
        // channels are used, while the stride through the buffer follows the block's own count.
        const uint32_t k = std::min(static_cast<uint32_t>(channels_), channels);
        const float glide = glideStep(fs_);
        for (uint32_t f = 0; f < frames; ++f) {
            float* frame = buf + static_cast<size_t>(f) * channels;
            mix_ += (mixTarget_ - mix_) * glide;
            trim_ += (trimTarget_ - trim_) * glide;
            float w = clamp8(k >= 2 ? 0.5f * (frame[0] + frame[1]) : frame[0]);
            // Writing before reading lets a pre-delay of 0 return the current sample. Adding the
            // size before subtracting keeps the index from going below zero.
            pre_[prePos_] = w;
            w = pre_[(prePos_ + pre_.size() - preDelay_) % pre_.size()];
            prePos_ = (prePos_ + 1) % pre_.size();
            for (int n = 0; n < 2; ++n) {
                std::vector<float>& line = diffusers_[n];
                // An all-pass: the slot is read before it is overwritten, so the delay is the full
                // ring length. Storing w - c * t and passing on c * v + t spreads the sound in
                // time while leaving the level of each frequency as it was.
                const float t = line[diffPos_[n]];
                const float v = w - c_ * t;
                line[diffPos_[n]] = v;
                diffPos_[n] = (diffPos_[n] + 1) % line.size();
                w = c_ * v + t;
            }
            float l[8];
            // All eight lines are read before any is written, because each new input below needs
            // every output of the same frame. One shared counter serves all rings, each wrapping
            // it by its own length.
            for (int i = 0; i < 8; ++i) {
                const auto len = static_cast<int>(lines_[i].size());
                const int pos = pos_ % len;
                if (i == 0 || i == 3) {
                    const float p = static_cast<float>(pos + len) - (static_cast<float>(base_[i]) + depth_ * std::sin(phase_[i / 3]));
                    const int j = static_cast<int>(p) % len;
                    const float a = lines_[i][j];
                    l[i] = a + (p - std::floor(p)) * (lines_[i][(j + 1) % len] - a);
                } else {
                    l[i] = lines_[i][(pos + len - base_[i]) % len];
                }
            }
            for (float& phase : phase_) {
                phase += step_[&phase - phase_];
                if (phase > 2.0f * 3.14159265f)
                    phase -= 2.0f * 3.14159265f;
            }
            for (int r = 0; r < 8; ++r) {
                // The sign is the parity of the bits that r and col share: row 3, column 1 shares
                // one bit and is negative, row 3, column 3 shares two and is positive. With the
                // factor 1 / sqrt(8) the mixing keeps the total energy, which leaves the decay to
                // g_ and the damping.
                float m = 0.0f;
                for (int col = 0; col < 8; ++col)
                    m += (std::popcount(static_cast<unsigned>(r & col)) % 2 ? -l[col] : l[col]);
                const float y = m * 0.35355338f * g_[r];
                z_[r] += (1.0f - d_) * (y - z_[r]);
                // The tiny constant keeps a fading line from sinking into denormal numbers, which
                // are slow on many processors. clamp8 bounds what goes round the loop and turns a
                // non-finite value into 0, so it cannot circulate.
                lines_[r][pos_ % static_cast<int>(lines_[r].size())] = clamp8((d_ > 1e-4f ? z_[r] : y) + 1e-20f + w);
            }
            ++pos_;
            const float s = trim_ * 0.35355338f;
            // The two sign patterns are rows 1 and 2 of the same matrix. They are orthogonal, so
            // left and right differ although both come from the same eight lines.
            float side[2] = {s * (l[0] - l[1] + l[2] - l[3] + l[4] - l[5] + l[6] - l[7]),
                             s * (l[0] + l[1] - l[2] - l[3] + l[4] + l[5] - l[6] - l[7])};
            for (int sd = 0; sd < 2; ++sd) {
                // low_ follows the content below the low cut and is subtracted; high_ then smooths
                // the rest. low_ must be updated first, as the next line uses its new value.
                low_[sd] += lowCut_ * (side[sd] - low_[sd]);
                high_[sd] += highCut_ * (side[sd] - low_[sd] - high_[sd]);
                side[sd] = clamp8(high_[sd]);
                if (std::fabs(side[sd]) > 1.25f)
                    side[sd] = 1.25f * std::tanh(side[sd] / 1.25f);
            }
            // Width scales each side's distance from their mean: 0 makes both equal to mid, 1
            // leaves them as they are. With one channel this is skipped and the output is the
            // plain left side.
            if (k >= 2) {
                const float mid = 0.5f * (side[0] + side[1]);
                for (float& v : side)
                    v = mid + (v - mid) * p_.width;
            }
            // Only the first two channels receive reverb; in a four-channel block the other two
            // keep their input.
            for (uint32_t ch = 0; ch < std::min(k, 2u); ++ch)
                frame[ch] += mix_ * side[ch];
        }
    }

private:
    static float clamp8(float v) { return std::isfinite(v) ? std::clamp(v, -8.0f, 8.0f) : 0.0f; }

    float fs_;
    int channels_;
    IrReverbParams p_;
    float mix_ = 0, mixTarget_ = 0, trim_ = 1, trimTarget_ = 1, lowCut_ = 0, highCut_ = 0, c_ = 0, d_ = 0;
    float low_[2] = {}, high_[2] = {};
    std::vector<float> pre_;
    size_t prePos_ = 0;
    int preDelay_ = 0;
    std::vector<float> diffusers_[2];
    size_t diffPos_[2] = {};
    std::vector<float> lines_[8];
    int base_[8] = {};
    float g_[8] = {}, z_[8] = {};
    int pos_ = 0;
    float depth_ = 0, phase_[2] = {}, step_[2] = {};
};

// Voice-like test audio: a gliding harmonic tone in syllables, noise bursts, near-silence.
std::vector<float> voiceLike(int rate, size_t frames, uint32_t channels)
{
    std::vector<float> x(frames * channels);
    const auto hiss = test::noise(frames, 0.1);
    double phase = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase is summed step by step, so the pitch can glide between 110 and 170 Hz without
        // jumps in the waveform.
        phase += 2.0 * test::kPi * (140.0 + 30.0 * std::sin(2.0 * test::kPi * 0.8 * t)) / rate;
        const double syllable = std::fmod(t, 0.3);
        const double voice = syllable < 0.2 ? std::sin(test::kPi * syllable / 0.2) * (std::sin(phase) + 0.4 * std::sin(3 * phase)) : 0.0;
        // The hiss is at full level in the last 0.1 s of every 1.1 s and 60 dB lower otherwise, so
        // the tails are also compared in near-silence. The second channel is scaled by 0.8 to make
        // the two differ.
        const double v = 0.3 * voice + (std::fmod(t, 1.1) > 1.0 ? hiss[i] : 0.001 * hiss[i]);
        for (uint32_t c = 0; c < channels; ++c)
            x[i * channels + c] = static_cast<float>(c == 1 ? 0.8 * v : v);
    }
    return x;
}

// Block sizes from a single frame to more than two chunks, and odd ones between, so chunks
// and ring wraps fall everywhere in a block.
TEST(IrReverb, FollowsThePlainFrameByFrameForm)
{
    struct Case {
        const char* name;
        int rate, channels;
        uint32_t blockChannels;
        void (*shape)(IrReverbParams&);
        float inputGain;
    };
    const Case cases[] = {
        {"defaults, mono", kRate, 1, 1, [](IrReverbParams&) {}, 1.0f},
        {"defaults, stereo", kRate, 2, 2, [](IrReverbParams&) {}, 1.0f},
        {"long bright tail, no pre-delay, wide", kRate, 2, 2,
         [](IrReverbParams& p) {
             p.tail_ms = 1200.0f, p.decay = 0.98f, p.damping = 0.0f, p.pre_delay_ms = 0.0f, p.width = 1.0f, p.density = 512.0f;
         },
         1.0f},
        {"longest pre-delay, 44.1 kHz", 44100, 1, 1, [](IrReverbParams& p) { p.pre_delay_ms = 60.0f; }, 1.0f},
        {"8 kHz, four channels", 8000, 4, 4, [](IrReverbParams& p) { p.tail_ms = 400.0f; }, 1.0f},
        {"stereo unit, mono blocks", kRate, 2, 1, [](IrReverbParams&) {}, 1.0f},
        {"hot input into the soft clip", 96000, 2, 2, [](IrReverbParams& p) { p.output_trim_db = 6.0f; }, 6.0f},
        {"input far past full scale: input and lines at their limits", kRate, 1, 1,
         [](IrReverbParams& p) { p.tail_ms = 300.0f, p.decay = 0.5f; }, 40.0f},
    };
    const uint32_t blocks[] = {480, 1, 7, 64, 65, 1000, 3, 129};
    for (const Case& c : cases) {
        IrReverbParams p = enabled(0.6f);
        c.shape(p);
        IrReverb unit;
        unit.configure(c.rate, c.channels, p);
        PlainReverb plain(c.rate, c.channels, p);
        auto x = voiceLike(c.rate, static_cast<size_t>(c.rate) * 3, c.blockChannels);
        for (float& v : x)
            v *= c.inputGain;
        auto y = x;
        const size_t frames = x.size() / c.blockChannels;
        size_t at = 0;
        for (int b = 0; at < frames; ++b) {
            // The eight sizes add up to 1749 frames, so block 150 starts at frame 33099, about
            // 0.69 s into a 48 kHz run. Both forms must be retuned before the same block, or their
            // glides would start at different frames.
            if (b == 150) { // retuned in place, the mix gliding to its new value
                IrReverbParams q = p;
                q.mix = 0.2f, q.pre_delay_ms = 20.0f, q.damping = 0.9f, q.tail_ms = 300.0f, q.output_trim_db = -4.0f;
                ASSERT_TRUE(unit.setParams(q));
                plain.retune(q);
            }
            const auto n = static_cast<uint32_t>(std::min<size_t>(blocks[b % std::size(blocks)], frames - at));
            unit.process(x.data() + at * c.blockChannels, n, c.blockChannels);
            plain.process(y.data() + at * c.blockChannels, n, c.blockChannels);
            at += n;
        }
        double worst = 0.0, wet = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(x[i]) - y[i]));
            wet = std::max(wet, std::fabs(static_cast<double>(y[i])));
        }
        // About -94 dB below the loudest sample: what the fast sine, the rounding of the read
        // positions and fused multiply-adds leave; a misplaced read shows up a hundred times larger.
        EXPECT_LT(worst, 2e-5 * std::max(1.0, wet)) << c.name << " (largest output " << wet << ")";
    }
}

TEST(IrReverb, SanitizeKeepsTheCutsApartAndMendsNaN)
{
    IrReverbParams p;
    p.enable = 2;
    p.high_cut_hz = 1000.0f;
    p.low_cut_hz = 900.0f;
    p.decay = NAN;
    p.mix = 3.0f;
    IrReverb::sanitizeParams(&p);
    // Any non-zero enable becomes 1 here, the cuts end up 400 Hz apart, and the NaN decay becomes
    // 0.05 rather than spreading into the gains. The null call at the end only has to return.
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
    // The expected times follow (2 * decay + 0.35) * tail_ms: 1.11 * 80 = 88.8 and 2.31 * 1200 =
    // 2772. The last case gives 4.5 by that formula and lands on the lower limit of 60.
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
        // Damping off and both cuts wide open leave the feedback gains as the main cause of decay;
        // otherwise the filters would shorten the measured time.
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

        // Summed from the end, so energy[i] is what remains from sample i on. The extra last entry
        // is the zero that the sum starts from.
        std::vector<double> energy(y.size() + 1, 0.0);
        for (size_t i = y.size(); i-- > 0;)
            energy[i] = energy[i + 1] + static_cast<double>(y[i]) * y[i];
        auto timeAt = [&](double db) {
            for (size_t i = 0; i < y.size(); ++i)
                if (10.0 * std::log10(energy[i] / energy[0]) <= db)
                    return 1000.0 * static_cast<double>(i) / kRate;
            return 1e9;
        };
        // Starting at -5 dB leaves out the build-up before the decay is even. For tail_ms 150 and
        // decay 0.5 the derived time is 1.35 * 150 = 202.5 ms, so this span should last about 67.5
        // ms.
        const double measured = 3.0 * (timeAt(-25.0) - timeAt(-5.0)); // 20 dB span, scaled to 60
        EXPECT_NEAR(measured, t60, 0.1 * t60) << "tail_ms " << tailMs;
    }
}

TEST(IrReverb, RatesBelowEightKilohertzAreTreatedAsEight)
{
    IrReverb unit;
    unit.configure(4000, 2, enabled());
    EXPECT_EQ(unit.sampleRate(), 8000.0f);
    EXPECT_EQ(unit.baseDelay(0), 188u); // 23.5 ms at 8000 Hz
}

TEST(IrReverb, SetParamsNeedsConfiguredLines)
{
    IrReverb unit;
    // Without configure there are no lines to retune: setParams reports false, and process must
    // leave the samples untouched to the last bit.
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
        // Full width leaves the left output as it was except for rounding through mid, hence a
        // small tolerance instead of equality.
        ASSERT_NEAR(m[i], s[i * 2], 1e-6f) << i;
        sideDiff = std::max(sideDiff, std::fabs(static_cast<double>(s[i * 2]) - s[i * 2 + 1]));
    }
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
    // With mix and its target both at zero the wet path is skipped, so the samples match bit for
    // bit and the peak stays at its resting -120 dB.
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
        auto x = impulse(2400);
        // 50 ms from the impulse, long enough to fill the lines and leave a tail in them for the
        // two calls below to keep or clear.
        unit->process(x.data(), 2400, 1);
    }
    ASSERT_TRUE(retuned.setParams(enabled(0.3f)));
    reconfigured.configure(kRate, 1, enabled(0.3f));
    std::vector<float> a(2400, 0.0f), b(2400, 0.0f);
    retuned.process(a.data(), 2400, 1);
    reconfigured.process(b.data(), 2400, 1);
    EXPECT_GT(test::rms(a, 0, 2400), 1e-3) << "the tail goes on";
    EXPECT_LT(test::rms(b, 0, 2400), 1e-12) << "a new configure starts from silence";

    // The published peak is the block's largest added wet sample.
    double peak = 0.0;
    // The input was silent, so the output is the wet signal alone. It was processed in one call,
    // so the published peak covers all of it.
    for (float v : a)
        peak = std::max(peak, static_cast<double>(std::fabs(v)));
    EXPECT_NEAR(retuned.metrics().wet_peak_db.get(), 20.0 * std::log10(peak), 1e-3);
}

} // namespace
} // namespace kavo::dsp
