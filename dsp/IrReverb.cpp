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

using fast::V4;

// Lines and outputs stay within +-8 and never carry a NaN or an infinity.
inline float guard(float v)
{
    if (std::fabs(v) <= 8.0f) [[likely]]
        return v;
    return std::isfinite(v) ? std::copysign(8.0f, v) : 0.0f;
}

inline V4 guard4(V4 v)
{
    if (fast::all((v <= 8.0f) & (v >= -8.0f))) [[likely]]
        return v;
    return V4{guard(v[0]), guard(v[1]), guard(v[2]), guard(v[3])};
}

float softClip(float v)
{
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

// H4 * v with H4 the 4 x 4 Hadamard matrix in Sylvester order.
inline V4 hadamard4(V4 v)
{
    const V4 t = __builtin_shufflevector(v, v, 0, 1, 0, 1) + __builtin_shufflevector(v, v, 2, 3, 2, 3) * V4{1, 1, -1, -1};
    return __builtin_shufflevector(t, t, 0, 0, 2, 2) + __builtin_shufflevector(t, t, 1, 1, 3, 3) * V4{1, -1, 1, -1};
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

// The value of line n at whole + frac rows after the current one (modulo the ring), linearly
// interpolated.
inline float IrReverb::readModulated(int n, uint32_t whole, float frac) const
{
    const uint32_t mask = lineSize_ - 1;
    const uint32_t row = (lineClock_ + whole) & mask;
    const float a = lineStorage_[row * kLineCount + n];
    return a + frac * (lineStorage_[((row + 1) & mask) * kLineCount + n] - a);
}

KAVO_DSP_HOT void IrReverb::processBlock(float* buf, uint32_t frames, uint32_t channels)
{
    if (!buf || frames == 0 || channels == 0 || preDelayLine_.empty() || !enabled_)
        return;
    if (mix_ <= kMixOff && mixTarget_ <= kMixOff)
        return;

    const uint32_t k = std::min(static_cast<uint32_t>(channels_), channels);
    float* const preLine = preDelayLine_.data();
    const auto preMask = static_cast<uint32_t>(preDelayLine_.size()) - 1;
    const float c = diffusion_;
    const float d = dampCoef_;
    const bool damped = d > 1e-4f;
    float peak = 0.0f;

    // The float state lives in locals for the block: the line writes are float stores too,
    // and the compiler would otherwise reload every member after each of them.
    float mix = mix_, trim = trim_;
    float phase[2] = {phase_[0], phase_[1]};
    V4 damp[2], gain[2];
    uint32_t baseDelay[kLineCount];
    for (int half = 0; half < 2; ++half) {
        const Line* q = &lines_[4 * half];
        damp[half] = V4{q[0].damp, q[1].damp, q[2].damp, q[3].damp};
        gain[half] = V4{q[0].gain, q[1].gain, q[2].gain, q[3].gain} * kInvSqrt8;
    }
    for (int n = 0; n < kLineCount; ++n)
        baseDelay[n] = lines_[n].baseDelay;
    float* const lines = lineStorage_.data();
    const uint32_t mask = lineSize_ - 1;
    float lowState[2] = {lowState_[0], lowState_[1]};
    float highState[2] = {highState_[0], highState_[1]};

    // The modulated lines' read positions depend on nothing the loop computes, so they are
    // worked out a chunk ahead, four at a time: the phases in order, then for the whole chunk
    // the position baseDelay + depth * sin(phase) behind the write, as rows after it (ring
    // length minus the delay) split into whole rows and a fraction.
    constexpr uint32_t kChunk = 64;
    int32_t modWhole[2][kChunk];
    float modFrac[2][kChunk];
    const auto ringLength = static_cast<float>(lineSize_);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t j = i % kChunk;
        if (j == 0) {
            const uint32_t count = std::min(kChunk, frames - i);
            for (int m = 0; m < 2; ++m) {
                float* const phases = modFrac[m];
                for (uint32_t q = 0; q < count; ++q) {
                    phases[q] = phase[m];
                    phase[m] += phaseStep_[m];
                    if (phase[m] > 2.0f * kPi)
                        phase[m] -= 2.0f * kPi;
                }
                const auto delay = static_cast<float>(baseDelay[kModulatedLine[m]]);
                for (uint32_t q = 0; q < count; ++q) {
                    // Positive (the ring is longer than the delay plus the depth), so truncation is the floor.
                    const float p = ringLength - (delay + modDepth_ * fast::sin(phases[q]));
                    const auto whole = static_cast<int32_t>(p);
                    modWhole[m][q] = whole;
                    modFrac[m][q] = p - static_cast<float>(whole);
                }
            }
        }
        float* frame = buf + static_cast<size_t>(i) * channels;
        mix += (mixTarget_ - mix) * glideStep_;
        trim += (trimTarget_ - trim) * glideStep_;

        const float x = guard(k >= 2 ? 0.5f * (frame[0] + frame[1]) : frame[0]);

        const uint32_t clock = lineClock_;
        preLine[clock & preMask] = x;
        float w = preLine[(clock - preDelay_) & preMask];

        for (int n = 0; n < 2; ++n) {
            float* const line = diffuserLines_[n].data();
            const uint32_t mask = static_cast<uint32_t>(diffuserLines_[n].size()) - 1;
            const float t = line[(clock - diffusers_[n].length) & mask];
            const float v = w - c * t;
            line[clock & mask] = v;
            w = c * v + t;
        }

        float l[kLineCount];
        for (int n = 0; n < kLineCount; ++n)
            l[n] = lines[((lineClock_ - baseDelay[n]) & mask) * kLineCount + n];
        for (int m = 0; m < 2; ++m)
            l[kModulatedLine[m]] = readModulated(kModulatedLine[m], static_cast<uint32_t>(modWhole[m][j]), modFrac[m][j]);

        // H8 = [[H4, H4], [H4, -H4]]: the first half mixes l0..3 + l4..7, the second the
        // difference. Rows 1 and 2 of the unscaled first half are the two outputs' sums.
        // Built from the scalars (a vector load of just-stored floats would stall).
        const V4 low = {l[0], l[1], l[2], l[3]}, high = {l[4], l[5], l[6], l[7]};
        const V4 sumMix = hadamard4(low + high), differenceMix = hadamard4(low - high);
        const V4 y[2] = {sumMix * gain[0], differenceMix * gain[1]};
        float* const row = lines + (lineClock_ & mask) * kLineCount;
        for (int half = 0; half < 2; ++half) {
            damp[half] += (1.0f - d) * (y[half] - damp[half]);
            fast::store(row + 4 * half, guard4((damped ? damp[half] : y[half]) + (1e-20f + w)));
        }
        ++lineClock_;

        const float s = trim * kInvSqrt8;
        float side[2] = {s * sumMix[1], s * sumMix[2]};
        for (int sd = 0; sd < 2; ++sd) {
            lowState[sd] += lowCutCoef_ * (side[sd] - lowState[sd]);
            const float h = side[sd] - lowState[sd];
            highState[sd] += highCutCoef_ * (h - highState[sd]);
            side[sd] = softClip(highState[sd]);
        }
        if (k >= 2) {
            const float mid = 0.5f * (side[0] + side[1]);
            side[0] = mid + (side[0] - mid) * width_;
            side[1] = mid + (side[1] - mid) * width_;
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

    mix_ = mix;
    trim_ = trim;
    phase_[0] = phase[0];
    phase_[1] = phase[1];
    for (int n = 0; n < kLineCount; ++n)
        lines_[n].damp = damp[n / 4][n % 4];
    for (int sd = 0; sd < 2; ++sd) {
        lowState_[sd] = lowState[sd];
        highState_[sd] = highState[sd];
    }
    metrics_.wet_peak_db.exchange(peak > 1e-9f ? 20.0f * std::log10(peak) : -120.0f);
}

} // namespace kavo::dsp
