/*
 * Holds the level of interleaved audio under a threshold and a ceiling by turning the gain down
 * before a peak leaves a short delay. For each frame, process() stores the samples with make-up
 * gain in the delay ring and takes their peak. A sliding maximum over the look-ahead turns those
 * peaks into a target gain, which is smoothed and applied to the oldest stored frame. configure()
 * sizes the delay and the window and must succeed before process() changes anything; setParams()
 * alters the rest without resizing them.
 */
#include "dsp/Limiter.h"

#include "dsp/DspMath.h"
#include "dsp/DynamicsMath.h"
#include "dsp/ParamSanitize.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace kavo::dsp {

namespace {

constexpr float kMinTimeMs = 1e-6f;
constexpr float kSilence = 1e-12f;
constexpr float kHardKnee = 1e-6f;

// Largest of a and b where a NaN b is ignored (overflowed true-peak points can be NaN).
inline float maxIgnoringNan(float a, float b)
{
    // A comparison with NaN is false, so a NaN b leaves a in place. The running maximum must
    // therefore be the first argument: a NaN there would stick.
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
    clampField(p->threshold_db, -60.0f, 0.0f);
    clampField(p->ceiling_dbFs, -20.0f, 0.0f);
    // Runs after both clamps, so the threshold is never above the ceiling: 0 dB with a ceiling of
    // -1 dB becomes -1 dB.
    p->threshold_db = std::min(p->threshold_db, p->ceiling_dbFs);
    clampField(p->lookahead_ms, 0.0f, 10.0f);
    clampField(p->attack_ms, 0.1f, 20.0f);
    clampField(p->release_ms, 20.0f, 2000.0f);
    clampField(p->knee_db, 0.0f, 12.0f);
    clampField(p->makeup_db, -12.0f, 24.0f);
    clampField(p->output_trim_db, -24.0f, 6.0f);
    clampField(p->hold_ms, 0.0f, 200.0f);
    clampField(p->max_gain_reduction_db, 0.0f, 48.0f);
}

bool Limiter::configure(int sampleRate, int channels, const LimiterParams& params)
{
    sampleRate_ = sampleRate <= 0 ? 48000.0f : static_cast<float>(sampleRate);
    channels_ = channels <= 0 ? 2 : std::min(channels, kMaxChannels);
    lookaheadMs_ = params.lookahead_ms;
    clampField(lookaheadMs_, 0.0f, 10.0f);
    // Needs sampleRate_ and lookaheadMs_ already set, since the coefficients and the attack limit
    // come from them. The gains then start on their targets instead of gliding there.
    applyParams(params);
    makeup_ = makeupTarget_;
    trim_ = trimTarget_;

    lookaheadFrames_ = static_cast<uint32_t>(std::floor(sampleRate_ * lookaheadMs_ * 0.001f + 0.5f));
    // One slot more than the look-ahead, for the frame being written: 5 ms at 48000 Hz gives 240
    // frames and 241 slots.
    delayFrames_ = lookaheadFrames_ + 1;
    try {
        delay_.assign(static_cast<size_t>(channels_) * delayFrames_, 0.0f);
        // One spare entry, because pushWindow() adds the new peak before it drops the expired one.
        window_.assign(static_cast<size_t>(delayFrames_) + 1, WindowEntry{0.0f, 0});
    } catch (const std::bad_alloc&) {
        // Without storage process() passes audio through; the owner treats the unit as not running.
        delay_ = {};
        window_ = {};
    }
    writeIndex_ = 0;
    windowHead_ = 0;
    windowSize_ = 0;
    frameCounter_ = 0;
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
    // The buffers were sized for the configured look-ahead, so a different value passed here is
    // ignored.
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
    // The attack runs through two smoothing stages in a row, each given half the time.
    attackCoef_ = timeConstantCoef(p.attack_ms * 0.5f, fs, kMinTimeMs);
    releaseCoef_ = timeConstantCoef(p.release_ms, fs, kMinTimeMs);
    holdFrames_ = msToSamples(p.hold_ms, fs);
}

float Limiter::framePeak(const float* frame, uint32_t n)
{
    float* slot = delay_.data() + static_cast<size_t>(writeIndex_) * channels_;
    float peak = 0.0f;
    for (uint32_t c = 0; c < n; ++c) {
        const float in = frame[c];
        const float x = (std::isfinite(in) ? in : 0.0f) * makeup_;
        slot[c] = x;
        float channelPeak = std::fabs(x);
        if (truePeak_) {
            // Cubic Hermite points at 1/4, 1/2 and 3/4 between the two previous values.
            auto& h = history_[c];
            const float a = h[0], b = h[1], c0 = h[2];
            const float tb = (c0 - a) * 0.5f;
            const float tc = (x - b) * 0.5f;
            const float q1 = 0.84375f * b + 0.140625f * tb + 0.15625f * c0 - 0.046875f * tc;
            // The points lie between b and c0, because the slope at c0 needs the following sample
            // x. For 0, 1, 1, 0 the slopes are 0.5 and -0.5 and q2 is 1.125, a peak the samples
            // themselves don't show.
            const float q2 = 0.5f * b + 0.125f * tb + 0.5f * c0 - 0.125f * tc;
            const float q3 = 0.15625f * b + 0.046875f * tb + 0.84375f * c0 - 0.140625f * tc;
            channelPeak = maxIgnoringNan(channelPeak, std::fabs(q1));
            channelPeak = maxIgnoringNan(channelPeak, std::fabs(q2));
            channelPeak = maxIgnoringNan(channelPeak, std::fabs(q3));
            h = {b, c0, x};
        }
        peak = maxIgnoringNan(peak, channelPeak);
    }
    // Clears channels missing from this block, so old samples don't come out if a later block has
    // them again.
    for (uint32_t c = n; c < static_cast<uint32_t>(channels_); ++c)
        slot[c] = 0.0f;
    return peak;
}

// The largest peak of the last L frames, through a monotonic queue: amortised O(1) per frame
// whatever the look-ahead.
float Limiter::pushWindow(float peak)
{
    const auto capacity = static_cast<uint32_t>(window_.size());
    auto at = [&](uint32_t offset) -> WindowEntry& {
        uint32_t index = windowHead_ + offset;
        if (index >= capacity)
            index -= capacity;
        return window_[index];
    };
    // An older peak that is no larger can't be the maximum again, as the new one outlasts it. With
    // 0.9, 0.4 queued, a 0.6 removes 0.4 and takes over once 0.9 expires.
    while (windowSize_ > 0 && !(at(windowSize_ - 1).peak > peak))
        --windowSize_;
    at(windowSize_) = WindowEntry{peak, frameCounter_};
    ++windowSize_;
    // The entry just added has the current stamp and delayFrames_ is at least 1, so this stops
    // before the queue is empty.
    while (window_[windowHead_].stamp + delayFrames_ <= frameCounter_) {
        if (++windowHead_ == capacity)
            windowHead_ = 0;
        --windowSize_;
    }
    ++frameCounter_;
    return window_[windowHead_].peak;
}

float Limiter::targetGain(float windowMax) const
{
    if (windowMax <= kSilence)
        return 1.0f;
    // An overshoot of o dB asks for -o dB, which is exactly threshold / peak.
    float target = windowMax > threshold_ ? threshold_ / windowMax : 1.0f;
    const float knee = params_.knee_db;
    if (knee > kHardKnee) {
        const float overshoot = fast::linToDb(windowMax, kSilence) - params_.threshold_db;
        const float half = 0.5f * knee;
        if (overshoot <= -half) {
            target = 1.0f;
        } else if (overshoot <= half) {
            const float x = overshoot + half;
            // The quadratic meets both straight parts: with a 6 dB knee, an overshoot of -3 dB
            // gives 0 dB, 0 gives -0.75 dB and 3 gives -3 dB.
            target = fast::dbToLin(-x * x / (2.0f * knee));
        }
    }
    target = std::min({target, ceiling_ / windowMax, 1.0f});
    // Applied last, so the limit on gain reduction wins over the ceiling.
    return std::max(target, gainFloor_);
}

void Limiter::process(float* interleaved, uint32_t frames, uint32_t channels)
{
    if (!enabled_ || !interleaved || frames == 0 || channels == 0 || delay_.empty())
        return;

    const auto configured = static_cast<uint32_t>(channels_);
    const uint32_t n = std::min(configured, channels);
    const float fastRelease = timeConstantCoef(params_.release_ms * 0.25f, sampleRate_, kMinTimeMs);
    float lowestGain = 1.0f;

    for (uint32_t i = 0; i < frames; ++i) {
        float* frame = interleaved + static_cast<size_t>(i) * channels;
        makeup_ += (makeupTarget_ - makeup_) * glide_;
        trim_ += (trimTarget_ - trim_) * glide_;

        const float windowMax = pushWindow(framePeak(frame, n));
        const float target = targetGain(windowMax);

        float g = gain_;
        if (target < g) {
            holdCount_ = holdFrames_;
            // With a coefficient of 0.5, both stages at 1 and a target of 0.5, the first stage
            // moves to 0.75 and the gain to 0.875.
            firstStage_ = attackCoef_ * firstStage_ + (1.0f - attackCoef_) * target;
            g = (1.0f - attackCoef_) * firstStage_ + attackCoef_ * g;
        } else if (holdCount_ > 0) {
            --holdCount_;
            // Keeps the first stage level with the gain, so the next attack starts from the
            // present gain and not from an old value.
            firstStage_ = g;
        } else {
            float coef = releaseCoef_;
            // Deeper reduction recovers faster: at a gain of 0.5 the coefficient is halfway to
            // that of a quarter of the release time.
            if (adaptiveRelease_)
                coef += (fastRelease - releaseCoef_) * std::clamp(1.0f - g, 0.0f, 1.0f);
            g = (1.0f - coef) * target + coef * g;
            firstStage_ = g;
        }
        gain_ = g;
        lowestGain = std::min(lowestGain, g);

        // The slot after the one just written holds the oldest frame, which the next pass
        // overwrites. With no look-ahead there is one slot, so the current frame is read straight
        // back.
        uint32_t read = writeIndex_ + 1;
        if (read == delayFrames_)
            read = 0;
        const float* oldest = delay_.data() + static_cast<size_t>(read) * configured;
        const float scale = g * trim_;
        for (uint32_t c = 0; c < n; ++c) {
            float out = oldest[c] * scale;
            if (clipGuard_)
                out = std::max(-ceiling_, std::min(out, ceiling_));
            frame[c] = out;
        }
        writeIndex_ = read;
    }

    gainReductionDb_.set(linToDb(lowestGain, kSilence));
}

LimiterMetrics Limiter::metrics() const
{
    return LimiterMetrics{gainReductionDb_.get(), latencyMs_.get()};
}

}  // namespace kavo::dsp
