/*
 * Tests a spectral processor that turns down reverberant tails while sparing direct sound. Simple
 * cases come first: parameter mending, latency, alignment of the dry and processed paths, silence,
 * bypass and channel linking. PlainReverbCompressor then states the reduction law in double
 * precision: hop shifts in 256 samples, analyse updates the per-bin estimates and gains, and
 * overlap-add returns the oldest 256 finished samples. The last test runs noise bursts with tails
 * through both and compares them hop by hop and sample by sample, with the output read 1536
 * samples after the input it belongs to.
 */
#include "dsp/effects/ReverbCompressor.h"
#include "dsp/core/RealFft.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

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
    // Not zero, because a zero maximum makes the unit pass its input straight through without
    // delay, as a test below shows. 0.001 dB changes the amplitude by about 0.01 % and keeps the
    // whole path running.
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
    // The high corner ends up 300 Hz above the low one, a probability below the range becomes -1,
    // and a NaN mix becomes 0.
    EXPECT_FLOAT_EQ(p.detector_high_hz, 1300.0f);
    EXPECT_FLOAT_EQ(p.vad_probability, -1.0f);
    EXPECT_FLOAT_EQ(p.mix, 0.0f);
    ReverbCompressor::sanitizeParams(nullptr);
}

TEST(ReverbCompressor, PublishesItsLatencyInMilliseconds)
{
    // The latency is a fixed 1536 samples, so its time depends on the rate: 1536 / 48 = 32 ms, and
    // 96 ms at 16 kHz. A rate of 0 is reported as if it were 48 kHz.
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
    // A mix of 0 is included because the dry path must carry the full delay by itself; the values
    // between would show two peaks if the paths disagreed.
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
    // 441 is not a multiple of the 256-sample hop, so hops finish at changing places within the
    // blocks.
    test::runBlocks(unit, x, 2, 441);
    double worst = 0.0;
    // The comparison starts one FFT frame after the latency, past the start-up, and sets each
    // output sample against the input 1536 samples earlier.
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
    // One second is about 187 hops. For zero power the law below gives a presence and a pb of 0,
    // so the reduction is exactly 0 dB and the gains can be tested for equality with 1.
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
    // Bit equality also shows that no delay was added: with nothing to reduce the unit steps aside
    // entirely, even at full mix.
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
        // The second set of gains stays at its starting value of 1 while the channels are linked.
        // Unlinked, the second noise must move at least one bin.
        for (int b = 0; b < ReverbCompressor::kBins; ++b)
            secondSetMoved |= unit.binGain(1, b) != 1.0f;
        EXPECT_EQ(secondSetMoved, link == 0) << "link " << link;
    }
}

// A plain, scalar form of the whole analysis and per-bin reduction law, in double precision
// with the standard library's log10 and pow: what the unit must do to a mono input at mix 1.
// Its output lags the input as the unit's processed path does.
class PlainReverbCompressor {
public:
    explicit PlainReverbCompressor(const ReverbCompressorParams& p) : p_(p), fft_(kN)
    {
        const double fs = kRate;
        // Time constants become factors per hop of 256 / 48000 s, or 5.33 ms: 35 ms gives
        // exp(-5.33 / 35), about 0.859.
        kTail_ = hopCoef(p.tail_ms);
        kAttack_ = hopCoef(p.attack_ms);
        kRelease_ = hopCoef(p.release_ms);
        kOnset_ = hopCoef(35.0);
        // The floor as a power in FFT units. A frame of 1024 samples raises power by that factor,
        // which analyse takes off again as transformDb when it works in dB.
        pf_ = std::pow(10.0, p.absolute_floor_db / 10.0) * kN;
        // Holds are counted in whole hops, rounded up: 0.22 s is 41.25 hops and becomes 42, 0.3 s
        // is 56.25 and becomes 57.
        voiceHoldHops_ = static_cast<int>(std::ceil(fs * 0.22 / kHop));
        learningHoldHops_ = static_cast<int>(std::ceil(fs * 0.3 / kHop));
        // The square root of a Hann window. It is applied before the FFT and again after the
        // inverse, so together the two passes weight each sample by the full Hann curve.
        for (int k = 0; k < kN; ++k)
            window_[k] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * k / 1023.0));
        const double lowHz = p.detector_low_hz, highHz = p.detector_high_hz;
        const double preserveHz = p.low_preserve_hz, dampHz = p.high_damping_hz;
        for (int b = 0; b < kBins; ++b) {
            Bin& s = bin_[b];
            const double f = b * fs / kN;
            s.wA = 0.65 * smooth(1800, 4200, f) * (1 - smooth(9500, 14000, f)) + 0.35;
            s.wB = 0.45 * (1 - smooth(3500, 8500, f)) + 0.55;
            s.wC = 0.75 * smooth(2400, 5200, f) * (1 - smooth(7800, 11800, f)) + 0.25;
            // The detector weight rises from the low corner to 1.6 times it and falls from 0.75 of
            // the high corner to the corner itself. At least one bin must keep a weight above
            // zero, as analyse divides by the sum.
            s.detector = f >= lowHz && f <= highHz
                             ? std::clamp((1 - smooth(0.75 * highHz, highHz, f)) * smooth(lowHz, 1.6 * lowHz, f), 0.0, 1.0)
                             : 0.0;
            s.band = 0.55 * s.detector + 0.45;
            // A factor on the reduction, not on the sound: 1 - amount up to the preserve corner,
            // back to 1 at 2.2 times that frequency.
            s.lowPreserve = f <= preserveHz ? 1 - p.low_preserve_amount
                                            : 1 - (1 - smooth(preserveHz, 2.2 * preserveHz, f)) * p.low_preserve_amount;
            // Extra depth in dB that grows above the damping corner; its upper end is held at 0.45
            // of the sample rate.
            s.highDamping = f >= dampHz ? smooth(dampHz, std::min(2.2 * dampHz, 0.45 * fs), f) * p.high_damping_db : 0.0;
        }
        history_.assign(kN, 0.0f);
    }

    // The processed output of one hop of 256 inputs.
    std::vector<double> hop(const float* in)
    {
        history_.erase(history_.begin(), history_.begin() + kHop);
        history_.insert(history_.end(), in, in + kHop);
        analyse();
        std::vector<double> out(kHop);
        // The first 256 samples have now received all four overlapping frames and are finished.
        // Dividing by the summed squared windows restores the level; the guard covers the very
        // first sample, where the window and so the sum are zero.
        for (int k = 0; k < kHop; ++k)
            out[k] = overlap_[k] / (norm_[k] > 1e-6 ? norm_[k] : 1.0);
        // Both buffers move on by one hop together and take in zeros at the end, ready for the
        // next frame to be added.
        std::copy(overlap_.begin() + kHop, overlap_.end(), overlap_.begin());
        std::fill(overlap_.end() - kHop, overlap_.end(), 0.0);
        std::copy(norm_.begin() + kHop, norm_.end(), norm_.begin());
        std::fill(norm_.end() - kHop, norm_.end(), 0.0);
        return out;
    }

    // A hop returns the oldest quarter of its frame, which is already 768 samples behind its
    // input. Another 768 zeros in front make up the unit's 1536.
    static constexpr int kProcessedLag = 768; // the processed path's lag before its first hop

private:
    static constexpr int kN = ReverbCompressor::kFftSize, kBins = ReverbCompressor::kBins, kHop = ReverbCompressor::kHop;
    struct Bin {
        double wA, wB, wC, detector, band, lowPreserve, highDamping;
        // The estimates start just above zero so that ratios and logarithms stay finite.
        // previousDb has the form it gets after each hop, the power plus 1e-12.
        double early = 1e-12, previous = 1e-12, previousDb = 10 * std::log10(2e-12), gain = 1;
        double noise = 1e-12, late = 1e-12;
    };

    static double hopCoef(double ms) { return std::exp(-256000.0 / (kRate * ms)); }
    static double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }
    static double ease(double x) { return (3 - 2 * x) * x * x; }
    static double smooth(double a, double b, double x) { return ease(clamp01((x - a) / (b - a))); }
    // The lower limit of 1e-12 keeps the result at -120 dB or above, so silence never gives minus
    // infinity.
    static double db(double power) { return 10 * std::log10(std::max(power, 1e-12)); }
    static double fromDb(double amplitudeDb) { return std::pow(10.0, amplitudeDb / 20.0); }

    // Works in two passes: band-wide means first give cues that hold for the whole hop, then each
    // bin finds its gain and updates its estimates. The cues must come from the estimates as the
    // last hop left them, so nothing but the noise floor is changed before the second pass.
    void analyse()
    {
        const double sens = p_.sensitivity, protect = p_.voice_protect, floorDb = p_.absolute_floor_db, pf = pf_;
        float frame[kN];
        for (int k = 0; k < kN; ++k)
            frame[k] = static_cast<float>(window_[k] * history_[k]);
        std::complex<float> spectrum[kBins];
        fft_.forward(frame, spectrum);
        double power[kBins];
        for (int b = 0; b < kBins; ++b)
            power[b] = std::norm(std::complex<double>(spectrum[b]));

        double w = 0, sm = 0, nm = 0, am = 0, tm = 0;
        for (int b = 0; b < kBins; ++b) {
            Bin& s = bin_[b];
            s.noise = std::max(s.noise, 0.25 * pf);
            w += s.detector;
            sm += s.detector * power[b];
            nm += s.detector * s.noise;
            am += s.detector * s.early;
            tm += s.detector * kTail_ * s.late;
        }
        sm /= w, nm /= w, am /= w, tm /= w;

        const double transformDb = 10 * std::log10(1024.0);
        const double tailScale = 0.35 * sens + 0.85;
        const double directDb = db(sm - 0.35 * nm) - transformDb;
        const double roomDb = db(std::max(tailScale * tm, am) - 0.45 * nm) - transformDb;
        const double noiseDb = db(nm) - transformDb;
        // Presence goes from 0 at the floor to 1 at 16 times its power, about 12 dB above.
        const double presence = smooth(pf, 16 * pf, std::max(sm - 0.35 * nm, 1e-12));
        // Onset measures the rise over the last hop's mean, from 0 at 0.9 dB to 1 at 7 dB. A
        // doubling of power, 3.01 dB, gives ease(0.346), about 0.28.
        const double onset = ease(clamp01((db((sm + 1e-12) / (previousMean_ + 1e-12)) - 0.9) / 6.1)) * presence;
        const double voice = clamp01(p_.vad_probability);
        const double directness = roomDb > floorDb + 6 ? ease(clamp01((directDb - roomDb + 3) / 9)) * presence : 0.0;
        const double voiceCue = std::max({0.65 * voice, onset, 0.75 * directness});
        // Any strong cue refills the hold, which then runs down by one each hop. Protection thus
        // fades over 42 hops, about 224 ms, instead of ending with the cue.
        if (voiceCue > 0.25)
            voiceHold_ = voiceHoldHops_;
        const double learnCue = std::max(0.75 * directness, onset);
        // This hold keeps learning off. It is tested before it is lowered, so a cue blocks
        // learning in its own hop and the 56 after it.
        if (learnCue > 0.2)
            learningHold_ = learningHoldHops_;
        const double held = clamp01(static_cast<double>(voiceHold_) / voiceHoldHops_);
        voiceHold_ = std::max(0, voiceHold_ - 1);
        const bool learning = learningHold_ == 0;
        learningHold_ = std::max(0, learningHold_ - 1);

        const double protectA = clamp01(std::max(0.8 * held, voiceCue) * protect);
        const double protectB = clamp01(std::max(0.55 * held, learnCue) * protect);
        const double learnScale = 0.92 * clamp01(std::max({0.35 * directness, onset, 0.15 * voice})) + 0.08;
        const double tailScore = roomDb - std::max(noiseDb - 9, floorDb);
        // Confidence is full once the room level stands 18 - 12 * sens dB above its reference, 7.2
        // dB at a sensitivity of 0.9.
        const double tailConf = smooth(0, 18 - 12 * sens, tailScore);
        const double tailGate = ((1 - protectB) * 0.55 + 0.45) * presence * tailConf;
        // Up to 13 times the reduction when the direct level is within 16 dB of the floor, fading
        // to no boost at 32 dB above it.
        const double tailBoost = 1 + 12 * tailConf * (1 - smooth(floorDb + 16, floorDb + 32, directDb));
        const double weightCScale = 1 + 0.35 * ease(clamp01((noiseDb + 58) / 20));
        const bool quietOnset = onset < 0.18, noiseLearnsFast = onset < 0.12 && protectB < 0.2;
        // The lower limit keeps the upper end of the ramp above its start of 0.008, which smooth
        // needs to divide by a positive width.
        const double tailProbTop = std::max(0.34 - 0.24 * sens, 0.045);
        const double reductionScale = (1.05 * sens + 0.75) * tailBoost * p_.amount;
        const double protectedCap = 1.05 * (1 - protect) + 0.65;
        const double residualShare = 0.24 * sens + 0.12, lateShare = 0.38 * sens + 0.18, lateRate = 0.075 * sens + 0.045;
        const double voiceShare = 1 - 0.38 * voice, lateVoiceShare = 1 - 0.3 * voice;

        for (int b = 0; b < kBins; ++b) {
            Bin& s = bin_[b];
            const double g = power[b], nb = s.noise, prev = s.previous;
            // The tails decay; what stands above them is direct sound.
            const double a = kTail_ * s.early, t = kTail_ * s.late;
            const double rev = std::max(0.0, std::max(tailScale * t, a) - 0.45 * nb);
            const double dir = std::max(0.0, g - 0.35 * nb);
            // The share of the bin's power put down to the tail: 0 with no tail, near 1 when
            // nothing direct remains. The small constant avoids dividing zero by zero.
            const double q = clamp01(rev / (rev + dir + 1e-12));
            const double pb = smooth(0.25 * pf, 16 * pf, dir);
            const double rise = std::max(0.0, (g - prev) / (prev + 1e-9));
            const double po = protect * smooth(0.04, 0.95, rise);
            const double l = protect * smooth(-9, 3, db(g + 1e-12) - db(rev)) * pb;
            const double omega = clamp01(std::max({s.wC * weightCScale, s.wA, s.wB}));
            const double lw = l * omega;
            const double pa = clamp01(std::max({lw, po, protectA}));
            const double pbb = clamp01(std::max({lw, po, protectB}));
            const double tp = smooth(0.008, tailProbTop, q);
            const double tr = 1 - smooth(0.18, 1.6, rise);
            // Looks at the fall since the last hop: less than 0.5 dB counts as no decay, 9 dB or
            // more as full decay.
            const double dy = smooth(0.5, 9, s.previousDb - db(g + 1e-12));
            const double g8 = 0.9 * (1 - pbb) + 0.1;
            const double rs = tailConf * pb * tr * dy * g8 * (0.55 * s.band + 0.45);
            const double ts = tailGate * tp * pb * g8 * (0.55 * tr + 0.45) + residualShare * rs;
            // The reduction in dB: what the tail asks for, capped where the voice is protected.
            const double pw = smooth(0.3, 0.9, pa);
            const double depth = s.highDamping + p_.max_reduction_db;
            // Blends two limits by the protection pa: the full depth up to 0.3, the small cap from
            // 0.9. With protect at 0.5 the cap is 1.05 * 0.5 + 0.65 = 1.175 dB, against the 12 dB
            // the last test allows.
            const double rMax = protectedCap * pw + (1 - pw) * depth;
            const double r = std::min(rMax, ts * depth * s.lowPreserve * s.band * (0.78 * (1 - pa) + 0.22) * reductionScale);
            const double gt = fromDb(-r);
            // A falling gain uses the attack. A rising one uses the 35 ms constant when the bin is
            // protected, so that direct sound recovers at its own pace, and the release otherwise.
            const double k = gt < s.gain ? kAttack_ : (std::max(po, protectA) > 0.35 ? kOnset_ : kRelease_);
            s.gain = (1 - k) * gt + k * s.gain;
            const double boost = fromDb(std::min(0.45 * r * lw, 1.5));
            const double smoothing = p_.artifact_smooth;
            // The applied gain mixes the target with its smoothed form. The boost, at most 1.5 dB,
            // may lift it, but the result stays between the rMax limit and unity.
            const double v = std::min(1.0, std::max(fromDb(-rMax), boost * ((1 - smoothing) * gt + smoothing * s.gain)));
            spectrum[b] *= static_cast<float>(v);

            const double rho = noiseLearnsFast && rise < 0.2 ? 0.03 : 0.003;
            // The floor follows quieter input at rate rho but climbs slowly. However loud the bin
            // is, a hop adds at most 7 * 0.00035, about 0.25 %, plus a trace of pf, or some 2 dB a
            // second, so speech hardly lifts it.
            const double n = nb > g ? (1 - rho) * nb + rho * g : 0.99965 * nb + 3.5e-4 * std::min(8 * nb + pf, g);
            s.noise = n;
            double e1 = 0, e2 = 0;
            // While learning is off both candidates stay 0 and early simply decays, so a fresh
            // burst is not taken for its own tail.
            if (learning) {
                const double e = std::max(0.0, g - 0.3 * n);
                e1 = 0.18 * e * ts;
                e2 = (1 - 0.68 * l) * clamp01((0.75 * s.band + 0.25) * learnScale) * e * voiceShare;
            }
            const double lt = std::max(0.0, g - 0.4 * n) * rs * lateShare * (1 - 0.55 * l) * lateVoiceShare;
            s.late = learning || (quietOnset && pbb < 0.22) ? std::max((1 - lateRate) * t + lateRate * lt, t) : t;
            // The largest value wins: new sound raises the estimate at once, and afterwards it can
            // only fall by the tail factor per hop.
            s.early = std::max({e1, e2, a});
            s.previous = g;
            s.previousDb = db(g + 1e-12);
        }
        // Stored after the loop, as the onset of the next hop compares against this hop's mean.
        previousMean_ = sm;

        float resynthesised[kN];
        fft_.inverse(spectrum, resynthesised);
        for (int k = 0; k < kN; ++k) {
            overlap_[k] += resynthesised[k] * window_[k];
            norm_[k] += window_[k] * window_[k];
        }
    }

    ReverbCompressorParams p_;
    RealFft fft_;
    double kTail_, kAttack_, kRelease_, kOnset_, pf_;
    int voiceHoldHops_, learningHoldHops_, voiceHold_ = 0, learningHold_ = 0;
    double previousMean_ = 1e-12;
    std::array<double, kN> window_{};
    std::array<Bin, kBins> bin_{};
    std::vector<float> history_;
    std::array<double, kN + kHop> overlap_{}, norm_{};
};

// Bursts of noise, each followed by its exponential decay (a room's tail), over a quiet floor.
std::vector<float> burstsWithTails(size_t frames, size_t period, size_t burst, double decayMs)
{
    std::vector<float> x = test::noise(frames, 1.0, 21);
    // decayMs is the time in which the amplitude falls to 1/e, about 8.7 dB, so 120 ms means 60 dB
    // in roughly 829 ms.
    const double perSample = std::exp(-1000.0 / (decayMs * kRate));
    for (size_t i = 0; i < frames; ++i) {
        const size_t at = i % period;
        const double envelope = at < burst ? 0.3 : 0.3 * std::pow(perSample, static_cast<double>(at - burst));
        x[i] = static_cast<float>(x[i] * std::max(envelope, 3e-4));
    }
    return x;
}

double hopEnergyDb(const std::vector<float>& x, size_t begin)
{
    double e = 0;
    for (size_t k = begin; k < begin + ReverbCompressor::kHop && k < x.size(); ++k)
        e += static_cast<double>(x[k]) * x[k];
    // The added constant gives an empty or silent hop -200 dB instead of minus infinity.
    return 10 * std::log10(e + 1e-20);
}

// Bursts with their tails, through the unit and through the plain form of the law on the same
// frames: every hop's output energy agrees within 0.1 dB and every sample within 2 % of its
// hop's level. The scene exercises the law: the first burst, before any tail is learned,
// passes unreduced; the late tails are pulled down by more than 6 dB; the later bursts come
// back to within 0.8 dB of the dry level 50 ms after their onset (the gain's release).
TEST(ReverbCompressor, ReducesATailAsItsLawSaysAndSparesTheBurst)
{
    ReverbCompressorParams p = enabled(1.0f);
    p.sensitivity = 0.9f;
    p.voice_protect = 0.5f;
    p.max_reduction_db = 12.0f;
    constexpr size_t kHopSize = ReverbCompressor::kHop;
    constexpr size_t kPeriod = 36000, kBurst = 4800, kFrames = 4 * kPeriod;
    const std::vector<float> in = burstsWithTails(kFrames, kPeriod, kBurst, 120.0);

    ReverbCompressor unit;
    unit.configure(kRate, 1, p);
    std::vector<float> out = in;
    test::runBlocks(unit, out, 1, 441);

    PlainReverbCompressor plain(p);
    // With these zeros in front, expected has the same time axis as the unit's output, and both
    // are read at the same index below.
    std::vector<float> expected(PlainReverbCompressor::kProcessedLag, 0.0f);
    for (size_t at = 0; at + kHopSize <= kFrames; at += kHopSize)
        for (double y : plain.hop(&in[at]))
            expected.push_back(static_cast<float>(y));

    double firstBurstDb = 0.0, laterBurstsDb = 0.0, lateTailDb = 0.0;
    int lateHops = 0;
    // The upper bound leaves room for the latency, so the delayed hop still lies inside the
    // output.
    for (size_t at = kHopSize; at + kHopSize + kLatency <= kFrames; at += kHopSize) {
        const double dryDb = hopEnergyDb(in, at);
        const double unitDb = hopEnergyDb(out, at + kLatency) - dryDb;
        const double plainDb = hopEnergyDb(expected, at + kLatency) - dryDb;
        ASSERT_NEAR(unitDb, plainDb, 0.1) << "hop at " << at;
        // The RMS of the expected hop. Tying the tolerance to it keeps the check as strict in a
        // faint tail as in a burst.
        const double level = std::sqrt(std::pow(10.0, hopEnergyDb(expected, at + kLatency) / 10.0) / kHopSize);
        for (size_t k = at + kLatency; k < at + kLatency + kHopSize; ++k)
            ASSERT_NEAR(out[k], expected[k], 0.02 * level) << "sample " << k - kLatency;

        const size_t phase = at % kPeriod;
        // Bursts are judged by their worst hop. Late tails are averaged over the last 6000 samples
        // of each period, where the input has fallen by 38 to 47 dB.
        if (at + kHopSize <= kBurst)
            firstBurstDb = std::min(firstBurstDb, unitDb);
        else if (at > kPeriod && phase >= 2400 && phase + kHopSize <= kBurst)
            laterBurstsDb = std::min(laterBurstsDb, unitDb);
        else if (phase >= kPeriod - 6000) {
            lateTailDb += unitDb;
            ++lateHops;
        }
    }
    EXPECT_GT(firstBurstDb, -0.05);
    EXPECT_GT(laterBurstsDb, -0.8);
    EXPECT_LT(lateTailDb / lateHops, -6.0);
}

} // namespace
} // namespace kavo::dsp
