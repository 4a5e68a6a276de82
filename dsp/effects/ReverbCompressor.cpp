#include "dsp/effects/ReverbCompressor.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/FastMath.h"
#include "dsp/core/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr int kN = ReverbCompressor::kFftSize;
constexpr int kBins = ReverbCompressor::kBins;
constexpr int kPadded = ReverbCompressor::kPaddedBins;
constexpr int kHop = ReverbCompressor::kHop;
constexpr int kOverlapLength = kN + kHop; // 1280
constexpr float kTransformDb = 30.1029996f; // 10 log10(1024)
// The processed path lags by the window (1024) plus two hops of queue; the dry path is
// delayed by the same amount so a partial mix never comb-filters.
constexpr uint32_t kProcessedPrefill = 768;
constexpr uint32_t kDryPrefill = ReverbCompressor::kLatencySamples;

// The per-bin law's tile: 13 groups of eight, five tiles to the padded spectrum.
constexpr int kLawTile = 104;
static_assert(kPadded % 8 == 0 && kPadded >= kBins && kPadded % kLawTile == 0 && kLawTile % 8 == 0);
// S(x) for x in 0..1
float ease(float x) { return (3.0f - 2.0f * x) * x * x; }

float smoothStep(float a, float b, float x)
{
    if (a >= b)
        return x >= b ? 1.0f : 0.0f;
    return ease(clamp01((x - a) / (b - a)));
}

// dB of a power in the scale of the 1024-point transform.
float transformDb(float p) { return fast::powerToDb(p, 1e-12f) - kTransformDb; }

float hopCoef(float fs, float ms) { return std::exp(-256000.0f / (fs * ms)); }

using fast::M4;
using fast::V4;
using fast::load;
using fast::splat;
using fast::store;

// The eight-lane law's bounds as held splats: one max or min instruction each.
KAVO_V4_INLINE fast::V8 max0(fast::V8 a) { return fast::max(a, fast::splat8Held(0.0f)); }
KAVO_V4_INLINE fast::V8 clamp01(fast::V8 x) { return fast::min(fast::max(x, fast::splat8Held(0.0f)), fast::splat8Held(1.0f)); }
// For four or eight lanes (V4, V8).
template <typename V>
KAVO_V4_INLINE V max0(V a) { return fast::max(a, V{}); }
template <typename V>
KAVO_V4_INLINE V clamp01(V x) { return fast::min(fast::max(x, V{}), V{} + 1.0f); }
template <typename V>
KAVO_V4_INLINE V ease(V x) { return (3.0f - 2.0f * x) * x * x; }
// smooth(a, b, x) for a < b, with invSpan = 1 / (b - a).
template <typename V>
KAVO_V4_INLINE V smoothStep(V x, float a, float invSpan) { return ease(clamp01((x - a) * invSpan)); }

constexpr float kDbToLog2 = 0.166096405f; // 10^(x / 20) = 2^(x * this)
constexpr float kLog2ToPowerDb = 3.01029996f;
constexpr float kLog2ToDb = 6.02059991f;

} // namespace

ReverbCompressor::ReverbCompressor()
{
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
    sanitizeByTable(kReverbCompressorFields, *p);
    // The detector band stays at least 300 Hz wide.
    if (!(p->detector_high_hz > p->detector_low_hz + 300.0f))
        p->detector_high_hz = p->detector_low_hz + 300.0f;
}

void ReverbCompressor::configure(int sampleRate, int channels, const ReverbCompressorParams& params)
{
    ReverbCompressorParams p = params;
    sanitizeParams(&p);
    sampleRate_ = sampleRate <= 0 ? 48000.0f : static_cast<float>(sampleRate);
    channels_ = channels == 1 ? 1 : 2;
    mix_ = p.mix;

    if (!fft_)
        fft_ = std::make_unique<RealFft>(kN);
    analysisWindow_.resize(kN);
    // Locals, not vectors: a configured unit's reset configures again on the real-time thread.
    std::array<float, kN> windowSquared;
    for (int k = 0; k < kN; ++k) {
        analysisWindow_[k] = std::sqrt(0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(k) / 1023.0f));
        windowSquared[k] = analysisWindow_[k] * analysisWindow_[k];
    }
    // What overlap-add normalises each emitted hop by: the squared windows of the hops
    // analysed so far that reach it, summed hop after hop as they overlap (the first three
    // hops see fewer windows, every later one the same four).
    normalisation_.assign(kNormalisationRows * kHop, 0.0f);
    std::array<float, kOverlapLength> overlapping{};
    for (int row = 0; row < kNormalisationRows; ++row) {
        for (int k = 0; k < kN; ++k)
            overlapping[k] += windowSquared[k];
        std::copy_n(overlapping.begin(), kHop, normalisation_.begin() + row * kHop);
        std::copy(overlapping.begin() + kHop, overlapping.end(), overlapping.begin());
        std::fill(overlapping.end() - kHop, overlapping.end(), 0.0f);
    }
    normalisationRow_ = 0;
    scratch_.assign(kN, 0.0f);
    for (Channel& c : channel_) {
        c.window.assign(2 * kN, 0.0f);
        c.windowPos = 0;
        c.bins.assign(kBins, {});
        c.power.assign(kPadded, 0.0f);
        c.overlapAdd.assign(kOverlapLength, 0.0f);
        c.overlapStart = 0;
        for (SampleFifo* queue : {&c.processed, &c.dry}) {
            if (queue->capacity() != kQueueCapacity)
                queue->allocate(kQueueCapacity);
            queue->clear();
        }
        c.processed.pushZeros(kProcessedPrefill);
        c.dry.pushZeros(kDryPrefill);
    }
    for (BinState& s : state_) {
        s.early.assign(kPadded, 1e-12f);
        s.previous.assign(kPadded, 1e-12f);
        s.previousLog.assign(kPadded, fast::log2(2e-12f));
        s.gain.assign(kPadded, 1.0f);
    }
    noise_.assign(kPadded, 1e-12f);
    lateTail_.assign(kPadded, 1e-12f);
    mixPower_.assign(kPadded, 0.0f);
    binHz_.resize(kPadded);
    weightAB_.resize(kPadded);
    weightC_.resize(kPadded);
    realBin_.resize(kPadded);
    for (int b = 0; b < kPadded; ++b) {
        realBin_[b] = b < kBins ? 1.0f : 0.0f;
        const float f = static_cast<float>(b) * sampleRate_ / kN;
        binHz_[b] = f;
        const float weightA = 0.65f * smoothStep(1800.0f, 4200.0f, f) * (1.0f - smoothStep(9500.0f, 14000.0f, f)) + 0.35f;
        const float weightB = 0.45f * (1.0f - smoothStep(3500.0f, 8500.0f, f)) + 0.55f;
        weightAB_[b] = weightA > weightB ? weightA : weightB; // as the law's max
        weightC_[b] = 0.75f * smoothStep(2400.0f, 5200.0f, f) * (1.0f - smoothStep(7800.0f, 11800.0f, f)) + 0.25f;
    }
    detectorWeight_.resize(kPadded);
    bandWeight_.resize(kPadded);
    lowPreserve_.resize(kPadded);
    depth_.resize(kPadded);
    for (auto& mask : bandMask_)
        mask.resize(kPadded);

    hopCount_ = 0;
    voiceHold_ = learningHold_ = 0;
    previousMean_ = 1e-12f;
    voiceHoldHops_ = std::max(1, static_cast<int>(std::ceil(sampleRate_ * 0.22f / kHop)));
    learningHoldHops_ = std::max(1, static_cast<int>(std::ceil(sampleRate_ * 0.3f / kHop)));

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
    const float floorLinear = dbToLin(p.absolute_floor_db);
    floorPower_ = floorLinear * floorLinear * kN;
    if (configured())
        deriveBinWeights();
}

void ReverbCompressor::deriveBinWeights()
{
    const ReverbCompressorParams& p = params_;
    const float lowHz = p.detector_low_hz, highHz = p.detector_high_hz;
    const float preserveHz = p.low_preserve_hz, dampHz = p.high_damping_hz;
    bandCount_ = {0, 0, 0};
    for (int b = 0; b < kPadded; ++b) {
        const float f = binHz_[b];
        float w = 0.0f;
        if (f >= lowHz && f <= highHz)
            w = clamp01((1.0f - smoothStep(0.75f * highHz, highHz, f)) * smoothStep(lowHz, 1.6f * lowHz, f));
        detectorWeight_[b] = w;
        bandWeight_[b] = 0.55f * w + 0.45f;
        lowPreserve_[b] = f <= preserveHz ? 1.0f - p.low_preserve_amount
                                          : 1.0f - (1.0f - smoothStep(preserveHz, 2.2f * preserveHz, f)) * p.low_preserve_amount;
        const float highDamping = f >= dampHz ? smoothStep(dampHz, std::min(2.2f * dampHz, 0.45f * sampleRate_), f) * p.high_damping_db : 0.0f;
        depth_[b] = highDamping + p.max_reduction_db;
        const int band = f < 2.0f * preserveHz ? 0 : (f < dampHz ? 1 : 2);
        for (int n = 0; n < 3; ++n)
            bandMask_[n][b] = n == band ? realBin_[b] : 0.0f;
        if (b < kBins)
            ++bandCount_[band];
    }
    for (int g = 0; g < kPadded / 8; ++g) {
        int band = -1;
        for (int n = 0; n < 3 && band < 0; ++n) {
            bool whole = true;
            for (int b = 8 * g; b < 8 * g + 8; ++b)
                whole = whole && bandMask_[n][b] == 1.0f;
            band = whole ? n : -1;
        }
        groupBand_[g] = static_cast<int8_t>(band);
    }
}

KAVO_DSP_HOT void ReverbCompressor::processBlock(float* buf, uint32_t frames, uint32_t channels)
{
    // A unit that was never configured has no buffers: it passes audio as if disabled.
    if (!enabled_ || !buf || frames == 0 || channels == 0 || !(params_.max_reduction_db > 0.0f) || !configured())
        return;
    const int analysed = channels < 2 ? 1 : 2;

    // Runs up to the next hop boundary: every sample of the run enters the queues and the
    // window, the analysis runs when the run completes a hop, then the run's output leaves
    // the queues. The processed queue holds more than a hop ahead of what the analysis
    // appends, so this gives the output of a sample-by-sample loop.
    float mixes[kHop];
    for (uint32_t i = 0; i < frames;) {
        const uint32_t n = std::min<uint32_t>(frames - i, static_cast<uint32_t>(kHop - hopCount_));
        float mix = mix_;
        if (mix + (mixTarget_ - mix) * glideStep_ == mix) {
            // The glide has settled: every step leaves the mix as it is.
            std::fill_n(mixes, n, mix);
        } else {
            for (uint32_t j = 0; j < n; ++j) {
                mix += (mixTarget_ - mix) * glideStep_;
                mixes[j] = mix;
            }
        }
        mix_ = mix;
        float* first = buf + static_cast<size_t>(i) * channels;
        for (int c = 0; c < analysed; ++c) {
            Channel& ch = channel_[c];
            float* window = ch.window.data();
            size_t pos = ch.windowPos;
            float run[kHop];
            for (uint32_t j = 0; j < n; ++j)
                run[j] = first[static_cast<size_t>(j) * channels + c];
            // The run into the window and its copy a window further on, in the pieces before
            // and after the ring's end.
            const size_t head = std::min<size_t>(n, kN - pos);
            for (float* to : {window + pos, window + pos + kN})
                std::copy_n(run, head, to);
            for (float* to : {window, window + kN})
                std::copy_n(run + head, n - head, to);
            ch.windowPos = (pos + n) & (kN - 1);
            ch.dry.push(run, n);
        }
        hopCount_ += static_cast<int>(n);
        if (hopCount_ == kHop) {
            analyse(analysed);
            emit(analysed);
            hopCount_ = 0;
        }
        for (int c = 0; c < analysed; ++c) {
            Channel& ch = channel_[c];
            // Both queues hold more than a run at every point, so neither pop fails; a failure
            // (queues that could not be allocated) gives silence rather than stale samples.
            float processed[kHop], dry[kHop];
            if (!ch.processed.pop(processed, n))
                std::fill_n(processed, n, 0.0f);
            if (!ch.dry.pop(dry, n))
                std::fill_n(dry, n, 0.0f);
            for (uint32_t j = 0; j < n; ++j)
                first[static_cast<size_t>(j) * channels + c] = dry[j] + mixes[j] * (processed[j] - dry[j]);
        }
        i += n;
    }
}

// The per-hop values that the per-bin law reads.
struct ReverbCompressor::HopValues {
    float pf, tailScale, protect, protectA, protectB, voice;
    bool learning, quietOnset, noiseLearnsFast;
    float tailConf, tailGate, weightCScale, learnScale, tailProbInvSpan, reductionScale;
    float protectedCap, residualShare, lateShare, lateRate;
};

KAVO_DSP_HOT void ReverbCompressor::analyse(int channels)
{
    const ReverbCompressorParams& prm = params_;
    const float sens = prm.sensitivity;
    const float protect = prm.voice_protect;
    const float floorDb = prm.absolute_floor_db;
    const float pf = floorPower_;

    // 1. Spectra and the channels' mean power.
    for (int c = 0; c < channels; ++c) {
        Channel& ch = channel_[c];
        const float* in = &ch.window[ch.windowPos];
        for (int k = 0; k < kN; k += 8)
            store(&scratch_[k], fast::load8(&analysisWindow_[k]) * fast::load8(in + k));
        fft_->forward(scratch_.data(), ch.bins.data());
        // |X|^2 of four interleaved (re, im) bins at a time; bin 512 on its own.
        const float* re = reinterpret_cast<const float*>(ch.bins.data());
        for (int b = 0; b < kBins - 1; b += 4) {
            const V4 first = load(re + 2 * b), second = load(re + 2 * b + 4);
            const V4 a = first * first, c = second * second;
            store(&ch.power[b], __builtin_shufflevector(a, c, 0, 2, 4, 6) + __builtin_shufflevector(a, c, 1, 3, 5, 7));
        }
        ch.power[kBins - 1] = std::norm(ch.bins[kBins - 1]);
    }
    // One channel's power is its own mean.
    const float* mixPower = channel_[0].power.data();
    if (channels > 1) {
        const float perChannel = 1.0f / static_cast<float>(channels);
        for (int b = 0; b < kPadded; b += 4)
            store(&mixPower_[b], (load(&channel_[0].power[b]) + load(&channel_[1].power[b])) * perChannel);
        mixPower = mixPower_.data();
    }

    // 2. Weighted means over the detector band (the padding bins weigh 0).
    const std::vector<float>& early0 = state_[0].early;
    V4 sumW = splat(0.0f), sumS = sumW, sumN = sumW, sumA = sumW, sumT = sumW;
    for (int b = 0; b < kPadded; b += 4) {
        const V4 n = fast::max(load(&noise_[b]), splat(0.25f * pf));
        store(&noise_[b], n);
        const V4 w = load(&detectorWeight_[b]);
        sumW += w;
        sumS += w * load(mixPower + b);
        sumN += w * n;
        sumA += w * load(&early0[b]);
        sumT += w * kTail_ * load(&lateTail_[b]);
    }
    float sm = 0.0f, nm = 0.0f, am = 0.0f, tm = 0.0f;
    const float weights = fast::sum(sumW);
    if (weights > 1e-6f) {
        sm = fast::sum(sumS) / weights;
        nm = fast::sum(sumN) / weights;
        am = fast::sum(sumA) / weights;
        tm = fast::sum(sumT) / weights;
    }

    // 3. Levels.
    const float tailScale = 0.35f * sens + 0.85f;
    const float directDb = transformDb(sm - 0.35f * nm);
    const float roomDb = transformDb(std::max(tailScale * tm, am) - 0.45f * nm);
    const float noiseDb = transformDb(nm);

    // 4. Presence, onset, voice and directness.
    const float presence = smoothStep(pf, 16.0f * pf, std::max(sm - 0.35f * nm, 1e-12f));
    const float onsetDb = fast::powerToDb((sm + 1e-12f) / (previousMean_ + 1e-12f), 1e-12f);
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
    const float tailConf = smoothStep(0.0f, 18.0f - 12.0f * sens, tailScore);
    const float tailGate = ((1.0f - protectB) * 0.55f + 0.45f) * presence * tailConf;
    const float directPresence = smoothStep(floorDb + 16.0f, floorDb + 32.0f, directDb);
    const float tailBoost = 1.0f + 12.0f * tailConf * (1.0f - directPresence);
    const float noiseFactor = clamp01((noiseDb + 58.0f) / 20.0f);
    const float weightCScale = 1.0f + 0.35f * ease(noiseFactor);

    HopValues hop;
    hop.pf = pf;
    hop.tailScale = tailScale;
    hop.protect = protect;
    hop.protectA = protectA;
    hop.protectB = protectB;
    hop.voice = voice;
    hop.learning = learning;
    hop.quietOnset = onset < 0.18f;
    hop.noiseLearnsFast = onset < 0.12f && protectB < 0.2f;
    hop.tailConf = tailConf;
    hop.tailGate = tailGate;
    hop.weightCScale = weightCScale;
    hop.learnScale = learnScale;
    hop.tailProbInvSpan = 1.0f / (std::max(0.34f - 0.24f * sens, 0.045f) - 0.008f);
    hop.reductionScale = (1.05f * sens + 0.75f) * tailBoost * prm.amount;
    hop.protectedCap = 1.05f * (1.0f - protect) + 0.65f;
    hop.residualShare = 0.24f * sens + 0.12f;
    hop.lateShare = 0.38f * sens + 0.18f;
    hop.lateRate = 0.075f * sens + 0.045f;

    // 8. The per-bin law, channel 0 first; then resynthesis.
    trackers_ = {};
    for (int c = 0; c < channels; ++c) {
        Channel& ch = channel_[c];
        applyBinLaw(ch, state_[linked_ ? 0 : c], hop);
        fft_->inverse(ch.bins.data(), scratch_.data());
        // From the next hop on, in the two pieces before and after the ring's end.
        float* const start = ch.overlapAdd.data() + ch.overlapStart;
        const int head = std::min(kN, kOverlapLength - ch.overlapStart);
        for (int k = 0; k < head; k += 8)
            store(start + k, fast::load8(start + k) + fast::load8(&scratch_[k]) * fast::load8(&analysisWindow_[k]));
        float* const wrapped = start - kOverlapLength;
        for (int k = head; k < kN; k += 8)
            store(wrapped + k, fast::load8(wrapped + k) + fast::load8(&scratch_[k]) * fast::load8(&analysisWindow_[k]));
    }

    previousMean_ = sm;

    // 10. Metrics.
    metrics_.gain_reduction_db.set(trackers_.reduction);
    metrics_.target_reduction_db.set(trackers_.target);
    metrics_.tail_confidence.set(trackers_.tail);
    metrics_.residual_tail_confidence.set(trackers_.residual);
    metrics_.voice_protect.set(trackers_.protect);
    metrics_.learning_gate.set(trackers_.learning);
    metrics_.tail_score_db.set(std::max(-120.0f, tailScore));
    metrics_.direct_db.set(directDb);
    metrics_.room_db.set(roomDb);
    metrics_.noise_floor_db.set(noiseDb);
    const auto bandMean = [&](int band) {
        const int count = bandCount_[band] * channels;
        return count > 0 ? trackers_.bandSum[band] / static_cast<float>(count) : 0.0f;
    };
    metrics_.low_reduction_db.set(bandMean(0));
    metrics_.mid_reduction_db.set(bandMean(1));
    metrics_.high_reduction_db.set(bandMean(2));
}

KAVO_DSP_HOT void ReverbCompressor::applyBinLaw(Channel& ch, BinState& st, const HopValues& h)
{
    using V = fast::V8;
    using M = fast::M8;
    constexpr auto splatV = fast::splat8;
    const ReverbCompressorParams& prm = params_;
    const V zero = splatV(0.0f), one = fast::splat8Held(1.0f);
    const V protectA = splatV(h.protectA), protectB = splatV(h.protectB);
    const V kAttack = splatV(kAttack_), kOnset = splatV(kOnset_), kRelease = splatV(kRelease_);
    const float presenceInvSpan = 1.0f / (15.75f * h.pf);
    const float smooth = prm.artifact_smooth;
    const float voiceShare = 1.0f - 0.38f * h.voice, lateVoiceShare = 1.0f - 0.3f * h.voice;
    const M allLanes = splatV(0.0f) == splatV(0.0f), noLanes = splatV(0.0f) != splatV(0.0f);
    V maxReduction = zero, maxTarget = zero, maxTail = zero, maxResidual = zero, maxProtect = zero, maxLearning = zero;
    V bandSum[3] = {zero, zero, zero};

    // Two passes over each tile of bins: one iteration of the whole law is a chain of
    // dependent steps (two logarithms, a 2^x and a third logarithm in a row) too long for the
    // processor to overlap with the next, so the law up to the wanted reduction runs first,
    // bin after bin, and hands what the rest needs over in `w`. A tile's hand-over stays in
    // the first-level cache (a whole spectrum's would not, beside the per-bin arrays). Each
    // bin gets the same operations as in one pass, and the trackers see the bins in order.
    struct alignas(32) LawScratch {
        float r[kLawTile], rMax[kLawTile], lw[kLawTile], l[kLawTile], onsetProtect[kLawTile], pbb[kLawTile];
        float rs[kLawTile], ts[kLawTile], rise[kLawTile], gLog[kLawTile];
    } w;
    for (int tile = 0; tile < kPadded; tile += kLawTile) {
        for (int b = tile; b < tile + kLawTile; b += 8) {
            const int i = b - tile;
            const V g = fast::load8(&ch.power[b]);
            const V nb = fast::load8(&noise_[b]);
            const V prev = fast::load8(&st.previous[b]);

            // 1. Decayed tails, reverberant and direct power, tail ratio and presence.
            const V a = kTail_ * fast::load8(&st.early[b]);
            const V t = kTail_ * fast::load8(&lateTail_[b]);
            const V rev = max0(fast::max(h.tailScale * t, a) - 0.45f * nb);
            const V dir = max0(g - 0.35f * nb);
            const V q = clamp01(rev / (rev + dir + 1e-12f));
            const V pb = smoothStep(dir, 0.25f * h.pf, presenceInvSpan);
            // 2. Onset ratio and protection.
            const V rise = max0((g - prev) / (prev + 1e-9f));
            const V po = h.protect * smoothStep(rise, 0.04f, 1.0f / 0.91f);
            // 3. Directness: dB(G) - dB(R).
            const V gLog = fast::log2(g + 1e-12f);
            const V directOverRoom = kLog2ToPowerDb * (gLog - fast::log2(fast::max(rev, fast::splat8Held(1e-12f))));
            const V l = h.protect * smoothStep(directOverRoom, -9.0f, 1.0f / 12.0f) * pb;
            // 4-5. Frequency weight and protections.
            const V omega = clamp01(fast::max(fast::load8(&weightC_[b]) * h.weightCScale, fast::load8(&weightAB_[b])));
            const V lw = l * omega;
            const V pa = clamp01(fast::max(lw, fast::max(po, protectA)));
            const V pbb = clamp01(fast::max(lw, fast::max(po, protectB)));
            // 6-7. Band weights, tail probability, transient and decay factors, gate.
            const V b4 = fast::load8(&bandWeight_[b]);
            const V tp = smoothStep(q, 0.008f, h.tailProbInvSpan);
            const V tr = 1.0f - smoothStep(rise, 0.18f, 1.0f / 1.42f);
            const V decayDb = kLog2ToPowerDb * (fast::load8(&st.previousLog[b]) - gLog);
            const V dy = smoothStep(decayDb, 0.5f, 1.0f / 8.5f);
            const V g8 = 0.9f * (1.0f - pbb) + 0.1f;
            // 8. Residual and tail strength.
            const V rs = h.tailConf * pb * tr * dy * g8 * (0.55f * b4 + 0.45f);
            const V ts = h.tailGate * tp * pb * g8 * (0.55f * tr + 0.45f) + h.residualShare * rs;
            // 9. Allowed and wanted reduction.
            const V pw = smoothStep(pa, 0.3f, 1.0f / 0.6f);
            const V depth = fast::load8(&depth_[b]);
            const V rMax = h.protectedCap * pw + (1.0f - pw) * depth;
            const V rWanted = ts * depth * fast::load8(&lowPreserve_[b]) * b4 * (0.78f * (1.0f - pa) + 0.22f) * h.reductionScale;
            store(&w.r[i], fast::min(rMax, rWanted));
            store(&w.rMax[i], rMax);
            store(&w.lw[i], lw);
            store(&w.l[i], l);
            store(&w.onsetProtect[i], fast::max(po, protectA));
            store(&w.pbb[i], pbb);
            store(&w.rs[i], rs);
            store(&w.ts[i], ts);
            store(&w.rise[i], rise);
            store(&w.gLog[i], gLog);
        }

        for (int b = tile; b < tile + kLawTile; b += 8) {
            const int i = b - tile;
            const V g = fast::load8(&ch.power[b]);
            const V nb = fast::load8(&noise_[b]);
            const V a = kTail_ * fast::load8(&st.early[b]);
            const V t = kTail_ * fast::load8(&lateTail_[b]);
            const V r = fast::load8(&w.r[i]), rMax = fast::load8(&w.rMax[i]);
            const V lw = fast::load8(&w.lw[i]), l = fast::load8(&w.l[i]);
            const V onsetProtect = fast::load8(&w.onsetProtect[i]), pbb = fast::load8(&w.pbb[i]);
            const V rs = fast::load8(&w.rs[i]), ts = fast::load8(&w.ts[i]), rise = fast::load8(&w.rise[i]);
            const V b4 = fast::load8(&bandWeight_[b]);
            // 10. Target and smoothed gain.
            const V gt = fast::exp2(-r * kDbToLog2);
            V gs = fast::load8(&st.gain[b]);
            const V k = gt < gs ? kAttack : (onsetProtect > 0.35f ? kOnset : kRelease);
            gs = (1.0f - k) * gt + k * gs;
            store(&st.gain[b], gs);
            // 11. Final gain.
            const V boost = fast::exp2(fast::min(0.45f * r * lw, fast::splat8Held(1.5f)) * kDbToLog2);
            const V v = fast::min(one, fast::max(fast::exp2(-rMax * kDbToLog2), boost * ((1.0f - smooth) * gt + smooth * gs)));
            // The bin's final gain, applied as it is found (bin 512 alone in the last group).
            if (b + 8 < kBins) {
                float* const re = reinterpret_cast<float*>(ch.bins.data()) + 2 * b;
                store(re, fast::load8(re) * __builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3));
                store(re + 8, fast::load8(re + 8) * __builtin_shufflevector(v, v, 4, 4, 5, 5, 6, 6, 7, 7));
            } else {
                ch.bins[kBins - 1] *= v[0];
            }
            // 12. Noise estimate.
            const V rho = (h.noiseLearnsFast ? rise < 0.2f : noLanes) ? splatV(0.03f) : splatV(0.003f);
            const V n = nb > g ? (1.0f - rho) * nb + rho * g : 0.99965f * nb + 3.5e-4f * fast::min(8.0f * nb + h.pf, g);
            store(&noise_[b], n);
            // 13. Learning candidates.
            const V lg = clamp01((0.75f * b4 + 0.25f) * h.learnScale);
            V e1 = zero, e2 = zero;
            if (h.learning) {
                const V e = max0(g - 0.3f * n);
                e1 = 0.18f * e * ts;
                e2 = (1.0f - 0.68f * l) * lg * e * voiceShare;
            }
            const V lt = max0(g - 0.4f * n) * rs * h.lateShare * (1.0f - 0.55f * l) * lateVoiceShare;
            // 14. Tail estimates and the previous power.
            const M lateLearns = h.learning ? allLanes : (h.quietOnset ? pbb < 0.22f : noLanes);
            store(&lateTail_[b], lateLearns ? fast::max((1.0f - h.lateRate) * t + h.lateRate * lt, t) : t);
            store(&st.early[b], fast::max(e1, fast::max(e2, a)));
            store(&st.previous[b], g);
            store(&st.previousLog[b], fast::load8(&w.gLog[i]));
            // 15. Trackers (the padding bins weigh 0; every tracked value is 0 or more).
            // A gain of exactly 1 is no reduction (the fast log2 is not exact at 1).
            const V reduction = v < 1.0f ? -kLog2ToDb * fast::log2(fast::max(v, fast::splat8Held(1e-6f))) : zero;
            const int band = groupBand_[b / 8];
            if (band >= 0) {
                // Eight real bins of one band: the weights are all 1 and the other bands' 0, so
                // the products and sums they would give are the values themselves and none.
                maxReduction = fast::max(maxReduction, reduction);
                maxTarget = fast::max(maxTarget, r);
                maxTail = fast::max(maxTail, ts);
                maxResidual = fast::max(maxResidual, rs);
                maxProtect = fast::max(maxProtect, onsetProtect);
                maxLearning = fast::max(maxLearning, lg);
                bandSum[band] += reduction;
                continue;
            }
            const V real = fast::load8(&realBin_[b]);
            maxReduction = fast::max(maxReduction, reduction * real);
            maxTarget = fast::max(maxTarget, r * real);
            maxTail = fast::max(maxTail, ts * real);
            maxResidual = fast::max(maxResidual, rs * real);
            maxProtect = fast::max(maxProtect, onsetProtect * real);
            maxLearning = fast::max(maxLearning, lg * real);
            for (int n3 = 0; n3 < 3; ++n3)
                bandSum[n3] += reduction * fast::load8(&bandMask_[n3][b]);
        }
    }

    Trackers& tr = trackers_;
    tr.reduction = std::max(tr.reduction, fast::largest(maxReduction));
    tr.target = std::max(tr.target, fast::largest(maxTarget));
    tr.tail = std::max(tr.tail, fast::largest(maxTail));
    tr.residual = std::max(tr.residual, fast::largest(maxResidual));
    tr.protect = std::max(tr.protect, fast::largest(maxProtect));
    tr.learning = std::max(tr.learning, fast::largest(maxLearning));
    for (int n3 = 0; n3 < 3; ++n3)
        tr.bandSum[n3] += fast::sum(bandSum[n3]);
}

KAVO_DSP_HOT void ReverbCompressor::emit(int channels)
{
    const float* normalisation = &normalisation_[static_cast<size_t>(normalisationRow_) * kHop];
    if (normalisationRow_ + 1 < kNormalisationRows)
        ++normalisationRow_;
    for (int c = 0; c < channels; ++c) {
        Channel& ch = channel_[c];
        float* const hop = ch.overlapAdd.data() + ch.overlapStart;
        float out[kHop];
        for (int i = 0; i < kHop; i += 4) {
            const V4 norm = load(normalisation + i);
            store(&out[i], load(hop + i) / (norm > 1e-6f ? norm : splat(1.0f)));
        }
        ch.processed.push(out, kHop);
        // The emitted hop becomes the ring's last, which no window has reached yet.
        std::fill_n(hop, kHop, 0.0f);
        ch.overlapStart = (ch.overlapStart + kHop) % kOverlapLength;
    }
}

} // namespace kavo::dsp
