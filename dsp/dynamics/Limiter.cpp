#include "dsp/dynamics/Limiter.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/DynamicsMath.h"
#include "dsp/core/ParamSanitize.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

namespace kavo::dsp {

namespace {

constexpr float kMinTimeMs = 1e-6f;
constexpr float kSilence = 1e-12f;
constexpr float kHardKnee = 1e-6f;

// Largest of a and b where a NaN b is ignored (overflowed true-peak points can be NaN).
inline float maxIgnoringNan(float a, float b)
{
    return b > a ? b : a;
}

}  // namespace

std::unique_ptr<Limiter> makeLimiter()
{
    return std::unique_ptr<Limiter>(new (std::nothrow) Limiter());
}

void Limiter::sanitizeParams(LimiterParams* p)
{
    if (!p)
        return;
    sanitizeByTable(kLimiterFields, *p);
    p->threshold_db = std::min(p->threshold_db, p->ceiling_dbFs);
}

bool Limiter::configure(int sampleRate, int channels, const LimiterParams& params)
{
    sampleRate_ = sampleRate <= 0 ? 48000.0f : static_cast<float>(sampleRate);
    channels_ = channels <= 0 ? 2 : std::min(channels, kMaxChannels);
    lookaheadMs_ = params.lookahead_ms;
    clampField(lookaheadMs_, 0.0f, 10.0f);
    applyParams(params);
    makeup_ = makeupTarget_;
    trim_ = trimTarget_;

    lookaheadFrames_ = static_cast<uint32_t>(std::floor(sampleRate_ * lookaheadMs_ * 0.001f + 0.5f));
    delayFrames_ = lookaheadFrames_ + 1;
    try {
        delay_.assign(static_cast<size_t>(channels_) * delayFrames_, 0.0f);
        windowPeak_.assign(delayFrames_, 0.0f);
        windowSuffix_.assign(delayFrames_, 0.0f);
    } catch (const std::bad_alloc&) {
        // Without storage process() passes audio through; the owner treats the unit as not running.
        delay_ = {};
        windowPeak_ = {};
        windowSuffix_ = {};
    }
    writeIndex_ = 0;
    windowPos_ = 0;
    windowPrefix_ = 0.0f;
    for (auto& h : history_)
        h.fill(0.0f);
    holdCount_ = 0;
    gain_ = 1.0f;
    firstStage_ = 1.0f;
    gainReductionDb_.exchange(0.0f);
    latencyMs_.exchange(lookaheadMs_);
    return !delay_.empty();
}

void Limiter::setParams(const LimiterParams& params)
{
    applyParams(params);
}

void Limiter::applyParams(const LimiterParams& params)
{
    LimiterParams p = params;
    sanitizeParams(&p);
    p.lookahead_ms = lookaheadMs_;
    // An attack longer than the look-ahead would let peaks out before the gain is down.
    clampField(p.attack_ms, 0.1f, std::max(0.1f, std::min(lookaheadMs_, 20.0f)));
    params_ = p;

    enabled_ = switchOn(p.enable);
    truePeak_ = switchOn(p.true_peak_enable);
    adaptiveRelease_ = switchOn(p.adaptive_release);
    clipGuard_ = switchOn(p.clip_guard_enable);

    const float fs = sampleRate_;
    threshold_ = dbToLin(p.threshold_db);
    ceiling_ = dbToLin(p.ceiling_dbFs);
    makeupTarget_ = dbToLin(p.makeup_db);
    trimTarget_ = dbToLin(p.output_trim_db);
    glide_ = glideStep(fs);
    gainFloor_ = dbToLin(-p.max_gain_reduction_db);
    attackCoef_ = timeConstantCoef(p.attack_ms * 0.5f, fs, kMinTimeMs);
    releaseCoef_ = timeConstantCoef(p.release_ms, fs, kMinTimeMs);
    fastReleaseCoef_ = timeConstantCoef(p.release_ms * 0.25f, fs, kMinTimeMs);
    holdFrames_ = msToSamples(p.hold_ms, fs);
}

namespace {

// The largest peak of the last `length` frames, by blocks of `length` frames: the window
// always spans the end of the previous block and the start of the current one, so its
// maximum is the larger of the previous block's suffix maximum (computed once when the
// block completes) and the current block's running maximum. Constant work per frame
// whatever the length, and without the data-dependent branches of a monotonic queue.
struct WindowMax {
    float* peaks;   // the current block's peaks
    float* suffix;  // suffix maxima of the previous block
    uint32_t length;
    uint32_t pos;
    float prefix;

    float push(float peak)
    {
        if (pos == 0) {
            float running = peaks[length - 1];
            suffix[length - 1] = running;
            for (uint32_t k = length - 1; k-- > 0;) {
                running = std::max(running, peaks[k]);
                suffix[k] = running;
            }
            prefix = 0.0f;
        }
        peaks[pos] = peak;
        prefix = std::max(prefix, peak);
        const float max = pos + 1 < length ? std::max(suffix[pos + 1], prefix) : prefix;
        pos = pos + 1 < length ? pos + 1 : 0;
        return max;
    }
};

// The static curve: the gain that brings a window peak under the threshold (soft knee
// optional), no lower than the floor. The threshold is never above the ceiling (applyParams
// lowers it), so meeting the threshold meets the ceiling too.
struct Curve {
    float threshold;
    float thresholdDb;
    float kneeDb;
    float floor;

    // Written as selections, so a loop over a chunk's window peaks runs several at a time.
    float target(float windowMax) const
    {
        // An overshoot of o dB asks for -o dB, which is exactly threshold / peak; silence (a
        // peak of 0 included) gives more than 1 and so no change.
        const float plain = std::min(1.0f, threshold / windowMax);
        const float overshoot = fast::linToDb(windowMax, kSilence) - thresholdDb;
        const float half = 0.5f * kneeDb;
        const float x = overshoot + half;
        const float knee = overshoot <= -half ? 1.0f : (overshoot <= half ? fast::dbToLin(-x * x / (2.0f * kneeDb)) : plain);
        const float gain = kneeDb > kHardKnee && windowMax > kSilence ? knee : plain;
        return std::max(gain, floor);
    }
};

}  // namespace

KAVO_DSP_HOT void Limiter::processBlock(float* interleaved, uint32_t frames, uint32_t channels)
{
    if (!enabled_ || !interleaved || frames == 0 || channels == 0 || delay_.empty())
        return;

    // Everything the frame loops touch is a local: the unit's float members could otherwise
    // alias the sample and delay pointers and be reloaded on every frame.
    const auto configured = static_cast<uint32_t>(channels_);
    const uint32_t n = std::min(configured, channels);
    const uint32_t length = delayFrames_;
    float* const delay = delay_.data();
    WindowMax window{windowPeak_.data(), windowSuffix_.data(), length, windowPos_, windowPrefix_};
    const Curve curve{threshold_, params_.threshold_db, params_.knee_db, gainFloor_};
    const float attack = attackCoef_;
    const float release = releaseCoef_;
    const float fastRelease = fastReleaseCoef_;
    const uint32_t holdFrames = holdFrames_;
    const bool truePeak = truePeak_, adaptive = adaptiveRelease_, clipGuard = clipGuard_;
    const float ceiling = ceiling_;
    const float makeupTarget = makeupTarget_, trimTarget = trimTarget_, glide = glide_;
    float makeup = makeup_, trim = trim_;
    float g = gain_, q = firstStage_;
    uint32_t hold = holdCount_;
    uint32_t w = writeIndex_;
    auto history = history_;
    float lowestGain = 1.0f;

    // Once a glide step leaves a gain as it is, every step of the block does.
    const auto rests = [glide](float value, float target) {
        float next = value;
        next += (target - next) * glide;
        return next == value;
    };
    const bool makeupRests = rests(makeup, makeupTarget), trimRests = rests(trim, trimTarget);

    // Each chunk runs in passes: the frames into the chunk's store with their peaks, the
    // window maxima, the targets (no state: several frames at a time), the gain, and the
    // frames through the delay line. `Fixed` is the channel count when it is known here.
    constexpr uint32_t kChunk = 64;
    float input[kChunk * kMaxChannels];
    float peaks[kChunk], targets[kChunk], scales[kChunk];
    const auto run = [&](auto fixed) __attribute__((always_inline)) {
        const uint32_t nc = fixed.value != 0 ? fixed.value : n;
        const uint32_t stride = fixed.value != 0 ? fixed.value : configured;
        for (uint32_t first = 0; first < frames; first += kChunk) {
            const uint32_t count = std::min(kChunk, frames - first);
            float* const chunk = interleaved + static_cast<size_t>(first) * channels;

            for (uint32_t j = 0; j < count; ++j) {
                const float* frame = chunk + static_cast<size_t>(j) * channels;
                if (!makeupRests)
                    makeup += (makeupTarget - makeup) * glide;
                float peak = 0.0f;
                for (uint32_t c = 0; c < nc; ++c) {
                    // A NaN or infinite sample, or one that the make-up gain overflows, enters as 0.
                    float x = frame[c] * makeup;
                    x = std::isfinite(x) ? x : 0.0f;
                    input[j * nc + c] = x;
                    float channelPeak = std::fabs(x);
                    if (truePeak) {
                        // Cubic Hermite points at 1/4, 1/2 and 3/4 between the two previous values.
                        auto& h = history[c];
                        const float a = h[0], b = h[1], c0 = h[2];
                        const float tb = (c0 - a) * 0.5f;
                        const float tc = (x - b) * 0.5f;
                        const float q1 = 0.84375f * b + 0.140625f * tb + 0.15625f * c0 - 0.046875f * tc;
                        const float q2 = 0.5f * b + 0.125f * tb + 0.5f * c0 - 0.125f * tc;
                        const float q3 = 0.15625f * b + 0.046875f * tb + 0.84375f * c0 - 0.140625f * tc;
                        channelPeak = maxIgnoringNan(channelPeak, std::fabs(q1));
                        channelPeak = maxIgnoringNan(channelPeak, std::fabs(q2));
                        channelPeak = maxIgnoringNan(channelPeak, std::fabs(q3));
                        h = {b, c0, x};
                    }
                    peak = maxIgnoringNan(peak, channelPeak);
                }
                peaks[j] = peak;
            }

            for (uint32_t j = 0; j < count; ++j)
                peaks[j] = window.push(peaks[j]);
            for (uint32_t j = 0; j < count; ++j)
                targets[j] = curve.target(peaks[j]);

            for (uint32_t j = 0; j < count; ++j) {
                if (!trimRests)
                    trim += (trimTarget - trim) * glide;
                // Attack (target below the gain: two cascaded one-pole steps, the hold
                // reloaded), else hold (the gain stays), else release. All three are computed
                // and one is chosen.
                const float target = targets[j];
                const bool attacking = target < g;
                const bool holding = !attacking && hold > 0;
                const float firstStage = attack * q + (1.0f - attack) * target;
                const float attacked = (1.0f - attack) * firstStage + attack * g;
                // Adaptive: deeper reduction recovers faster.
                const float coef = adaptive ? release + (fastRelease - release) * std::clamp(1.0f - g, 0.0f, 1.0f) : release;
                const float released = (1.0f - coef) * target + coef * g;
                g = attacking ? attacked : (holding ? g : released);
                q = attacking ? firstStage : g;
                hold = attacking ? holdFrames : (holding ? hold - 1 : 0u);
                lowestGain = std::min(lowestGain, g);
                scales[j] = g * trim;
            }

            // Into the delay line, and out of it the oldest frame.
            for (uint32_t j = 0; j < count; ++j) {
                float* slot = delay + static_cast<size_t>(w) * stride;
                for (uint32_t c = 0; c < nc; ++c)
                    slot[c] = input[j * nc + c];
                for (uint32_t c = nc; c < stride; ++c)
                    slot[c] = 0.0f;
                uint32_t read = w + 1;
                if (read == length)
                    read = 0;
                const float* oldest = delay + static_cast<size_t>(read) * stride;
                float* frame = chunk + static_cast<size_t>(j) * channels;
                for (uint32_t c = 0; c < nc; ++c) {
                    float out = oldest[c] * scales[j];
                    if (clipGuard)
                        out = std::max(-ceiling, std::min(out, ceiling));
                    frame[c] = out;
                }
                w = read;
            }
        }
    };
    if (configured == 1 && n == 1)
        run(std::integral_constant<uint32_t, 1>{});
    else if (configured == 2 && n == 2)
        run(std::integral_constant<uint32_t, 2>{});
    else
        run(std::integral_constant<uint32_t, 0>{});

    makeup_ = makeup;
    trim_ = trim;
    gain_ = g;
    firstStage_ = q;
    holdCount_ = hold;
    writeIndex_ = w;
    windowPos_ = window.pos;
    windowPrefix_ = window.prefix;
    history_ = history;
    gainReductionDb_.set(linToDb(lowestGain, kSilence));
}

LimiterMetrics Limiter::metrics() const
{
    return LimiterMetrics{gainReductionDb_.get(), latencyMs_.get()};
}

}  // namespace kavo::dsp
