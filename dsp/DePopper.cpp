#include "dsp/DePopper.h"

#include "dsp/DspMath.h"
#include "dsp/FastMath.h"
#include "dsp/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr float kLevelFloor = 1e-12f;
constexpr float kVoiceOffsetDb = 3.0f; // relative mode: a pop stands this far over the voice
constexpr float kFadeMs = 12.0f;
constexpr float kSlowMinMs = 120.0f; // the slow envelope never runs faster than this
const float kRiseFloorDb = 20.0f * std::log10(1e-9f);

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

} // namespace

DePopper::DePopper()
{
    // Coefficients for the defaults; the first configure still resets.
    triggerLinear_ = dbToLin(params_.trigger_db);
    core_.setTimes(params_.attack_ms, params_.release_ms, params_.voice_track_ms);
    designFilters();
    resetRunState();
}

void DePopper::sanitizeParams(DePopperParams* p)
{
    if (!p)
        return;
    clampField(p->low_band_hz, 60.0f, 400.0f);
    clampField(p->process_low_band_hz, 40.0f, 250.0f);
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
    DePopperParams p = params;
    sanitizeParams(&p);
    const bool reset = core_.applyFormat(sampleRate, channels);
    params_ = p;
    core_.enabled = switchOn(p.enable);
    core_.setTimes(p.attack_ms, p.release_ms, p.voice_track_ms);
    triggerLinear_ = dbToLin(p.trigger_db);
    holdFrames_ = static_cast<uint32_t>(std::floor(p.hold_ms * 0.001f * core_.sampleRate + 0.5f));
    designFilters();

    if (reset) {
        resetRunState();
        core_.fade = core_.enabled ? 1.0f : 0.0f;
    }
}

void DePopper::designFilters()
{
    const float fs = core_.sampleRate;
    const float fd = params_.low_band_hz < 20.0f ? 20.0f : std::min(0.25f * fs, params_.low_band_hz);
    detectorPole_ = onePolePole(fd, fs);
    const float fp = params_.process_low_band_hz < 20.0f ? 20.0f : std::min(fd, params_.process_low_band_hz);
    crossover_ = LrCrossoverCoefs::design(fp, fs);
    slowFloor_ = triggerLinear_ > 1e-6f ? triggerLinear_ * 0.25f : 1e-6f;
}

void DePopper::resetRunState()
{
    core_.resetLevels(params_.low_band_mix);
    previousFastDb_ = kRiseFloorDb;
    holdCounter_ = 0;
    for (int c = 0; c < 2; ++c) {
        detector_[c] = 0.0f;
        split_[c].clear();
    }
    metrics_.gain_reduction_db.exchange(0.0f);
}

float DePopper::targetCutDb(float fast, float slow, float voice) const
{
    return cutFromLevels(fast, fast::linearToDb(std::max(fast, kLevelFloor)),
                         fast::linearToDb(flooredSlow(slow)), fast::linearToDb(std::max(voice, kLevelFloor)));
}

// h = 20 log10(F / S') is taken as fastDb - flooredDb: the two differ only when F is below
// 1e-12, where no cut is possible.
float DePopper::cutFromLevels(float fast, float fastDb, float flooredDb, float voiceDb) const
{
    const bool relativeMode = switchOn(params_.relative_threshold_enable);
    if (!relativeMode && !(fast > triggerLinear_))
        return 0.0f;
    const float h = fastDb - flooredDb;
    const float l = params_.transient_threshold_db;

    float m = 0.0f;
    float confidence = 1.0f;
    if (relativeMode) {
        if (!(fastDb > params_.absolute_floor_db && voiceDb > params_.voice_min_db))
            return 0.0f;
        m = std::max(h, fastDb - voiceDb + kVoiceOffsetDb) - params_.relative_threshold_db;
        if (!(m > 0.0f && h >= l))
            return 0.0f;
        confidence = clamp01(m / 12.0f);
    } else {
        if (!(h >= l))
            return 0.0f;
        m = fastDb - params_.trigger_db;
    }
    const float transientWeight = 0.35f + 0.65f * clamp01((h - l) / 9.0f);
    const float u = clamp01(m / 12.0f);
    const float s = u * u * (3.0f - 2.0f * u);
    const float depth = -params_.reduction_db;
    return -std::min(std::max(s * depth * transientWeight * (0.35f + 0.65f * confidence), 0.0f), depth);
}

void DePopper::process(float* buf, uint32_t frames, uint32_t channels)
{
    if (!buf || frames == 0 || channels == 0 || core_.passes())
        return;

    const float fs = core_.sampleRate;
    const float slowCoef = timeConstantCoef(std::max(kSlowMinMs, params_.release_ms), fs, SplitBandCore::kMinMs);
    const float fadeCoef = std::exp(-1.0f / (kFadeMs * 0.001f * fs));
    const bool stereo = channels >= 2;
    const bool linked = switchOn(params_.link_channels);
    const float p = detectorPole_;

    float maxReduction = 0.0f, maxFast = -240.0f, maxSlow = -240.0f, maxTransient = 0.0f;
    float maxRelative = 0.0f, maxVoice = -240.0f, maxScore = 0.0f, maxConfidence = 0.0f;
    float maxRise = 0.0f, minTarget = 0.0f;

    for (uint32_t i = 0; i < frames; ++i) {
        float* frame = buf + static_cast<size_t>(i) * channels;
        core_.stepFadeAndMix(fadeCoef, params_.low_band_mix);

        const float x = frame[0];
        float low0, high0, low1 = 0.0f, high1 = 0.0f, y = 0.0f;
        detector_[0] = (1.0f - p) * x + p * detector_[0];
        split_[0].split(crossover_, x, low0, high0);
        float d = std::fabs(detector_[0]);
        float e = std::fabs(x);
        if (stereo) {
            y = frame[1];
            detector_[1] = (1.0f - p) * y + p * detector_[1];
            split_[1].split(crossover_, y, low1, high1);
            d = SplitBandCore::combine(d, std::fabs(detector_[1]), linked);
            e = SplitBandCore::combine(e, std::fabs(y), linked);
        }

        const float voice = core_.follow(d, slowCoef, e);
        const float fastEnv = core_.fastEnv;
        const float fastDb = fast::linearToDb(std::max(fastEnv, kLevelFloor));
        const float slowDb = fast::linearToDb(std::max(core_.slowEnv, kLevelFloor));
        const float voiceDb = fast::linearToDb(std::max(voice, kLevelFloor));
        const float riseDbNow = fast::linearToDb(fastEnv + 1e-9f);
        const float rise = riseDbNow - previousFastDb_;
        previousFastDb_ = riseDbNow;
        const float flooredDb = fast::linearToDb(flooredSlow(core_.slowEnv));
        // (F + 1e-12) / S' differs from F / S' only far below any level that matters.
        const float transient = fastDb - flooredDb;
        const float relative = fastDb - voiceDb + kVoiceOffsetDb;
        const float score = std::max(fastDb - flooredDb, relative);
        const float confidence = clamp01((score - params_.relative_threshold_db) / 12.0f);

        const float cut = cutFromLevels(fastEnv, fastDb, flooredDb, voiceDb);
        core_.trackVoice(cut, e);

        float target = 0.0f;
        if (cut < 0.0f) {
            holdCounter_ = holdFrames_;
            target = cut;
        } else if (holdCounter_ > 0) {
            --holdCounter_;
            target = core_.gainDb;
        }
        const float gainDb = core_.stepGain(target);
        const float g = 1.0f - (1.0f - fast::dbToLinear(gainDb)) * core_.mix;

        const float fade = core_.fade;
        frame[0] = x + fade * (g * low0 + high0 - x);
        if (stereo)
            frame[1] = y + fade * (g * low1 + high1 - y);

        maxReduction = std::max(maxReduction, -gainDb * fade);
        maxFast = std::max(maxFast, fastDb);
        maxSlow = std::max(maxSlow, slowDb);
        maxTransient = std::max(maxTransient, transient);
        maxRelative = std::max(maxRelative, relative);
        maxVoice = std::max(maxVoice, voiceDb);
        maxScore = std::max(maxScore, score);
        maxConfidence = std::max(maxConfidence, confidence);
        maxRise = std::max(maxRise, rise);
        minTarget = std::min(minTarget, cut);
    }

    metrics_.gain_reduction_db.set(maxReduction);
    metrics_.fast_db.set(maxFast);
    metrics_.slow_db.set(maxSlow);
    metrics_.transient_db.set(maxTransient);
    metrics_.relative_db.set(maxRelative);
    metrics_.voice_db.set(maxVoice);
    metrics_.pop_score_db.set(maxScore);
    metrics_.confidence.set(maxConfidence);
    metrics_.rise_db.set(maxRise);
    metrics_.target_cut_db.set(minTarget);
}

} // namespace kavo::dsp
