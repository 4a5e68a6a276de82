/*
 * Turns down the low band of the sound while a short low-frequency burst, a pop, stands out from
 * the level around it. configure limits the parameters and derives linear thresholds and filter
 * coefficients from them; processBlock then runs in place on interleaved audio. For each frame it
 * follows a low-passed detector signal, turns the envelope ratios into a wanted cut, and holds and
 * smooths that cut. A second pass over each chunk applies the gain to the low band and adds the
 * high band back. Envelopes, filter memories and the hold counter carry over between blocks, and
 * the block maxima go to the meters.
 */
#include "dsp/DePopper.h"

#include "dsp/CpuDispatch.h"
#include "dsp/DspMath.h"
#include "dsp/DynamicsMath.h"
#include "dsp/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr float kLevelFloor = 1e-12f;
constexpr float kVoiceOffsetDb = 3.0f; // relative mode: a pop stands this far over the voice
constexpr float kFadeMs = 12.0f;
constexpr float kSlowMinMs = 120.0f; // the slow envelope never runs faster than this
const float kVoiceOffset = dbToLin(kVoiceOffsetDb);
// Added to both sides of the rise ratio so that silence divides 1e-9 by 1e-9 and reads as a ratio
// of 1, not as 0 / 0.
constexpr float kRiseOffset = 1e-9f;

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

} // namespace

DePopper::DePopper()
{
    // Coefficients for the defaults; the first configure still resets.
    deriveValues();
    resetRunState();
}

void DePopper::sanitizeParams(DePopperParams* p)
{
    if (!p)
        return;
    clampField(p->low_band_hz, 60.0f, 400.0f);
    clampField(p->process_low_band_hz, 40.0f, 250.0f);
    // Compared after both fields are in range, so the band that is cut never reaches above the
    // band that is detected: 60 Hz and 250 Hz end as 60 Hz and 60 Hz.
    if (p->process_low_band_hz > p->low_band_hz)
        p->process_low_band_hz = p->low_band_hz;
    clampField(p->trigger_db, -36.0f, -3.0f);
    clampField(p->reduction_db, -30.0f, 0.0f);
    clampField(p->attack_ms, 0.2f, 30.0f);
    clampField(p->release_ms, 10.0f, 500.0f);
    clampField(p->hold_ms, 0.0f, 80.0f);
    clampField(p->low_band_mix, 0.0f, 1.0f);
    clampField(p->transient_threshold_db, 1.0f, 12.0f);
    normaliseSwitch(p->relative_threshold_enable);
    clampField(p->relative_threshold_db, 3.0f, 18.0f);
    clampField(p->absolute_floor_db, -90.0f, -24.0f);
    clampField(p->voice_min_db, -90.0f, -24.0f);
    clampField(p->voice_track_ms, 120.0f, 2500.0f);
}

void DePopper::configure(int sampleRate, int channels, const DePopperParams& params)
{
    // Works on a copy, so the caller's parameters stay as given. The format goes in before
    // deriveValues, which needs the sample rate, and the run state is cleared only when
    // applyFormat asks for it; otherwise a parameter change keeps envelopes, filter memories and a
    // running hold.
    DePopperParams p = params;
    sanitizeParams(&p);
    const bool reset = core_.applyFormat(sampleRate, channels);
    params_ = p;
    deriveValues();
    if (reset)
        resetRunState();
}

void DePopper::deriveValues()
{
    const DePopperParams& p = params_;
    core_.enabled = switchOn(p.enable);
    core_.setTimes(p.attack_ms, p.release_ms, p.voice_track_ms);
    triggerLinear_ = dbToLin(p.trigger_db);
    transientThresholdLinear_ = dbToLin(p.transient_threshold_db);
    relativeThresholdLinear_ = dbToLin(p.relative_threshold_db);
    floorLinear_ = dbToLin(p.absolute_floor_db);
    voiceMinLinear_ = dbToLin(p.voice_min_db);
    // Rounded to the nearest whole frame: 10 ms at 48 kHz gives 480 frames.
    holdFrames_ = static_cast<uint32_t>(std::floor(p.hold_ms * 0.001f * core_.sampleRate + 0.5f));
    designFilters();
}

void DePopper::designFilters()
{
    const float fs = core_.sampleRate;
    // The detector corner is kept between 20 Hz and a quarter of the sample rate; the crossover
    // below is then capped by this result, not by the raw parameter.
    const float fd = params_.low_band_hz < 20.0f ? 20.0f : std::min(0.25f * fs, params_.low_band_hz);
    detectorPole_ = onePolePole(fd, fs);
    const float fp = params_.process_low_band_hz < 20.0f ? 20.0f : std::min(fd, params_.process_low_band_hz);
    crossover_ = LrCrossoverCoefs::design(fp, fs);
    // A quarter of the trigger level, about 12 dB under it, and at least 1e-6. It depends on
    // triggerLinear_, so deriveValues must set that before it calls designFilters.
    slowFloor_ = triggerLinear_ > 1e-6f ? triggerLinear_ * 0.25f : 1e-6f;
}

void DePopper::resetRunState()
{
    core_.resetLevels(params_.low_band_mix);
    // The value processBlock would have stored for a fast envelope of zero.
    previousRiseLevel_ = kRiseOffset;
    holdCounter_ = 0;
    split_.clear();
    detector_[0] = detector_[1] = 0.0f;
    metrics_.gain_reduction_db.exchange(0.0f);
}

float DePopper::targetCutDb(float fast, float slow, float voice) const
{
    // Forms the same ratios as processBlock for a single set of levels, so both reach the same
    // decision in cutFromRatios.
    const float ff = std::max(fast, kLevelFloor);
    const float vf = std::max(voice, kLevelFloor);
    return cutFromRatios(fast, ff / flooredSlow(slow), ff / vf * kVoiceOffset, vf);
}

// The decisions are taken on linear ratios, so the logarithms are only needed while a pop
// is being cut. overSlow = F / S' (h in dB), relative = F / v plus the voice offset.
__attribute__((always_inline)) inline float DePopper::cutFromRatios(float fast, float overSlow, float relative, float voiceFloored) const
{
    // m is how far the level stands over its threshold in dB. The result is zero or negative and
    // never deeper than reduction_db.
    float m = 0.0f;
    float confidence = 1.0f;
    if (switchOn(params_.relative_threshold_enable)) {
        if (!(fast > floorLinear_ && voiceFloored > voiceMinLinear_))
            return 0.0f;
        // Either ratio can clear the relative threshold, but overSlow must also pass the transient
        // threshold. A steady sound that is loud against the voice is therefore not cut.
        const float excess = std::max(overSlow, relative);
        if (!(excess > relativeThresholdLinear_ && overSlow >= transientThresholdLinear_))
            return 0.0f;
        m = fast::linToDb(excess, kLevelFloor) - params_.relative_threshold_db;
        // Confidence grows from 0 at the threshold to 1 at 12 dB over it; absolute mode leaves it
        // at 1.
        confidence = clamp01(m / 12.0f);
    } else {
        if (!(fast > triggerLinear_ && overSlow >= transientThresholdLinear_))
            return 0.0f;
        m = fast::linToDb(fast, kLevelFloor) - params_.trigger_db;
    }
    const float l = params_.transient_threshold_db;
    const float h = fast::linToDb(overSlow, kLevelFloor);
    // A burst just at the transient threshold gets 0.35 of the weight, one 9 dB or more above it
    // the full weight.
    const float transientWeight = 0.35f + 0.65f * clamp01((h - l) / 9.0f);
    const float u = clamp01(m / 12.0f);
    // A smooth S-curve over the first 12 dB, flat at both ends, so the cut sets in without a
    // corner at the threshold.
    const float s = u * u * (3.0f - 2.0f * u);
    const float depth = -params_.reduction_db;
    // In relative mode with m = 6, a reduction of -12 dB and full transient weight, s is 0.5 and
    // confidence 0.5, giving 0.5 * 12 * 0.675 = 4.05, returned as -4.05 dB.
    return -std::min(std::max(s * depth * transientWeight * (0.35f + 0.65f * confidence), 0.0f), depth);
}

KAVO_DSP_HOT void DePopper::processBlock(float* buf, uint32_t frames, uint32_t channels)
{
    if (!buf || frames == 0 || channels == 0 || core_.passes())
        return;

    const float fs = core_.sampleRate;
    // With a release of 50 ms the slow envelope still uses 120 ms; a release of 300 ms is used as
    // it is.
    const float slowCoef = timeConstantCoef(std::max(kSlowMinMs, params_.release_ms), fs, SplitBandCore::kMinMs);
    const float fadeCoef = timeConstantCoef(kFadeMs, fs, SplitBandCore::kMinMs);
    // Only the first two channels are detected and processed; further ones serve as stride and
    // stay unchanged.
    const bool stereo = channels >= 2;
    const bool linked = switchOn(params_.link_channels);
    const float p = detectorPole_;

    // The run state lives in locals for the block: the output stores are float stores, and
    // the compiler would otherwise reload every float member after each of them.
    SplitBandCore core = core_;
    LrCrossoverPair split = split_;
    float detector[2] = {detector_[0], detector_[1]};
    const LrCrossoverLanes crossover(crossover_);
    float previousRiseLevel = previousRiseLevel_;
    uint32_t holdCounter = holdCounter_;

    // Block maxima, kept linear and turned into dB once at the end (dB is monotonic).
    float maxReduction = 0.0f, maxFast = 0.0f, maxSlow = 0.0f, maxVoice = 0.0f;
    float maxOverSlow = 0.0f, maxRelative = 0.0f, maxRise = 0.0f, minTarget = 0.0f;

    // The gains are applied in a second pass over each chunk: that pass carries no state, so
    // its 2^x and mixing run four frames at a time.
    constexpr uint32_t kChunk = 64;
    float chunkGainDb[kChunk], chunkMix[kChunk], chunkFade[kChunk];
    float chunkLow[2][kChunk], chunkHigh[2][kChunk];
    for (uint32_t start = 0; start < frames; start += kChunk) {
        const uint32_t count = std::min(kChunk, frames - start);
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t i = start + j;
            const float* frame = buf + static_cast<size_t>(i) * channels;
            core.stepFadeAndMix(fadeCoef, params_.low_band_mix);

            const float x = frame[0];
            const float y = stereo ? frame[1] : 0.0f;
            const fast::V4 bands = split.split(crossover, x, y); // low 0, high 0, low 1, high 1
            const float low0 = bands[0], high0 = bands[1], low1 = bands[2], high1 = bands[3];
            detector[0] = onePoleStep(detector[0], x, p);
            // d is the low-passed level and e the full-band level of the same frame; follow gets
            // both.
            float d = std::fabs(detector[0]);
            float e = std::fabs(x);
            if (stereo) {
                detector[1] = onePoleStep(detector[1], y, p);
                d = SplitBandCore::combine(d, std::fabs(detector[1]), linked);
                e = SplitBandCore::combine(e, std::fabs(y), linked);
            }

            const float voice = core.follow(d, slowCoef, e);
            const float fast = core.fastEnv;
            const float ff = std::max(fast, kLevelFloor);
            const float vf = std::max(voice, kLevelFloor);
            const float overSlow = ff / flooredSlow(core.slowEnv);
            const float relative = ff / vf * kVoiceOffset;
            // The rise from frame to frame is only metered and has no part in the cut.
            const float riseLevel = fast + kRiseOffset;
            const float rise = riseLevel / previousRiseLevel;
            previousRiseLevel = riseLevel;

            const float cut = cutFromRatios(fast, overSlow, relative, vf);
            // Has to follow the decision: the voice level used for this frame comes from follow,
            // and trackVoice takes the cut that was derived from it.
            core.trackVoice(cut, e);

            float target = 0.0f;
            // Every frame with a cut reloads the hold. Once the cut ends, the target is the
            // present gain for holdFrames_ frames, which freezes the gain wherever it had got to;
            // after that the target returns to 0 dB.
            if (cut < 0.0f) {
                holdCounter = holdFrames_;
                target = cut;
            } else if (holdCounter > 0) {
                --holdCounter;
                target = core.gainDb;
            }
            const float gainDb = core.stepGain(target);
            const float fade = core.fade;
            chunkGainDb[j] = gainDb;
            chunkMix[j] = core.mix;
            chunkFade[j] = fade;
            chunkLow[0][j] = low0;
            chunkHigh[0][j] = high0;
            chunkLow[1][j] = low1;
            chunkHigh[1][j] = high1;

            // Metered as positive dB and scaled by the fade, but not by the mix.
            maxReduction = std::max(maxReduction, -gainDb * fade);
            maxFast = std::max(maxFast, fast);
            maxSlow = std::max(maxSlow, core.slowEnv);
            maxVoice = std::max(maxVoice, voice);
            maxOverSlow = std::max(maxOverSlow, overSlow);
            maxRelative = std::max(maxRelative, relative);
            maxRise = std::max(maxRise, rise);
            minTarget = std::min(minTarget, cut);
        }
        float gain[kChunk];
        for (uint32_t j = 0; j < count; ++j) {
            const float gainDb = chunkGainDb[j];
            // The mix scales how much is taken away: a linear gain of 0.5 with a mix of 0.5 gives
            // 0.75. Near 0 dB the gain is exactly 1 and the power is not computed.
            gain[j] = gainDb > SplitBandCore::kUnityDb ? 1.0f : 1.0f - (1.0f - fast::dbToLin(gainDb)) * chunkMix[j];
        }
        for (uint32_t c = 0; c < (stereo ? 2u : 1u); ++c) {
            float* out = buf + static_cast<size_t>(start) * channels + c;
            for (uint32_t j = 0; j < count; ++j) {
                const float x = out[static_cast<size_t>(j) * channels];
                // x is still the untouched input, because the first pass only reads the buffer. A
                // fade of 0 returns x, a fade of 1 the weighted low band plus the high band.
                out[static_cast<size_t>(j) * channels] = x + chunkFade[j] * (gain[j] * chunkLow[c][j] + chunkHigh[c][j] - x);
            }
        }
    }

    core_ = core;
    // A mono block fed zeros into the second channel's filters. This call takes the earlier state
    // from split_, so it must come before split_ is overwritten.
    if (!stereo)
        split.keepChannel1(split_);
    split_ = split;
    detector_[0] = detector[0];
    detector_[1] = detector[1];
    previousRiseLevel_ = previousRiseLevel;
    holdCounter_ = holdCounter;

    const auto db = [](float x) { return linToDb(x, kLevelFloor); };
    const float scoreDb = db(std::max(maxOverSlow, maxRelative));
    metrics_.gain_reduction_db.set(maxReduction);
    metrics_.fast_db.set(db(maxFast));
    metrics_.slow_db.set(db(maxSlow));
    metrics_.transient_db.set(std::max(0.0f, db(maxOverSlow)));
    metrics_.relative_db.set(std::max(0.0f, db(maxRelative)));
    metrics_.voice_db.set(db(maxVoice));
    metrics_.pop_score_db.set(std::max(0.0f, scoreDb));
    // Worked out from the block's highest ratios, in both modes, so it need not equal the
    // confidence of any one frame.
    metrics_.confidence.set(clamp01((scoreDb - params_.relative_threshold_db) / 12.0f));
    metrics_.rise_db.set(std::max(0.0f, db(maxRise)));
    // The deepest cut asked for, before hold and smoothing; 0 when nothing was detected.
    metrics_.target_cut_db.set(minTarget);
}

} // namespace kavo::dsp
