#include "dsp/IrReverb.h"

#include "dsp/CpuDispatch.h"
#include "dsp/DspMath.h"
#include "dsp/FastMath.h"
#include "dsp/ParamSanitize.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kInvSqrt8 = 0.35355338f;
constexpr float kLineMs[IrReverb::kLineCount] = {23.5f, 27.7f, 31.9f, 36.7f, 41.3f, 46.9f, 53.3f, 61.1f};
constexpr float kMaxPreDelayMs = 60.0f;
constexpr float kModDepthMs = 0.2f;
constexpr float kModHz[2] = {0.31f, 0.47f};
constexpr int kModulatedLine[2] = {0, 3};
constexpr float kSoftClipKnee = 1.25f;
constexpr float kMixOff = 1e-4f;

// Lines and outputs stay within +-8 and never carry a NaN or an infinity.
inline float guard(float v)
{
    if (std::fabs(v) <= 8.0f) [[likely]]
        return v;
    return std::isfinite(v) ? std::copysign(8.0f, v) : 0.0f;
}

float softClip(float v)
{
    if (std::fabs(v) <= kSoftClipKnee) [[likely]]
        return v;
    v = guard(v);
    if (std::fabs(v) > kSoftClipKnee)
        v = kSoftClipKnee * std::tanh(v / kSoftClipKnee);
    return v;
}

uint32_t samplesAt(float fs, float ms, uint32_t below, uint32_t replacement)
{
    const auto n = static_cast<uint32_t>(fs * ms / 1000.0f + 0.5f);
    return n < below ? replacement : n;
}

using fast::M8;
using fast::V8;

KAVO_V4_INLINE V8 guard8(V8 v)
{
    const M8 in = (v <= 8.0f) & (v >= -8.0f);
    if (fast::all(__builtin_shufflevector(in, in, 0, 1, 2, 3) & __builtin_shufflevector(in, in, 4, 5, 6, 7))) [[likely]]
        return v;
    for (int n = 0; n < 8; ++n)
        v[n] = guard(v[n]);
    return v;
}

// H8 * v with H8 the 8 x 8 Hadamard matrix in Sylvester order: sums and differences of the
// lanes n and n + 4, then of n and n + 2 within each half, then of neighbours.
KAVO_V4_INLINE V8 hadamard8(V8 v)
{
    v = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3) + v * V8{1, 1, 1, 1, -1, -1, -1, -1};
    v = __builtin_shufflevector(v, v, 0, 1, 0, 1, 4, 5, 4, 5) + __builtin_shufflevector(v, v, 2, 3, 2, 3, 6, 7, 6, 7) * V8{1, 1, -1, -1, 1, 1, -1, -1};
    return __builtin_shufflevector(v, v, 0, 0, 2, 2, 4, 4, 6, 6) + __builtin_shufflevector(v, v, 1, 1, 3, 3, 5, 5, 7, 7) * V8{1, -1, 1, -1, 1, -1, 1, -1};
}

} // namespace

std::unique_ptr<IrReverb> makeIrReverb()
{
    return std::make_unique<IrReverb>();
}

void IrReverb::sanitizeParams(IrReverbParams* p)
{
    if (!p)
        return;
    normaliseSwitch(p->enable);
    clampField(p->mix, 0.0f, 1.0f);
    clampField(p->tail_ms, 10.0f, 1200.0f);
    clampField(p->pre_delay_ms, 0.0f, 60.0f);
    clampField(p->decay, 0.05f, 0.98f);
    clampField(p->damping, 0.0f, 1.0f);
    clampField(p->density, 8.0f, 512.0f);
    clampField(p->width, 0.0f, 1.0f);
    clampField(p->low_cut_hz, 20.0f, 800.0f);
    clampField(p->high_cut_hz, 1200.0f, 18000.0f);
    clampField(p->output_trim_db, -18.0f, 6.0f);
}

void IrReverb::configure(int sampleRate, int channels, const IrReverbParams& params)
{
    IrReverbParams p = params;
    sanitizeParams(&p);
    const float fs = sampleRate < 8000 ? 8000.0f : static_cast<float>(sampleRate);
    sampleRate_ = fs;
    channels_ = channels <= 0 ? 2 : std::min(channels, 8);

    const auto preDelayLength = static_cast<uint32_t>(std::ceil(fs * kMaxPreDelayMs / 1000.0f)) + 4;
    preDelayLimit_ = preDelayLength - 1;
    preDelayLine_.assign(std::bit_ceil(preDelayLength), 0.0f);
    diffusers_[0].length = samplesAt(fs, 4.7f, 3, 2);
    diffusers_[1].length = samplesAt(fs, 8.3f, 3, 2);
    for (int n = 0; n < 2; ++n)
        diffuserLines_[n].assign(std::bit_ceil(diffusers_[n].length + 1), 0.0f);
    modDepth_ = fs * kModDepthMs / 1000.0f;
    uint32_t longest = 0;
    for (int i = 0; i < kLineCount; ++i) {
        Line& line = lines_[i];
        line.baseDelay = samplesAt(fs, kLineMs[i], 9, 8);
        line.damp = 0.0f;
        longest = std::max(longest, line.baseDelay + static_cast<uint32_t>(modDepth_) + 8);
    }
    lineSize_ = std::bit_ceil(longest);
    lineStorage_.assign(static_cast<size_t>(lineSize_) * kLineCount, 0.0f);
    lineClock_ = 0;
    for (int s = 0; s < 2; ++s) {
        lowState_[s] = highState_[s] = 0.0f;
        phaseStep_[s] = 2.0f * kPi * kModHz[s] / fs;
    }
    phase_[0] = 0.0f;
    phase_[1] = kPi / 2.0f;

    mix_ = mixTarget_ = p.mix;
    trim_ = trimTarget_ = dbToLin(p.output_trim_db);
    applyParams(p);
    metrics_.wet_peak_db.exchange(-120.0f);
}

bool IrReverb::setParams(const IrReverbParams& params)
{
    if (preDelayLine_.empty())
        return false;
    IrReverbParams p = params;
    sanitizeParams(&p);
    applyParams(p);
    return true;
}

void IrReverb::applyParams(const IrReverbParams& p)
{
    const float fs = sampleRate_;
    enabled_ = switchOn(p.enable);
    mixTarget_ = p.mix;
    tailMs_ = p.tail_ms;
    preDelayMs_ = p.pre_delay_ms;
    decay_ = p.decay;
    damping_ = p.damping;
    width_ = p.width;
    trimTarget_ = dbToLin(p.output_trim_db);
    glideStep_ = glideStep(fs);

    auto cornerCoef = [fs](float f) {
        f = std::clamp(f, 10.0f, 0.45f * fs);
        return 1.0f - std::exp(-kTwoPi * f / std::max(fs, 1000.0f));
    };
    lowCutCoef_ = cornerCoef(p.low_cut_hz);
    highCutCoef_ = cornerCoef(p.high_cut_hz);

    preDelay_ = std::min(static_cast<uint32_t>(fs * p.pre_delay_ms / 1000.0f + 0.5f), preDelayLimit_);
    diffusion_ = 0.42f + 0.3f * std::clamp((p.density - 8.0f) / 92.0f, 0.0f, 1.0f);

    t60Ms_ = std::clamp((std::clamp(p.decay, 0.05f, 0.98f) * 2.0f + 0.35f) * p.tail_ms, 60.0f, 2800.0f);
    const float n60 = t60Ms_ * fs / 1000.0f;
    for (Line& line : lines_)
        line.gain = std::pow(10.0f, -3.0f * static_cast<float>(line.baseDelay) / n60);
    dampCoef_ = p.damping * 0.6f;
}

KAVO_DSP_HOT void IrReverb::processBlock(float* buf, uint32_t frames, uint32_t channels)
{
    if (!buf || frames == 0 || channels == 0 || preDelayLine_.empty() || !enabled_)
        return;
    if (mix_ <= kMixOff && mixTarget_ <= kMixOff)
        return;

    const uint32_t k = std::min(static_cast<uint32_t>(channels_), channels);
    // The right output's filters only matter when the unit was configured for two channels
    // (a mono block of a stereo unit still moves them).
    const bool rightOut = channels_ >= 2;
    float* const preLine = preDelayLine_.data();
    const auto preMask = static_cast<uint32_t>(preDelayLine_.size()) - 1;
    const uint32_t preDelay = preDelay_;
    float* const diffLine[2] = {diffuserLines_[0].data(), diffuserLines_[1].data()};
    const uint32_t diffMask[2] = {static_cast<uint32_t>(diffuserLines_[0].size()) - 1,
                                  static_cast<uint32_t>(diffuserLines_[1].size()) - 1};
    const uint32_t diffLength[2] = {diffusers_[0].length, diffusers_[1].length};
    const float c = diffusion_;
    const float d = dampCoef_;
    const bool damped = d > 1e-4f;
    const float lowCut = lowCutCoef_, highCut = highCutCoef_, width = width_;
    const float mixTarget = mixTarget_, trimTarget = trimTarget_, glide = glideStep_;
    float peak = 0.0f;

    // The float state lives in locals for the block: the line writes are float stores too,
    // and the compiler would otherwise reload every member after each of them.
    float mix = mix_, trim = trim_;
    // Both modulator phases in one vector (the upper lanes idle), advanced together.
    fast::V4 phases = {phase_[0], phase_[1], 0.0f, 0.0f};
    const fast::V4 phaseSteps = {phaseStep_[0], phaseStep_[1], 0.0f, 0.0f};
    V8 damp, gain;
    uint32_t baseDelay[kLineCount];
    for (int n = 0; n < kLineCount; ++n) {
        damp[n] = lines_[n].damp;
        gain[n] = lines_[n].gain * kInvSqrt8;
        baseDelay[n] = lines_[n].baseDelay;
    }
    float* const lines = lineStorage_.data();
    const uint32_t mask = lineSize_ - 1;
    float lowState[2] = {lowState_[0], lowState_[1]};
    float highState[2] = {highState_[0], highState_[1]};
    uint32_t clock = lineClock_;

    // The block runs in spans of at most kChunk frames in which no ring's read or write
    // position wraps around, so the fixed reads and writes walk straight on. Every line
    // is at least a few hundred samples long, so nothing a span writes is read in it, and
    // each span runs in passes: the modulated lines' read positions, the input through the
    // pre-delay and diffusers, the network, then the outputs.
    constexpr uint32_t kChunk = 64;
    uint32_t modAt[2][kChunk], modNext[2][kChunk];
    float modFrac[2][kChunk];
    float network[kChunk];
    float sums[2][kChunk];
    const auto ringLength = static_cast<float>(lineSize_);
    for (uint32_t start = 0; start < frames;) {
        // Rows left before a ring read or written `behind` samples back wraps around.
        const auto room = [clock](uint32_t behind, uint32_t ringMask) { return ringMask + 1 - ((clock - behind) & ringMask); };
        uint32_t count = std::min({kChunk, frames - start, room(0, mask), room(0, preMask), room(preDelay, preMask)});
        for (int n = 0; n < kLineCount; ++n)
            count = std::min(count, room(baseDelay[n], mask));
        for (int n = 0; n < 2; ++n)
            count = std::min({count, room(0, diffMask[n]), room(diffLength[n], diffMask[n])});

        // The modulated lines' read positions depend on nothing the network computes: the
        // phases in order, then the position baseDelay + depth * sin(phase) behind the write,
        // as rows after it (ring length minus the delay) split into whole rows and a fraction,
        // and the two samples' places in the ring.
        for (uint32_t q = 0; q < count; ++q) {
            modFrac[0][q] = phases[0];
            modFrac[1][q] = phases[1];
            phases += phaseSteps;
            phases = phases > 2.0f * kPi ? phases - 2.0f * kPi : phases;
        }
        for (int m = 0; m < 2; ++m) {
            const auto delay = static_cast<float>(baseDelay[kModulatedLine[m]]);
            for (uint32_t q = 0; q < count; ++q) {
                // Positive (the ring is longer than the delay plus the depth), so truncation is the floor.
                const float p = ringLength - (delay + modDepth_ * fast::sin(modFrac[m][q]));
                const auto whole = static_cast<int32_t>(p);
                const uint32_t row = clock + q + static_cast<uint32_t>(whole);
                modAt[m][q] = (row & mask) * kLineCount + kModulatedLine[m];
                modNext[m][q] = ((row + 1) & mask) * kLineCount + kModulatedLine[m];
                modFrac[m][q] = p - static_cast<float>(whole);
            }
        }

        // A read may see a sample this span wrote (the pre-delay can be 0, a diffuser shorter
        // than a span): the loop keeps every write before the reads that follow it.
        float* const first = buf + static_cast<size_t>(start) * channels;
        float* const preIn = preLine + (clock & preMask);
        const float* const preOut = preLine + ((clock - preDelay) & preMask);
        float* const diffIn[2] = {diffLine[0] + (clock & diffMask[0]), diffLine[1] + (clock & diffMask[1])};
        const float* const diffOut[2] = {diffLine[0] + ((clock - diffLength[0]) & diffMask[0]),
                                         diffLine[1] + ((clock - diffLength[1]) & diffMask[1])};
        for (uint32_t q = 0; q < count; ++q) {
            const float* frame = first + static_cast<size_t>(q) * channels;
            preIn[q] = guard(k >= 2 ? 0.5f * (frame[0] + frame[1]) : frame[0]);
            float w = preOut[q];
            for (int n = 0; n < 2; ++n) {
                const float t = diffOut[n][q];
                const float v = w - c * t;
                diffIn[n][q] = v;
                w = c * v + t;
            }
            network[q] = 1e-20f + w;
        }

        const float* tap[kLineCount];
        for (int n = 0; n < kLineCount; ++n)
            tap[n] = lines + static_cast<size_t>((clock - baseDelay[n]) & mask) * kLineCount + n;
        float* const written = lines + static_cast<size_t>(clock & mask) * kLineCount;
        const auto modulated = [lines, &modAt, &modNext, &modFrac](int m, uint32_t q) {
            const float a = lines[modAt[m][q]];
            return a + modFrac[m][q] * (lines[modNext[m][q]] - a);
        };
        for (uint32_t q = 0; q < count; ++q) {
            const size_t at = static_cast<size_t>(q) * kLineCount;
            const V8 l = {modulated(0, q), tap[1][at], tap[2][at], modulated(1, q), tap[4][at], tap[5][at], tap[6][at], tap[7][at]};
            const V8 mixed = hadamard8(l);
            const V8 y = mixed * gain;
            damp += (1.0f - d) * (y - damp);
            fast::store(written + at, guard8((damped ? damp : y) + network[q]));
            // Rows 1 and 2 of the unscaled mix are the two outputs' sums.
            sums[0][q] = mixed[1];
            sums[1][q] = mixed[2];
        }
        clock += count;

        // Once a glide step leaves both the mix and the trim where they are, every later step does.
        const auto glided = [glide](float value, float target) { return value + (target - value) * glide; };
        const bool settled = glided(mix, mixTarget) == mix && glided(trim, trimTarget) == trim;
        for (uint32_t q = 0; q < count; ++q) {
            float* frame = first + static_cast<size_t>(q) * channels;
            if (!settled) {
                mix = glided(mix, mixTarget);
                trim = glided(trim, trimTarget);
            }
            const float s = trim * kInvSqrt8;
            float side[2];
            for (int sd = 0; sd < (rightOut ? 2 : 1); ++sd) {
                const float v = s * sums[sd][q];
                lowState[sd] += lowCut * (v - lowState[sd]);
                const float h = v - lowState[sd];
                highState[sd] += highCut * (h - highState[sd]);
                side[sd] = softClip(highState[sd]);
            }
            if (k >= 2) {
                const float mid = 0.5f * (side[0] + side[1]);
                side[0] = mid + (side[0] - mid) * width;
                side[1] = mid + (side[1] - mid) * width;
            }

            const float wetLeft = mix * side[0];
            frame[0] += wetLeft;
            peak = std::max(peak, std::fabs(wetLeft));
            if (k >= 2) {
                const float wetRight = mix * side[1];
                frame[1] += wetRight;
                peak = std::max(peak, std::fabs(wetRight));
            }
        }
        start += count;
    }

    lineClock_ = clock;
    mix_ = mix;
    trim_ = trim;
    phase_[0] = phases[0];
    phase_[1] = phases[1];
    for (int n = 0; n < kLineCount; ++n)
        lines_[n].damp = damp[n];
    for (int sd = 0; sd < 2; ++sd) {
        lowState_[sd] = lowState[sd];
        highState_[sd] = highState[sd];
    }
    metrics_.wet_peak_db.exchange(peak > 1e-9f ? 20.0f * std::log10(peak) : -120.0f);
}

} // namespace kavo::dsp
