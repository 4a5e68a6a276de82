#include "dsp/effects/DeEsser.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/DynamicsMath.h"
#include "dsp/core/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr float kLevelFloor = 1e-12f;
constexpr float kVoiceOffsetDb = 6.0f; // relative mode: sibilance stands this far over the voice
const float kVoiceOffset = dbToLin(kVoiceOffsetDb);
constexpr float kFadeMs = 10.0f;
constexpr float kSlowMinMs = 160.0f; // the slow envelope never runs faster than this

} // namespace

DeEsser::DeEsser()
{
    // Coefficients for the defaults; the first configure still resets.
    deriveValues();
    resetRunState();
}

void DeEsser::sanitizeParams(DeEsserParams* p)
{
    if (!p)
        return;
    sanitizeByTable(kDeEsserFields, *p);
}

void DeEsser::configure(int sampleRate, int channels, const DeEsserParams& params)
{
    DeEsserParams p = params;
    sanitizeParams(&p);
    const bool reset = core_.applyFormat(sampleRate, channels);
    params_ = p;
    deriveValues();
    if (reset)
        resetRunState();
}

void DeEsser::deriveValues()
{
    const DeEsserParams& p = params_;
    core_.enabled = switchOn(p.enable);
    core_.setTimes(p.attack_ms, p.release_ms, p.voice_track_ms, std::max(kSlowMinMs, p.release_ms), kFadeMs);
    thresholdLinear_ = dbToLin(p.threshold_db);
    relativeThresholdLinear_ = dbToLin(p.relative_threshold_db);
    floorLinear_ = dbToLin(p.absolute_floor_db);
    voiceMinLinear_ = dbToLin(p.voice_min_db);
    designFilters();
}

void DeEsser::designFilters()
{
    const float fs = core_.sampleRate;
    crossover_ = LrCrossoverCoefs::design(params_.split_hz, fs);

    // Band-pass with a constant 0 dB peak.
    bandPassCenterHz_ = params_.center_hz < 1000.0f ? 1000.0f : std::min(0.45f * fs, params_.center_hz);
    const float q = std::clamp(params_.bandwidth_q, 0.6f, 8.0f);
    const float w = kTwoPi * bandPassCenterHz_ / fs;
    const float alpha = std::sin(w) / (2.0f * q);
    bandPass_.b0 = alpha / (1.0f + alpha);
    bandPass_.b1 = 0.0f;
    bandPass_.b2 = -alpha / (1.0f + alpha);
    bandPass_.a1 = -2.0f * std::cos(w) / (1.0f + alpha);
    bandPass_.a2 = (1.0f - alpha) / (1.0f + alpha);
}

void DeEsser::resetRunState()
{
    core_.resetLevels(params_.mix);
    split_.clear();
    detector_[0].clear();
    detector_[1].clear();
    metrics_.gain_reduction_db.exchange(0.0f);
}

float DeEsser::spanDb(float ratio)
{
    return std::clamp(30.0f / std::max(ratio, 1.0f), 4.0f, 24.0f);
}

float DeEsser::targetCutDb(float fast, float slow, float voice) const
{
    const float ff = std::max(fast, kLevelFloor);
    const float vf = std::max(voice, kLevelFloor);
    const float relative = ff / vf * kVoiceOffset;
    return cutFromRatios(fast, std::max(ff / std::max(slow, kLevelFloor), relative), vf);
}

// The decisions are taken on linear levels and ratios, so the logarithms are only needed
// while a cut is wanted. score = the larger of F / S and F / v plus the voice offset.
__attribute__((always_inline)) inline float DeEsser::cutFromRatios(float fast, float score, float voiceFloored) const
{
    float excess = 0.0f;
    float weight = 1.0f;
    if (switchOn(params_.relative_threshold_enable)) {
        if (!(fast > floorLinear_ && voiceFloored > voiceMinLinear_ && score > relativeThresholdLinear_))
            return 0.0f;
        excess = fast::linToDb(score, kLevelFloor) - params_.relative_threshold_db;
        weight = clamp01(excess / 12.0f);
    } else {
        if (!(fast > thresholdLinear_))
            return 0.0f;
        excess = fast::linToDb(fast, kLevelFloor) - params_.threshold_db;
    }
    const float u = clamp01(excess / spanDb(params_.ratio));
    const float s = u * u * (3.0f - 2.0f * u);
    const float maxCut = params_.max_reduction_db;
    return -std::min(std::max(s * maxCut * (0.35f + 0.65f * weight), 0.0f), maxCut);
}

KAVO_DSP_HOT void DeEsser::processBlock(float* buf, uint32_t frames, uint32_t channels)
{
    if (!buf || frames == 0 || channels == 0 || core_.passes())
        return;

    const bool stereo = channels >= 2;
    const bool linked = switchOn(params_.link_channels);

    // The run state lives in locals for the block: the output stores are float stores, and
    // the compiler would otherwise reload every float member after each of them.
    SplitBandCore core = core_;
    LrCrossoverPair split = split_;
    BiquadSection detector[2] = {detector_[0], detector_[1]};
    // In mono the crossover's two idle lanes run the detector beside it: lane 2's first
    // section is the band-pass, every other idle section passes its input through (from zero
    // memories, so exactly).
    const LrCrossoverLanes crossover =
        stereo ? LrCrossoverLanes(crossover_) : LrCrossoverLanes::withMonoSideFilter(crossover_, bandPass_);
    if (!stereo) {
        split.z1[0] = fast::V4{split.z1[0][0], split.z1[0][1], detector[0].z1, 0.0f};
        split.z2[0] = fast::V4{split.z2[0][0], split.z2[0][1], detector[0].z2, 0.0f};
        split.z1[1] = fast::V4{split.z1[1][0], split.z1[1][1], 0.0f, 0.0f};
        split.z2[1] = fast::V4{split.z2[1][0], split.z2[1][1], 0.0f, 0.0f};
    }
    const BiquadCoefs bandPass = bandPass_;

    // Block maxima, kept linear and turned into dB once at the end (dB is monotonic). The
    // ratios and the maxima need no state, so they are worked out after each chunk over its
    // envelopes, several frames at a time; the frame loop needs the score only for the
    // relative mode's decision.
    const bool relativeMode = switchOn(params_.relative_threshold_enable);
    fast::V4 maxFast{}, maxSlow{}, maxVoice{}, maxRelative{}, maxScore{};
    constexpr uint32_t kChunk = 64;
    float chunkFast[kChunk], chunkSlow[kChunk], chunkVoice[kChunk], chunkRelative[kChunk], chunkScore[kChunk];

    const bool fadeAndMixSettled = core.fadeAndMixSettled(params_.mix);
    for (uint32_t start = 0; start < frames; start += kChunk) {
        const uint32_t count = std::min(kChunk, frames - start);
        for (uint32_t j = 0; j < count; ++j) {
            float* frame = buf + static_cast<size_t>(start + j) * channels;
            if (!fadeAndMixSettled)
                core.stepFadeAndMix(params_.mix);

            const float x = frame[0];
            const float y = stereo ? frame[1] : x;
            // Stereo: low 0, high 0, low 1, high 1; mono: low 0, high 0, the detector, x.
            const fast::V4 bands = split.split(crossover, x, y);
            const float low0 = bands[0], high0 = bands[1], low1 = bands[2], high1 = bands[3];
            float d = std::fabs(bands[2]);
            float e = std::fabs(x);
            if (stereo) {
                d = std::fabs(detector[0].run(bandPass, x));
                const float d1 = std::fabs(detector[1].run(bandPass, y));
                d = linkLevels(d, d1, linked);
                e = linkLevels(e, std::fabs(y), linked);
            }

            const float voice = core.follow(d, e);
            const float fast = core.fastEnv;
            const float vf = std::max(voice, kLevelFloor);
            float score = 0.0f; // the absolute mode decides on F alone
            if (relativeMode) {
                const float ff = std::max(fast, kLevelFloor);
                score = std::max(ff / std::max(core.slowEnv, kLevelFloor), ff / vf * kVoiceOffset);
            }
            chunkFast[j] = fast;
            chunkSlow[j] = core.slowEnv;
            chunkVoice[j] = voice;

            const float target = cutFromRatios(fast, score, vf);
            core.trackVoice(target, e);
            const float appliedDb = core.stepGain(target) * core.mix;
            const float fade = core.fade;
            // Every frame, so a reader sees the cut of the latest frame; a relaxed store is enough
            // for a cell that is read on its own.
            metrics_.gain_reduction_db.set(-appliedDb * fade);
            const float g = appliedDb > SplitBandCore::kUnityDb ? 1.0f : fast::dbToLin(appliedDb);

            frame[0] = x + fade * (g * high0 + low0 - x);
            if (stereo)
                frame[1] = y + fade * (g * high1 + low1 - y);
        }

        // The chunk's last frame fills the lanes past its end, which leaves every maximum as it is.
        const uint32_t lanes = (count + 3) & ~3u;
        for (float* a : {chunkFast, chunkSlow, chunkVoice})
            std::fill(a + count, a + lanes, a[count - 1]);
        for (uint32_t j = 0; j < lanes; ++j) {
            const float ff = std::max(chunkFast[j], kLevelFloor);
            chunkRelative[j] = ff / std::max(chunkVoice[j], kLevelFloor) * kVoiceOffset;
            chunkScore[j] = std::max(ff / std::max(chunkSlow[j], kLevelFloor), chunkRelative[j]);
        }
        for (uint32_t j = 0; j < lanes; j += 4) {
            // fast::max(v, m) is std::max(m, v) lane by lane, NaN lanes included.
            maxFast = fast::max(fast::load(chunkFast + j), maxFast);
            maxSlow = fast::max(fast::load(chunkSlow + j), maxSlow);
            maxVoice = fast::max(fast::load(chunkVoice + j), maxVoice);
            maxRelative = fast::max(fast::load(chunkRelative + j), maxRelative);
            maxScore = fast::max(fast::load(chunkScore + j), maxScore);
        }
    }

    core_ = core;
    if (!stereo) {
        detector[0].z1 = split.z1[0][2];
        detector[0].z2 = split.z2[0][2];
        split.keepChannel1(split_);
    }
    split_ = split;
    detector_[0] = detector[0];
    detector_[1] = detector[1];

    const auto db = [](fast::V4 lanes) { return linToDb(fast::largest(lanes), kLevelFloor); };
    const float scoreDb = db(maxScore);
    metrics_.detector_db.set(db(maxFast));
    metrics_.slow_db.set(db(maxSlow));
    metrics_.voice_db.set(db(maxVoice));
    metrics_.relative_db.set(std::max(0.0f, db(maxRelative)));
    metrics_.score_db.set(std::max(0.0f, scoreDb));
    metrics_.confidence.set(clamp01((scoreDb - params_.relative_threshold_db) / 12.0f));
}

} // namespace kavo::dsp
