/*
 * Reduces lingering reverb in short-time spectra. process gathers samples in a ring per channel
 * and, once per 256-sample hop, calls analyse, which windows, transforms and scales the bins, then
 * emit, which moves the finished part of the overlap-add into an output queue. That queue is
 * blended with an equally delayed dry queue. analyse depends on state carried from hop to hop
 * (noise and tail estimates, previous powers, gains, hold counters), so hops must run in order.
 * configure sizes and clears that state; setParams changes values and derived weights without
 * clearing it.
 */
#include "dsp/ReverbCompressor.h"

#include "dsp/DspMath.h"
#include "dsp/FastMath.h"
#include "dsp/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr int kN = ReverbCompressor::kFftSize;
constexpr int kBins = ReverbCompressor::kBins;
constexpr int kHop = ReverbCompressor::kHop;
// analyse adds into the first 1024 entries; the extra hop holds zeros that emit shifts down to
// where the next window ends.
constexpr int kOverlapLength = kN + kHop; // 1280
// Cancels the kN factor in floorPower_: a floor of -60 dB is stored as 1e-6 * 1024, and
// transformDb turns that back into -60.
constexpr float kTransformDb = 30.1029996f; // 10 log10(1024)
// The processed path lags by the window (1024) plus two hops of queue; the dry path is
// delayed by the same amount so a partial mix never comb-filters.
constexpr size_t kProcessedPrefill = 768;
// The first hop runs at sample 255 on a window starting at -768. Behind 768 queued zeros its first
// value leaves at sample 768, so processed audio is 1536 samples late and the dry prefill has to
// match that.
constexpr size_t kDryPrefill = ReverbCompressor::kLatencySamples;

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// S(x) for x in 0..1
float ease(float x) { return (3.0f - 2.0f * x) * x * x; }

float smoothStep(float a, float b, float x)
{
    // An empty or reversed range becomes a hard step at b, which also avoids dividing by zero. The
    // high damping ramp reaches this when its start lies above 0.45 of the sample rate.
    if (a >= b)
        return x >= b ? 1.0f : 0.0f;
    return ease(clamp01((x - a) / (b - a)));
}

// dB of a power in the scale of the 1024-point transform.
float transformDb(float p) { return fast::powerToDb(std::max(p, 1e-12f)) - kTransformDb; }

// Share of the old value kept after one 256-sample hop with time constant ms; 20 ms at 48 kHz
// gives exp(-256/960), about 0.77.
float hopCoef(float fs, float ms) { return std::exp(-256000.0f / (fs * ms)); }

} // namespace

void ReverbCompressor::Queue::reset(size_t zeros)
{
    data_.assign(kCapacity, 0.0f);
    head_ = 0;
    // The storage was just zeroed, so claiming its first entries queues that much silence, which
    // sets the path's delay.
    size_ = zeros;
}

ReverbCompressor::ReverbCompressor()
{
    // These values last until configure or setParams, which replace the whole struct.
    params_.tail_ms = 420.0f;
    params_.attack_ms = 20.0f;
    params_.release_ms = 160.0f;
    params_.detector_low_hz = 250.0f;
    params_.detector_high_hz = 6500.0f;
    params_.low_preserve_amount = 0.85f;
    params_.high_damping_db = 4.0f;
    params_.artifact_smooth = 0.65f;
    glideStep_ = glideStep(sampleRate_);
}

ReverbCompressor::~ReverbCompressor() = default;

void ReverbCompressor::sanitizeParams(ReverbCompressorParams* p)
{
    if (!p)
        return;
    clampField(p->max_reduction_db, 0.0f, 30.0f);
    clampField(p->sensitivity, 0.0f, 1.0f);
    clampField(p->absolute_floor_db, -90.0f, -24.0f);
    clampField(p->tail_ms, 80.0f, 1800.0f);
    clampField(p->attack_ms, 1.0f, 200.0f);
    clampField(p->release_ms, 20.0f, 2000.0f);
    clampField(p->detector_low_hz, 60.0f, 1000.0f);
    // Both edges are clamped before the width check, so its correction stays in range: low 1000
    // and high 1200 give high 1300.
    clampField(p->detector_high_hz, 1200.0f, 12000.0f);
    // The detector band stays at least 300 Hz wide.
    if (!(p->detector_high_hz > p->detector_low_hz + 300.0f))
        p->detector_high_hz = p->detector_low_hz + 300.0f;
    clampField(p->low_preserve_hz, 60.0f, 500.0f);
    clampField(p->low_preserve_amount, 0.0f, 1.0f);
    clampField(p->high_damping_hz, 1500.0f, 12000.0f);
    clampField(p->high_damping_db, 0.0f, 18.0f);
    clampField(p->voice_protect, 0.0f, 1.0f);
    clampField(p->artifact_smooth, 0.0f, 1.0f);
    // Negative values are accepted here and count as zero in analyse.
    clampField(p->vad_probability, -1.0f, 1.0f);
    clampField(p->amount, 0.0f, 1.0f);
    clampField(p->mix, 0.0f, 1.0f);
}

void ReverbCompressor::configure(int sampleRate, int channels, const ReverbCompressorParams& params)
{
    ReverbCompressorParams p = params;
    sanitizeParams(&p);
    sampleRate_ = sampleRate <= 0 ? 48000.0f : static_cast<float>(sampleRate);
    channels_ = channels == 1 ? 1 : 2;
    // Starts at the target, so a fresh configuration does not glide; setParams moves only
    // mixTarget_ and lets process approach it.
    mix_ = p.mix;

    if (!fft_)
        fft_ = std::make_unique<RealFft>(kN);
    analysisWindow_.resize(kN);
    for (int k = 0; k < kN; ++k)
        analysisWindow_[k] = std::sqrt(0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(k) / 1023.0f));
    normalisation_.assign(kOverlapLength, 0.0f);
    scratch_.assign(kN, 0.0f);
    for (Channel& c : channel_) {
        c.window.assign(kN, 0.0f);
        c.windowPos = 0;
        c.bins.assign(kBins, {});
        c.power.assign(kBins, 0.0f);
        c.overlapAdd.assign(kOverlapLength, 0.0f);
        c.processed.reset(kProcessedPrefill);
        c.dry.reset(kDryPrefill);
    }
    for (BinState& s : state_) {
        // Tiny positive starting powers keep the first ratios and logarithms finite.
        s.early.assign(kBins, 1e-12f);
        s.previous.assign(kBins, 1e-12f);
        s.gain.assign(kBins, 1.0f);
    }
    noise_.assign(kBins, 1e-12f);
    lateTail_.assign(kBins, 1e-12f);
    mixPower_.assign(kBins, 0.0f);
    binHz_.resize(kBins);
    weightA_.resize(kBins);
    weightB_.resize(kBins);
    weightC_.resize(kBins);
    for (int b = 0; b < kBins; ++b) {
        const float f = static_cast<float>(b) * sampleRate_ / kN;
        binHz_[b] = f;
        // Three voice weightings of which analyse takes the largest per bin. The first peaks from
        // 4.2 to 9.5 kHz, the second is 1 up to 3.5 kHz and falls to 0.55, the third peaks from
        // 5.2 to 7.8 kHz.
        weightA_[b] = 0.65f * smoothStep(1800.0f, 4200.0f, f) * (1.0f - smoothStep(9500.0f, 14000.0f, f)) + 0.35f;
        weightB_[b] = 0.45f * (1.0f - smoothStep(3500.0f, 8500.0f, f)) + 0.55f;
        weightC_[b] = 0.75f * smoothStep(2400.0f, 5200.0f, f) * (1.0f - smoothStep(7800.0f, 11800.0f, f)) + 0.25f;
    }
    detectorWeight_.resize(kBins);
    bandWeight_.resize(kBins);
    lowPreserve_.resize(kBins);
    highDamping_.resize(kBins);
    band_.resize(kBins);

    hopCount_ = 0;
    voiceHold_ = learningHold_ = 0;
    previousMean_ = 1e-12f;
    // Rounded up to whole hops: at 48 kHz, 41.25 becomes 42. The minimum of 1 keeps the division
    // by this count in analyse valid.
    voiceHoldHops_ = std::max(1, static_cast<int>(std::ceil(sampleRate_ * 0.22f / kHop)));
    learningHoldHops_ = std::max(1, static_cast<int>(std::ceil(sampleRate_ * 0.3f / kHop)));

    // Must follow the sample rate, binHz_ and the sizing of the weight vectors, because the
    // coefficients and bin weights are derived from them.
    applyValues(p);

    metrics_.latency_ms.set(1536000.0f / sampleRate_);
    for (auto* cell : {&metrics_.gain_reduction_db, &metrics_.target_reduction_db, &metrics_.tail_confidence,
                       &metrics_.residual_tail_confidence, &metrics_.voice_protect, &metrics_.learning_gate,
                       &metrics_.low_reduction_db, &metrics_.mid_reduction_db, &metrics_.high_reduction_db})
        cell->set(0.0f);
    for (auto* cell : {&metrics_.direct_db, &metrics_.room_db, &metrics_.tail_score_db, &metrics_.noise_floor_db})
        cell->set(-120.0f);
}

void ReverbCompressor::setParams(const ReverbCompressorParams& params)
{
    ReverbCompressorParams p = params;
    sanitizeParams(&p);
    applyValues(p);
}

void ReverbCompressor::applyValues(const ReverbCompressorParams& p)
{
    params_ = p;
    enabled_ = switchOn(p.enable);
    linked_ = switchOn(p.link_channels);
    mixTarget_ = p.mix;
    glideStep_ = glideStep(sampleRate_);
    kTail_ = hopCoef(sampleRate_, p.tail_ms);
    kAttack_ = hopCoef(sampleRate_, p.attack_ms);
    kRelease_ = hopCoef(sampleRate_, p.release_ms);
    kOnset_ = hopCoef(sampleRate_, 35.0f);
    const float floorLinear = std::pow(10.0f, p.absolute_floor_db / 20.0f);
    // Squared amplitude times kN, so it compares directly with bin powers.
    floorPower_ = floorLinear * floorLinear * kN;
    // Before configure the values are just stored; configure calls this again once the bin tables
    // exist.
    if (configured())
        deriveBinWeights();
}

void ReverbCompressor::deriveBinWeights()
{
    const ReverbCompressorParams& p = params_;
    const float lowHz = p.detector_low_hz, highHz = p.detector_high_hz;
    const float preserveHz = p.low_preserve_hz, dampHz = p.high_damping_hz;
    // Counted afresh because the band edges move with the parameters; analyse divides its per-band
    // sums by these counts.
    bandCount_ = {0, 0, 0};
    for (int b = 0; b < kBins; ++b) {
        const float f = binHz_[b];
        float w = 0.0f;
        // With 250 and 6500 Hz the weight climbs from 0 to 1 by 400 Hz, holds until 4875 Hz and
        // returns to 0 at 6500 Hz.
        if (f >= lowHz && f <= highHz)
            w = clamp01((1.0f - smoothStep(0.75f * highHz, highHz, f)) * smoothStep(lowHz, 1.6f * lowHz, f));
        detectorWeight_[b] = w;
        bandWeight_[b] = 0.55f * w + 0.45f;
        // Multiplies the wanted reduction. An amount of 0.85 leaves 0.15 below preserveHz, so 10
        // dB becomes 1.5 dB, and the factor is back at 1 by 2.2 times that frequency.
        lowPreserve_[b] = f <= preserveHz ? 1.0f - p.low_preserve_amount
                                          : 1.0f - (1.0f - smoothStep(preserveHz, 2.2f * preserveHz, f)) * p.low_preserve_amount;
        // Extra depth in dB, added to max_reduction_db in the per-bin law.
        highDamping_[b] = f >= dampHz ? smoothStep(dampHz, std::min(2.2f * dampHz, 0.45f * sampleRate_), f) * p.high_damping_db : 0.0f;
        band_[b] = f < 2.0f * preserveHz ? 0 : (f < dampHz ? 1 : 2);
        ++bandCount_[band_[b]];
    }
}

void ReverbCompressor::process(float* buf, uint32_t frames, uint32_t channels)
{
    // A unit that was never configured has no buffers: it passes audio as if disabled.
    if (!enabled_ || !buf || frames == 0 || channels == 0 || !(params_.max_reduction_db > 0.0f) || !configured())
        return;
    // Channels past the second are neither analysed nor written.
    const int analysed = channels < 2 ? 1 : 2;

    for (uint32_t i = 0; i < frames; ++i) {
        float* frame = buf + static_cast<size_t>(i) * channels;
        mix_ += (mixTarget_ - mix_) * glideStep_;
        for (int c = 0; c < analysed; ++c) {
            Channel& ch = channel_[c];
            ch.dry.push(frame[c]);
            ch.window[ch.windowPos] = frame[c];
            // After the step this index points at the oldest sample, which is where analyse starts
            // reading. The mask wraps correctly because kN is a power of two.
            ch.windowPos = (ch.windowPos + 1) & (kN - 1);
        }
        // The count survives between calls, so hops do not depend on the block size. It runs
        // before the pops below so that the new hop is queued first.
        if (++hopCount_ == kHop) {
            analyse(analysed);
            emit(analysed);
            hopCount_ = 0;
        }
        for (int c = 0; c < analysed; ++c) {
            Channel& ch = channel_[c];
            const float p = ch.processed.pop();
            const float d = ch.dry.pop();
            // A mix of 0 gives the delayed dry sample and 1 the processed one.
            frame[c] = d + mix_ * (p - d);
        }
    }
}

void ReverbCompressor::analyse(int channels)
{
    const ReverbCompressorParams& prm = params_;
    const float sens = prm.sensitivity;
    const float protect = prm.voice_protect;
    const float floorDb = prm.absolute_floor_db;
    const float pf = floorPower_;

    // 1. Spectra and the channels' mean power.
    for (int c = 0; c < channels; ++c) {
        Channel& ch = channel_[c];
        for (int k = 0; k < kN; ++k)
            scratch_[k] = analysisWindow_[k] * ch.window[(ch.windowPos + k) & (kN - 1)];
        fft_->forward(scratch_.data(), ch.bins.data());
        for (int b = 0; b < kBins; ++b)
            ch.power[b] = std::norm(ch.bins[b]);
    }
    const float perChannel = 1.0f / static_cast<float>(channels);
    for (int b = 0; b < kBins; ++b) {
        float s = channel_[0].power[b];
        if (channels > 1)
            s += channel_[1].power[b];
        // Averages powers rather than samples, so channels in opposite phase do not cancel.
        mixPower_[b] = s * perChannel;
    }

    // 2. Weighted means over the detector band.
    const std::vector<float>& early0 = state_[0].early;
    float sumW = 0.0f, sumS = 0.0f, sumN = 0.0f, sumA = 0.0f, sumT = 0.0f;
    for (int b = 0; b < kBins; ++b) {
        // Keeps the noise estimate at least a quarter of the floor power, even after long silence.
        noise_[b] = std::max(noise_[b], 0.25f * pf);
        const float w = detectorWeight_[b];
        sumW += w;
        sumS += w * mixPower_[b];
        sumN += w * noise_[b];
        sumA += w * early0[b];
        sumT += w * kTail_ * lateTail_[b];
    }
    float sm = 0.0f, nm = 0.0f, am = 0.0f, tm = 0.0f;
    // If no bin carries detector weight the means stay zero; presence and the tail confidence are
    // then zero too, and no reduction is requested.
    if (sumW > 1e-6f) {
        sm = sumS / sumW;
        nm = sumN / sumW;
        am = sumA / sumW;
        tm = sumT / sumW;
    }

    // 3. Levels.
    const float tailScale = 0.35f * sens + 0.85f;
    const float directDb = transformDb(sm - 0.35f * nm);
    const float roomDb = transformDb(std::max(tailScale * tm, am) - 0.45f * nm);
    const float noiseDb = transformDb(nm);

    // 4. Presence, onset, voice and directness.
    const float presence = smoothStep(pf, 16.0f * pf, std::max(sm - 0.35f * nm, 1e-12f));
    const float onsetDb = fast::powerToDb((sm + 1e-12f) / (previousMean_ + 1e-12f));
    // A rise of 0.9 dB over the last hop counts as nothing and 7 dB as a full onset.
    const float onset = ease(clamp01((onsetDb - 0.9f) / 6.1f)) * presence;
    const float voice = clamp01(prm.vad_probability);
    const float directness = roomDb > floorDb + 6.0f ? ease(clamp01((directDb - roomDb + 3.0f) / 9.0f)) * presence : 0.0f;

    // 5. Holds.
    const float voiceCue = std::max({0.65f * voice, onset, 0.75f * directness});
    if (voiceCue > 0.25f)
        voiceHold_ = voiceHoldHops_;
    const float learnCue = std::max(0.75f * directness, onset);
    if (learnCue > 0.2f)
        learningHold_ = learningHoldHops_;
    const float held = clamp01(static_cast<float>(voiceHold_) / static_cast<float>(voiceHoldHops_));
    if (voiceHold_ > 0)
        --voiceHold_;
    const bool learning = learningHold_ == 0;
    if (learningHold_ > 0)
        --learningHold_;

    // 6. Voice protections and the learning scale.
    const float protectA = clamp01(std::max(0.8f * held, voiceCue) * protect);
    const float protectB = clamp01(std::max(0.55f * held, learnCue) * protect);
    const float learnScale = 0.92f * clamp01(std::max({0.35f * directness, onset, 0.15f * voice})) + 0.08f;

    // 7. Tail score and gates.
    const float tailScore = roomDb - std::max(noiseDb - 9.0f, floorDb);
    // Higher sensitivity needs less room level above the reference: full confidence takes 18 dB at
    // 0 and 6 dB at 1.
    const float tailConf = smoothStep(0.0f, 18.0f - 12.0f * sens, tailScore);
    const float tailGate = ((1.0f - protectB) * 0.55f + 0.45f) * presence * tailConf;
    const float directPresence = smoothStep(floorDb + 16.0f, floorDb + 32.0f, directDb);
    // Grows up to 13 as the direct level sinks from 32 to 16 dB above the floor, so tails left on
    // their own are cut harder.
    const float tailBoost = 1.0f + 12.0f * tailConf * (1.0f - directPresence);
    const float noiseFactor = clamp01((noiseDb + 58.0f) / 20.0f);
    const float weightCScale = 1.0f + 0.35f * ease(noiseFactor);

    const float tailProbHigh = std::max(0.34f - 0.24f * sens, 0.045f);
    const float reductionScale = (1.05f * sens + 0.75f) * tailBoost * prm.amount;
    // Limit in dB for a fully protected bin: 1.7 with voice_protect at 0 and 0.65 at 1.
    const float protectedCap = 1.05f * (1.0f - protect) + 0.65f;
    const float residualShare = 0.24f * sens + 0.12f;
    const float lateShare = 0.38f * sens + 0.18f;
    const float lateRate = 0.075f * sens + 0.045f;
    const float smooth = prm.artifact_smooth;

    float maxReduction = 0.0f, maxTarget = 0.0f, maxTail = 0.0f, maxResidual = 0.0f;
    float maxProtect = 0.0f, maxLearning = 0.0f;
    std::array<float, 3> bandSum{};

    // 8. The per-bin law, channel 0 first.
    for (int c = 0; c < channels; ++c) {
        Channel& ch = channel_[c];
        // Linked channels share one state, so channel 1 reads what channel 0 wrote in this same
        // hop and the loop order affects the result. noise_ and lateTail_ are shared even when
        // unlinked.
        BinState& st = state_[linked_ ? 0 : c];
        for (int b = 0; b < kBins; ++b) {
            const float g = ch.power[b];
            const float nb = noise_[b];
            const float prev = st.previous[b];

            const float a = kTail_ * st.early[b];
            const float t = kTail_ * lateTail_[b];
            // Room power expected now: the larger of the two decayed estimates, less part of the
            // noise.
            const float rev = std::max(0.0f, std::max(tailScale * t, a) - 0.45f * nb);
            const float dir = std::max(0.0f, g - 0.35f * nb);
            // Share of the room in the bin's power; equal room and direct parts give 0.5.
            const float q = clamp01(rev / (rev + dir + 1e-12f));
            const float pb = smoothStep(0.25f * pf, 16.0f * pf, dir);

            const float rise = std::max(0.0f, (g - prev) / (prev + 1e-9f));
            const float po = protect * ease(clamp01((rise - 0.04f) / 0.91f));
            const float directOverRoom = fast::powerToDb(std::max(g, 1e-12f) / std::max(rev, 1e-12f));
            const float l = protect * ease(clamp01((directOverRoom + 9.0f) / 12.0f)) * pb;

            const float omega = clamp01(std::max({weightC_[b] * weightCScale, weightA_[b], weightB_[b]}));
            const float lw = l * omega;
            const float pa = clamp01(std::max({lw, po, protectA}));
            const float pbb = clamp01(std::max({lw, po, protectB}));

            const float b4 = bandWeight_[b];
            const float hd = highDamping_[b];
            const float tp = smoothStep(0.008f, tailProbHigh, q);
            const float tr = 1.0f - ease(clamp01((rise - 0.18f) / 1.42f));
            const float decayDb = fast::powerToDb((prev + 1e-12f) / (g + 1e-12f));
            // Needs the bin to be falling: 0.5 dB per hop counts as nothing, 9 dB as full decay.
            // The residual score rs is zero without it.
            const float dy = ease(clamp01((decayDb - 0.5f) / 8.5f));
            const float g8 = 0.9f * (1.0f - pbb) + 0.1f;

            const float rs = tailConf * pb * tr * dy * g8 * (0.55f * b4 + 0.45f);
            const float ts = tailGate * tp * pb * g8 * (0.55f * tr + 0.45f) + residualShare * rs;

            const float pw = ease(clamp01((pa - 0.3f) / 0.6f));
            const float depth = hd + prm.max_reduction_db;
            // Slides from full depth to the protected cap. With a depth of 12 dB, a cap of 0.65
            // and pa at 0.6, pw is 0.5 and the limit 6.3 dB.
            const float rMax = protectedCap * pw + (1.0f - pw) * depth;
            const float rWanted = ts * depth * lowPreserve_[b] * b4 * (0.78f * (1.0f - pa) + 0.22f) * reductionScale;
            const float r = std::min(rMax, rWanted);

            const float gt = fast::dbToLinear(-r);
            float& gs = st.gain[b];
            // A falling gain uses the attack; a recovering one uses the 35 ms coefficient when a
            // rise or voice is present, so speech reopens sooner than with a longer release.
            const float k = gt < gs ? kAttack_ : (std::max(po, protectA) > 0.35f ? kOnset_ : kRelease_);
            gs = (1.0f - k) * gt + k * gs;

            const float boost = fast::dbToLinear(std::min(0.45f * r * lw, 1.5f));
            // The lower bound stops a slow gs from holding a cut deeper than the present limit,
            // and the upper bound keeps the boost from amplifying.
            const float v = std::min(1.0f, std::max(fast::dbToLinear(-rMax), boost * ((1.0f - smooth) * gt + smooth * gs)));
            ch.bins[b] *= v;

            // The noise estimate falls by 3% of the gap in steady passages and 0.3% otherwise.
            // Upward, the capped input limits growth to about 0.25% of itself plus a sliver of the
            // floor, so loud speech hardly lifts it.
            const float rho = (onset < 0.12f && protectB < 0.2f && rise < 0.2f) ? 0.03f : 0.003f;
            float& n = noise_[b];
            if (n > g)
                n = (1.0f - rho) * n + rho * g;
            else
                n = 0.99965f * n + 3.5e-4f * std::min(8.0f * n + pf, g);

            const float lg = clamp01((0.75f * b4 + 0.25f) * learnScale);
            float e1 = 0.0f, e2 = 0.0f;
            if (learning) {
                const float e = std::max(0.0f, g - 0.3f * n);
                e1 = 0.18f * e * ts;
                e2 = (1.0f - 0.68f * l) * lg * e * (1.0f - 0.38f * voice);
            }
            const float lt = std::max(0.0f, g - 0.4f * n) * rs * lateShare * (1.0f - 0.55f * l) * (1.0f - 0.3f * voice);
            // The outer maximum lets new evidence raise the late tail but not pull it below its
            // normal decay t.
            if (learning || (pbb < 0.22f && onset < 0.18f))
                lateTail_[b] = std::max((1.0f - lateRate) * t + lateRate * lt, t);
            else
                lateTail_[b] = t;
            // Without learning e1 and e2 are zero, so the early estimate just decays. g is the
            // power before the gain, which keeps the unit's own cuts out of the next comparison.
            st.early[b] = std::max({e1, e2, a});
            st.previous[b] = g;

            const float reductionDb = -fast::linearToDb(std::max(v, 1e-6f));
            maxReduction = std::max(maxReduction, reductionDb);
            maxTarget = std::max(maxTarget, r);
            maxTail = std::max(maxTail, ts);
            maxResidual = std::max(maxResidual, rs);
            maxProtect = std::max({maxProtect, po, protectA});
            maxLearning = std::max(maxLearning, lg);
            bandSum[band_[b]] += reductionDb;
        }
        fft_->inverse(ch.bins.data(), scratch_.data());
        for (int k = 0; k < kN; ++k)
            ch.overlapAdd[k] += scratch_[k] * analysisWindow_[k];
    }

    // 9. Normalisation.
    for (int k = 0; k < kN; ++k)
        normalisation_[k] += analysisWindow_[k] * analysisWindow_[k];
    // Written after the onset test, which needs the mean of the preceding hop.
    previousMean_ = sm;

    // 10. Metrics.
    metrics_.gain_reduction_db.set(maxReduction);
    metrics_.target_reduction_db.set(maxTarget);
    metrics_.tail_confidence.set(maxTail);
    metrics_.residual_tail_confidence.set(maxResidual);
    metrics_.voice_protect.set(maxProtect);
    metrics_.learning_gate.set(maxLearning);
    metrics_.tail_score_db.set(std::max(-120.0f, tailScore));
    metrics_.direct_db.set(directDb);
    metrics_.room_db.set(roomDb);
    metrics_.noise_floor_db.set(noiseDb);
    const auto bandMean = [&](int band) {
        const int count = bandCount_[band] * channels;
        // A band can hold no bins, for instance when damping starts above half the sample rate; it
        // then reports 0.
        return count > 0 ? bandSum[band] / static_cast<float>(count) : 0.0f;
    };
    metrics_.low_reduction_db.set(bandMean(0));
    metrics_.mid_reduction_db.set(bandMean(1));
    metrics_.high_reduction_db.set(bandMean(2));
}

void ReverbCompressor::emit(int channels)
{
    for (int c = 0; c < channels; ++c) {
        Channel& ch = channel_[c];
        for (int i = 0; i < kHop; ++i) {
            // These entries receive no further windows. The division undoes the squared window,
            // also during start-up when fewer windows overlap; near-zero sums divide by 1 instead.
            const float norm = normalisation_[i] > 1e-6f ? normalisation_[i] : 1.0f;
            ch.processed.push(ch.overlapAdd[i] / norm);
        }
    }
    auto shift = [](std::vector<float>& v) {
        std::copy(v.begin() + kHop, v.end(), v.begin());
        std::fill(v.end() - kHop, v.end(), 0.0f);
    };
    for (int c = 0; c < channels; ++c)
        shift(channel_[c].overlapAdd);
    // Shifted after both channels have been divided by it, keeping it aligned with their buffers.
    shift(normalisation_);
}

} // namespace kavo::dsp
