#include "dsp/effects/IrReverb.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/FastMath.h"
#include "dsp/core/ParamSanitize.h"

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
// A cache line of floats after each line's ring, so that the network's last, short group of
// a span can still load whole vectors.
constexpr size_t kRingGap = 16;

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
using U8 = uint32_t __attribute__((vector_size(32)));
constexpr U8 kSteps = {0, 1, 2, 3, 4, 5, 6, 7};

// Each lane of v guarded like one sample.
KAVO_V4_INLINE V8 guardLanes(V8 v)
{
    for (int n = 0; n < 8; ++n)
        v[n] = guard(v[n]);
    return v;
}

KAVO_V4_INLINE M8 inGuardRange(V8 v) { return (v <= 8.0f) & (v >= -8.0f); }

// guard() of each lane, in the lanes: the sample within +-8, 8 with its sign beyond, 0 for
// an infinity or a NaN.
KAVO_V4_INLINE V8 guard8(V8 v)
{
    constexpr uint32_t kSign = 0x80000000u;
    U8 bits;
    __builtin_memcpy(&bits, &v, sizeof bits);
    U8 magnitudeBits = bits & ~kSign;
    V8 magnitude;
    __builtin_memcpy(&magnitude, &magnitudeBits, sizeof magnitude);
    const auto inside = reinterpret_cast<U8>(magnitude <= 8.0f);
    const auto finite = reinterpret_cast<U8>(magnitude < __builtin_inff());
    const U8 held = (bits & kSign) | std::bit_cast<uint32_t>(8.0f);
    const U8 guarded = (inside & bits) | (~inside & finite & held);
    V8 out;
    __builtin_memcpy(&out, &guarded, sizeof out);
    return out;
}

KAVO_V4_INLINE bool allSet(M8 m) { return fast::all(__builtin_shufflevector(m, m, 0, 1, 2, 3) & __builtin_shufflevector(m, m, 4, 5, 6, 7)); }

// H8 * v with H8 the 8 x 8 Hadamard matrix in Sylvester order, v[n] holding line n for
// eight frames: sums and differences of the lines n and n + 4, then of n and n + 2 within
// each half, then of neighbours.
KAVO_V4_INLINE void hadamard8(V8 (&v)[8])
{
    for (int span = 4; span >= 1; span /= 2) {
        for (int n = 0; n < 8; ++n) {
            if ((n & span) == 0) {
                const V8 a = v[n], b = v[n + span];
                v[n] = a + b;
                v[n + span] = a - b;
            }
        }
    }
}

// Rows become columns: v[r][c] goes to v[c][r].
KAVO_V4_INLINE void transpose8(V8 (&v)[8])
{
    V8 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        for (int j = 0; j < 2; ++j) {
            u[i + 2 * j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + 2 * j + 1] = __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
    for (int j = 0; j < 4; ++j) {
        v[j] = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[j + 4] = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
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
    sanitizeByTable(kIrReverbFields, *p);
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
    size_t storage = 0;
    for (int i = 0; i < kLineCount; ++i) {
        Line& line = lines_[i];
        line.baseDelay = samplesAt(fs, kLineMs[i], 9, 8);
        line.damp = 0.0f;
        const uint32_t reach = line.baseDelay + static_cast<uint32_t>(modDepth_) + 8;
        longest = std::max(longest, reach);
        const bool modulated = i == kModulatedLine[0] || i == kModulatedLine[1];
        ringLength_[i] = modulated ? reach : line.baseDelay;
        ringStart_[i] = storage;
        storage += ringLength_[i] + kRingGap;
        linePos_[i] = 0;
    }
    modOrigin_ = std::bit_ceil(longest);
    lineStorage_.assign(storage, 0.0f);
    inputClock_ = 0;
    for (int s = 0; s < 2; ++s) {
        lowState_[s] = highState_[s] = 0.0f;
        phaseStep_[s] = 2.0f * kPi * kModHz[s] / fs;
    }
    phase_[0] = 0.0f;
    phase_[1] = kPi / 2.0f;

    mix_ = mixTarget_ = p.mix;
    trim_ = trimTarget_ = dbToLin(p.output_trim_db);
    applyParams(p);
    params_ = p;
    metrics_.wet_peak_db.exchange(-120.0f);
}

bool IrReverb::setParams(const IrReverbParams& params)
{
    if (preDelayLine_.empty())
        return false;
    IrReverbParams p = params;
    sanitizeParams(&p);
    applyParams(p);
    params_ = p;
    return true;
}

void IrReverb::applyParams(const IrReverbParams& p)
{
    const float fs = sampleRate_;
    enabled_ = switchOn(p.enable);
    mixTarget_ = p.mix;
    tailMs_.set(p.tail_ms);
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
    float lowState[2] = {lowState_[0], lowState_[1]};
    float highState[2] = {highState_[0], highState_[1]};
    uint32_t clock = inputClock_;
    uint32_t pos[kLineCount];
    for (int n = 0; n < kLineCount; ++n)
        pos[n] = linePos_[n];

    // The block runs in spans of at most kChunk frames in which no line's write position (a
    // fixed line's read position too) wraps around its ring, so the fixed reads and writes
    // walk straight on. Every line is at least a few hundred samples long, so nothing a span
    // writes is read in it, and each span runs in passes: the modulated lines' read
    // positions, the input through the pre-delay and diffusers, the network, then the outputs.
    constexpr uint32_t kChunk = 64;
    // The network runs eight frames at a time, the last group of a span possibly short, so
    // the arrays it reads and fills have room for a whole group past the span.
    constexpr uint32_t kGroup = 8;
    uint32_t modRow[2][kChunk];
    float modFrac[2][kChunk];
    float modRead[2][kChunk + kGroup] = {};
    float network[kChunk];
    float sums[2][kChunk + kGroup];
    const auto origin = static_cast<float>(modOrigin_);
    // Samples left at clock `at` before a ring read or written `behind` samples back wraps around.
    const auto room = [](uint32_t at, uint32_t behind, uint32_t ringMask) { return ringMask + 1 - ((at - behind) & ringMask); };
    for (uint32_t start = 0; start < frames;) {
        uint32_t count = std::min(kChunk, frames - start);
        for (int n = 0; n < kLineCount; ++n)
            count = std::min(count, ringLength_[n] - pos[n]);

        // The input side in pieces in which neither the pre-delay's nor a diffuser's ring
        // position wraps. A read may see a sample this span wrote (the pre-delay can be 0, a
        // diffuser shorter than a span): the loop keeps every write before the reads after it.
        // The modulator phases advance frame by frame beside it, a chain of additions that
        // must keep its order. They only grow, so when neither ends the span above 2 pi, none
        // wrapped in it and the plain sums were right (the usual case: a wrap comes every two
        // seconds); otherwise they are summed again with the wraps.
        const fast::V4 spanPhases = phases;
        float* const first = buf + static_cast<size_t>(start) * channels;
        for (uint32_t q0 = 0; q0 < count;) {
            const uint32_t now = clock + q0;
            uint32_t piece = std::min({count - q0, room(now, 0, preMask), room(now, preDelay, preMask)});
            for (int n = 0; n < 2; ++n)
                piece = std::min({piece, room(now, 0, diffMask[n]), room(now, diffLength[n], diffMask[n])});
            float* const preIn = preLine + (now & preMask);
            const float* const preOut = preLine + ((now - preDelay) & preMask);
            float* const diffIn[2] = {diffLine[0] + (now & diffMask[0]), diffLine[1] + (now & diffMask[1])};
            const float* const diffOut[2] = {diffLine[0] + ((now - diffLength[0]) & diffMask[0]),
                                             diffLine[1] + ((now - diffLength[1]) & diffMask[1])};
            uint32_t q = 0;
            // Eight frames at a time where no read of a group can see a write of the same
            // group (the pre-delay and both diffusers at least a group long), with the same
            // operations per sample; the phases then advance over those frames one by one.
            if (preDelay >= kGroup && diffLength[0] >= kGroup && diffLength[1] >= kGroup) {
                for (; q + kGroup <= piece; q += kGroup) {
                    const float* frame = first + static_cast<size_t>(q0 + q) * channels;
                    V8 x;
                    if (channels == 1) {
                        x = fast::load8(frame);
                    } else {
                        for (uint32_t j = 0; j < kGroup; ++j) {
                            const float* f = frame + static_cast<size_t>(j) * channels;
                            x[j] = k >= 2 ? 0.5f * (f[0] + f[1]) : f[0];
                        }
                    }
                    fast::store(preIn + q, guard8(x));
                    V8 w = fast::load8(preOut + q);
                    for (int n = 0; n < 2; ++n) {
                        const V8 t = fast::load8(diffOut[n] + q);
                        const V8 v = w - c * t;
                        fast::store(diffIn[n] + q, v);
                        w = c * v + t;
                    }
                    fast::store(network + q0 + q, 1e-20f + w);
                }
                for (uint32_t j = 0; j < q; ++j) {
                    modFrac[0][q0 + j] = phases[0];
                    modFrac[1][q0 + j] = phases[1];
                    phases += phaseSteps;
                }
            }
            for (; q < piece; ++q) {
                const float* frame = first + static_cast<size_t>(q0 + q) * channels;
                preIn[q] = guard(k >= 2 ? 0.5f * (frame[0] + frame[1]) : frame[0]);
                float w = preOut[q];
                for (int n = 0; n < 2; ++n) {
                    const float t = diffOut[n][q];
                    const float v = w - c * t;
                    diffIn[n][q] = v;
                    w = c * v + t;
                }
                network[q0 + q] = 1e-20f + w;
                modFrac[0][q0 + q] = phases[0];
                modFrac[1][q0 + q] = phases[1];
                phases += phaseSteps;
            }
            q0 += piece;
        }
        if (!fast::all(phases <= 2.0f * kPi)) [[unlikely]] {
            phases = spanPhases;
            for (uint32_t q = 0; q < count; ++q) {
                modFrac[0][q] = phases[0];
                modFrac[1][q] = phases[1];
                phases += phaseSteps;
                phases = phases > 2.0f * kPi ? phases - 2.0f * kPi : phases;
            }
        }

        // The modulated lines' read positions depend on nothing the network computes: for
        // each phase the position baseDelay + depth * sin(phase) behind the write, as rows
        // after it (origin minus the delay) split into whole rows and a fraction, then as the
        // row that many back from the write in the line's ring.
        for (int m = 0; m < 2; ++m) {
            const int line = kModulatedLine[m];
            const auto delay = static_cast<float>(baseDelay[line]);
            const auto length = static_cast<int32_t>(ringLength_[line]);
            const auto at = static_cast<int32_t>(pos[line]);
            for (uint32_t q = 0; q < count; ++q) {
                // Positive (the origin is beyond the delay plus the depth), so truncation is the floor.
                const float p = origin - (delay + modDepth_ * fast::sin(modFrac[m][q]));
                const auto whole = static_cast<int32_t>(p);
                // At most the ring's length back, and the span stays inside the ring.
                const int32_t row = at + static_cast<int32_t>(q) - (static_cast<int32_t>(modOrigin_) - whole);
                modRow[m][q] = static_cast<uint32_t>(row < 0 ? row + length : row);
                modFrac[m][q] = p - static_cast<float>(whole);
            }
            // Both rows lie further back than a span is long: the network has not written them
            // yet. The whole part moves by a row at most every few thousand frames, so eight
            // frames nearly always read eight neighbouring rows, as two vectors.
            const float* const ring = lines + ringStart_[line];
            const auto last = static_cast<uint32_t>(length) - 1;
            for (uint32_t q0 = 0; q0 < count; q0 += kGroup) {
                const uint32_t row = modRow[m][q0];
                U8 rows;
                __builtin_memcpy(&rows, modRow[m] + q0, sizeof rows);
                if (q0 + kGroup <= count && row + kGroup <= last && allSet(rows == row + kSteps)) [[likely]] {
                    const V8 a = fast::load8(ring + row);
                    fast::store(modRead[m] + q0, a + fast::load8(modFrac[m] + q0) * (fast::load8(ring + row + 1) - a));
                    continue;
                }
                for (uint32_t q = q0; q < std::min(count, q0 + kGroup); ++q) {
                    const uint32_t r = modRow[m][q];
                    const float a = ring[r];
                    modRead[m][q] = a + modFrac[m][q] * (ring[r == last ? 0 : r + 1] - a);
                }
            }
        }

        // Once a glide step leaves both the mix and the trim where they are, every later step does.
        const auto glided = [glide](float value, float target) { return value + (target - value) * glide; };
        const bool settled = glided(mix, mixTarget) == mix && glided(trim, trimTarget) == trim;
        // One frame's outputs, run beside the damping of the same frame: the two chains of
        // dependent steps overlap.
        const auto output = [&](uint32_t q) {
            float* frame = first + static_cast<size_t>(q) * channels;
            if (!settled) {
                mix = glided(mix, mixTarget);
                trim = glided(trim, trimTarget);
            }
            const float s = trim * kInvSqrt8;
            const auto band = [&](int sd) {
                const float v = s * sums[sd][q];
                lowState[sd] += lowCut * (v - lowState[sd]);
                const float h = v - lowState[sd];
                highState[sd] += highCut * (h - highState[sd]);
                return softClip(highState[sd]);
            };
            // Two named floats: an array of the two sides ends up packed in an integer register.
            float left = band(0);
            float right = rightOut ? band(1) : 0.0f;
            if (k >= 2) {
                const float mid = 0.5f * (left + right);
                left = mid + (left - mid) * width;
                right = mid + (right - mid) * width;
            }

            const float wetLeft = mix * left;
            frame[0] += wetLeft;
            peak = std::max(peak, std::fabs(wetLeft));
            if (k >= 2) {
                const float wetRight = mix * right;
                frame[1] += wetRight;
                peak = std::max(peak, std::fabs(wetRight));
            }
        };

        // Eight frames of every line as one vector each: the fixed reads straight from the
        // rings (a short group reads past the span, at most into the gap after a ring), the
        // mixing across lines for all eight frames at once; then frame by frame (transposed)
        // the damping and the outputs, and back, line by line, into the rings.
        const float* tap[kLineCount];
        float* written[kLineCount];
        for (int n = 0; n < kLineCount; ++n) {
            written[n] = lines + ringStart_[n] + pos[n];
            tap[n] = written[n];
        }
        tap[kModulatedLine[0]] = modRead[0];
        tap[kModulatedLine[1]] = modRead[1];
        for (uint32_t q0 = 0; q0 < count; q0 += kGroup) {
            const uint32_t valid = std::min(kGroup, count - q0);
            V8 v[kLineCount];
            for (int n = 0; n < kLineCount; ++n)
                v[n] = fast::load8(tap[n] + q0);
            hadamard8(v);
            // Rows 1 and 2 of the unscaled mix are the two outputs' sums.
            fast::store(sums[0] + q0, v[1]);
            fast::store(sums[1] + q0, v[2]);
            for (int n = 0; n < kLineCount; ++n)
                v[n] *= gain[n];
            transpose8(v);
            M8 inRange = ~M8{};
            for (uint32_t f = 0; f < valid; ++f) {
                damp += (1.0f - d) * (v[f] - damp);
                v[f] = (damped ? damp : v[f]) + network[q0 + f];
                inRange &= inGuardRange(v[f]);
                output(q0 + f);
            }
            if (!allSet(inRange)) [[unlikely]] {
                for (uint32_t f = 0; f < valid; ++f)
                    v[f] = guardLanes(v[f]);
            }
            transpose8(v);
            if (valid == kGroup) {
                for (int n = 0; n < kLineCount; ++n)
                    fast::store(written[n] + q0, v[n]);
            } else {
                for (int n = 0; n < kLineCount; ++n)
                    for (uint32_t f = 0; f < valid; ++f)
                        written[n][q0 + f] = v[n][f];
            }
        }
        clock += count;
        for (int n = 0; n < kLineCount; ++n) {
            pos[n] += count;
            if (pos[n] == ringLength_[n])
                pos[n] = 0;
        }

        start += count;
    }

    inputClock_ = clock;
    for (int n = 0; n < kLineCount; ++n)
        linePos_[n] = pos[n];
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
