#include "dsp/effects/DePopper.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/DynamicsMath.h"
#include "dsp/core/ParamSanitize.h"

#include <algorithm>
#include <cmath>

namespace kavo::dsp {

namespace {

constexpr float kLevelFloor = 1e-12f;
constexpr float kVoiceOffsetDb = 3.0f; // relative mode: a pop stands this far over the voice
constexpr float kFadeMs = 12.0f;
constexpr float kSlowMinMs = 120.0f; // the slow envelope never runs faster than this
const float kVoiceOffset = dbToLin(kVoiceOffsetDb);
constexpr float kRiseOffset = 1e-9f;

// One step of a follower with separate attack and release coefficients. Both candidates are
// worked out and one is picked, so the chain from one frame to the next is a multiply-add
// and a select rather than a select, a subtraction and two products.
struct Follower {
    float attack, attackRest, release, releaseRest;

    Follower(float attackCoef, float releaseCoef)
        : attack(attackCoef), attackRest(1.0f - attackCoef), release(releaseCoef), releaseRest(1.0f - releaseCoef)
    {
    }
    float step(float y, float x, bool attacking) const
    {
        const float up = attack * y + attackRest * x;
        const float down = release * y + releaseRest * x;
        return attacking ? up : down;
    }
};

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
    sanitizeByTable(kDePopperFields, *p);
    if (p->process_low_band_hz > p->low_band_hz)
        p->process_low_band_hz = p->low_band_hz;
}

void DePopper::configure(int sampleRate, int channels, const DePopperParams& params)
{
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
    core_.setTimes(p.attack_ms, p.release_ms, p.voice_track_ms, std::max(kSlowMinMs, p.release_ms), kFadeMs);
    triggerLinear_ = dbToLin(p.trigger_db);
    transientThresholdLinear_ = dbToLin(p.transient_threshold_db);
    relativeThresholdLinear_ = dbToLin(p.relative_threshold_db);
    floorLinear_ = dbToLin(p.absolute_floor_db);
    voiceMinLinear_ = dbToLin(p.voice_min_db);
    holdFrames_ = static_cast<uint32_t>(std::floor(p.hold_ms * 0.001f * core_.sampleRate + 0.5f));
    designFilters();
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
    previousRiseLevel_ = kRiseOffset;
    holdCounter_ = 0;
    split_.clear();
    detector_[0] = detector_[1] = 0.0f;
    metrics_.gain_reduction_db.exchange(0.0f);
}

float DePopper::targetCutDb(float fast, float slow, float voice) const
{
    const float ff = std::max(fast, kLevelFloor);
    const float vf = std::max(voice, kLevelFloor);
    const float overSlow = ff / flooredSlow(slow);
    return switchOn(params_.relative_threshold_enable) ? relativeCut(fast, overSlow, ff / vf * kVoiceOffset, vf)
                                                       : absoluteCut(fast, overSlow);
}

// The decisions are taken on linear ratios, so the logarithms are only needed while a pop
// is being cut. overSlow = F / S' (h in dB), relative = F / v plus the voice offset.
__attribute__((always_inline)) inline float DePopper::relativeCut(float fast, float overSlow, float relative, float voiceFloored) const
{
    if (!(fast > floorLinear_ && voiceFloored > voiceMinLinear_))
        return 0.0f;
    const float excess = std::max(overSlow, relative);
    if (!(excess > relativeThresholdLinear_ && overSlow >= transientThresholdLinear_))
        return 0.0f;
    const float m = fast::linToDb(excess, kLevelFloor) - params_.relative_threshold_db;
    return cutDepth(m, overSlow, clamp01(m / 12.0f));
}

// Branch-free, so that a loop over a chunk's frames runs several frames at a time.
__attribute__((always_inline)) inline float DePopper::absoluteCut(float fast, float overSlow) const
{
    const bool cuts = (fast > triggerLinear_) & (overSlow >= transientThresholdLinear_);
    const float cut = cutDepth(fast::linToDb(fast, kLevelFloor) - params_.trigger_db, overSlow, 1.0f);
    return cuts ? cut : 0.0f;
}

// The cut for a level m dB over the threshold, a transient of overSlow and a confidence.
__attribute__((always_inline)) inline float DePopper::cutDepth(float m, float overSlow, float confidence) const
{
    const float l = params_.transient_threshold_db;
    const float h = fast::linToDb(overSlow, kLevelFloor);
    const float transientWeight = 0.35f + 0.65f * clamp01((h - l) / 9.0f);
    const float u = clamp01(m / 12.0f);
    const float s = u * u * (3.0f - 2.0f * u);
    const float depth = -params_.reduction_db;
    return -std::min(std::max(s * depth * transientWeight * (0.35f + 0.65f * confidence), 0.0f), depth);
}

KAVO_DSP_HOT void DePopper::processBlock(float* buf, uint32_t frames, uint32_t channels)
{
    if (!buf || frames == 0 || channels == 0 || core_.passes())
        return;

    const bool stereo = channels >= 2;
    const bool linked = switchOn(params_.link_channels);
    const bool relativeMode = switchOn(params_.relative_threshold_enable);
    const float p = detectorPole_;

    // The run state lives in locals for the block: the output stores are float stores, and
    // the compiler would otherwise reload every float member after each of them.
    SplitBandCore core = core_;
    LrCrossoverPair split = split_;
    float detector[2] = {detector_[0], detector_[1]};
    const LrCrossoverLanes crossover(crossover_);
    uint32_t holdCounter = holdCounter_;
    const Follower follower(core.attackCoef, core.releaseCoef);

    // Block maxima, kept linear and turned into dB once at the end (dB is monotonic).
    fast::V4 maxReduction{}, maxFast{}, maxSlow{}, maxVoice{}, maxOverSlow{}, maxRelative{}, maxRise{}, minTarget{};

    // The block runs in chunks, each in passes. Only the fade, mix, filters and envelopes,
    // and then the voice level, hold and gain state carry state from frame to frame; the
    // ratios, the cut of the absolute mode (which depends on the envelopes alone), the gains
    // and the statistics carry none, so their divisions, logarithms and 2^x run over whole
    // arrays, several frames at a time. The two frame-by-frame passes are each bound by how
    // long one frame's step takes to feed the next (the crossover's above all), so they run
    // interleaved: one chunk's envelopes beside the previous chunk's gain state.
    constexpr uint32_t kChunk = 64;
    struct Chunk {
        float fade[kChunk], mix[kChunk], low[2][kChunk], high[2][kChunk];
        float fast[kChunk], slow[kChunk], fullBand[kChunk], overSlow[kChunk], cut[kChunk];
        float voice[kChunk], gainDb[kChunk];
        float riseLevel[kChunk + 1]; // the fast envelope + 1e-9, after the previous chunk's last
    };
    Chunk chunks[2];

    const bool fadeAndMixSettled = core.fadeAndMixSettled(params_.low_band_mix);
    const auto envelopes = [&](Chunk& c, const float* frame, uint32_t j) __attribute__((always_inline)) {
        if (!fadeAndMixSettled)
            core.stepFadeAndMix(params_.low_band_mix);
        c.fade[j] = core.fade;
        c.mix[j] = core.mix;
        const float x = frame[0];
        const float y = stereo ? frame[1] : 0.0f;
        const fast::V4 bands = split.split(crossover, x, y); // low 0, high 0, low 1, high 1
        c.low[0][j] = bands[0];
        c.high[0][j] = bands[1];
        if (stereo) {
            c.low[1][j] = bands[2];
            c.high[1][j] = bands[3];
        }
        detector[0] = onePoleStep(detector[0], x, p);
        float d = std::fabs(detector[0]);
        float e = std::fabs(x);
        if (stereo) {
            detector[1] = onePoleStep(detector[1], y, p);
            d = linkLevels(d, std::fabs(detector[1]), linked);
            e = linkLevels(e, std::fabs(y), linked);
        }
        core.fastEnv = follower.step(core.fastEnv, d, d > core.fastEnv);
        core.slowEnv = onePoleStep(core.slowEnv, d, core.slowCoef);
        c.fast[j] = core.fastEnv;
        c.slow[j] = core.slowEnv;
        c.fullBand[j] = e;
    };

    const auto ratios = [&](Chunk& c, uint32_t count, float previousRiseLevel) __attribute__((always_inline)) {
        c.riseLevel[0] = previousRiseLevel;
        for (uint32_t j = 0; j < count; ++j) {
            const float fast = c.fast[j];
            c.overSlow[j] = std::max(fast, kLevelFloor) / flooredSlow(c.slow[j]);
            c.riseLevel[j + 1] = fast + kRiseOffset;
        }
        if (!relativeMode) {
            for (uint32_t j = 0; j < count; ++j)
                c.cut[j] = absoluteCut(c.fast[j], c.overSlow[j]);
        }
    };

    const auto gainState = [&](Chunk& c, uint32_t j) __attribute__((always_inline)) {
        const float e = c.fullBand[j];
        const float voice = core.voiceLevel > 1e-9f ? core.voiceLevel : e;
        c.voice[j] = voice;
        float cut;
        if (relativeMode) {
            const float fast = c.fast[j];
            const float vf = std::max(voice, kLevelFloor);
            cut = relativeCut(fast, c.overSlow[j], std::max(fast, kLevelFloor) / vf * kVoiceOffset, vf);
            c.cut[j] = cut;
        } else {
            cut = c.cut[j];
        }
        core.trackVoice(cut, e);

        float target = 0.0f;
        if (cut < 0.0f) {
            holdCounter = holdFrames_;
            target = cut;
        } else if (holdCounter > 0) {
            --holdCounter;
            target = core.gainDb;
        }
        core.gainDb = follower.step(core.gainDb, target, target < core.gainDb);
        c.gainDb[j] = core.gainDb;
    };

    const auto applyAndCount = [&](Chunk& c, float* first, uint32_t count) __attribute__((always_inline)) {
        float gain[kChunk];
        for (uint32_t j = 0; j < count; ++j) {
            const float gainDb = c.gainDb[j];
            gain[j] = gainDb > SplitBandCore::kUnityDb ? 1.0f : 1.0f - (1.0f - fast::dbToLin(gainDb)) * c.mix[j];
        }
        for (uint32_t ch = 0; ch < (stereo ? 2u : 1u); ++ch) {
            float* out = first + ch;
            for (uint32_t j = 0; j < count; ++j) {
                const float x = out[static_cast<size_t>(j) * channels];
                out[static_cast<size_t>(j) * channels] = x + c.fade[j] * (gain[j] * c.low[ch][j] + c.high[ch][j] - x);
            }
        }

        // Four frames at a time; the chunk's last frame fills the lanes past its end, which
        // leaves every maximum and minimum as it is.
        float relative[kChunk], rise[kChunk], reduction[kChunk];
        for (uint32_t j = 0; j < count; ++j) {
            relative[j] = std::max(c.fast[j], kLevelFloor) / std::max(c.voice[j], kLevelFloor) * kVoiceOffset;
            rise[j] = c.riseLevel[j + 1] / c.riseLevel[j];
            reduction[j] = -c.gainDb[j] * c.fade[j];
        }
        for (float* a : {c.fast, c.slow, c.voice, c.overSlow, relative, rise, reduction, c.cut})
            std::fill(a + count, a + ((count + 3) & ~3u), a[count - 1]);
        for (uint32_t j = 0; j < count; j += 4) {
            // fast::max(v, m) is std::max(m, v) lane by lane, NaN lanes included.
            maxFast = fast::max(fast::load(c.fast + j), maxFast);
            maxSlow = fast::max(fast::load(c.slow + j), maxSlow);
            maxVoice = fast::max(fast::load(c.voice + j), maxVoice);
            maxOverSlow = fast::max(fast::load(c.overSlow + j), maxOverSlow);
            maxRelative = fast::max(fast::load(relative + j), maxRelative);
            maxRise = fast::max(fast::load(rise + j), maxRise);
            maxReduction = fast::max(fast::load(reduction + j), maxReduction);
            minTarget = fast::min(fast::load(c.cut + j), minTarget);
        }
    };

    // Round k: chunk k's envelopes and ratios, and chunk k - 1's gain state, output and
    // statistics.
    const uint32_t chunkCount = (frames + kChunk - 1) / kChunk;
    float riseLevel = previousRiseLevel_;
    for (uint32_t k = 0; k <= chunkCount; ++k) {
        Chunk& next = chunks[k & 1];
        Chunk& last = chunks[(k + 1) & 1];
        const uint32_t nextCount = k < chunkCount ? std::min(kChunk, frames - k * kChunk) : 0;
        const uint32_t lastCount = k > 0 ? std::min(kChunk, frames - (k - 1) * kChunk) : 0;
        const float* in = buf + static_cast<size_t>(k < chunkCount ? k * kChunk : 0) * channels;
        const uint32_t both = std::min(nextCount, lastCount);
        for (uint32_t j = 0; j < both; ++j) {
            envelopes(next, in + static_cast<size_t>(j) * channels, j);
            gainState(last, j);
        }
        for (uint32_t j = both; j < nextCount; ++j)
            envelopes(next, in + static_cast<size_t>(j) * channels, j);
        for (uint32_t j = both; j < lastCount; ++j)
            gainState(last, j);
        if (lastCount > 0)
            applyAndCount(last, buf + static_cast<size_t>(k - 1) * kChunk * channels, lastCount);
        if (nextCount > 0) {
            ratios(next, nextCount, riseLevel);
            riseLevel = next.riseLevel[nextCount];
        }
    }

    core_ = core;
    if (!stereo)
        split.keepChannel1(split_);
    split_ = split;
    detector_[0] = detector[0];
    detector_[1] = detector[1];
    previousRiseLevel_ = riseLevel;
    holdCounter_ = holdCounter;

    const auto db = [](fast::V4 lanes) { return linToDb(fast::largest(lanes), kLevelFloor); };
    const float scoreDb = db(fast::max(maxOverSlow, maxRelative));
    metrics_.gain_reduction_db.set(fast::largest(maxReduction));
    metrics_.fast_db.set(db(maxFast));
    metrics_.slow_db.set(db(maxSlow));
    metrics_.transient_db.set(std::max(0.0f, db(maxOverSlow)));
    metrics_.relative_db.set(std::max(0.0f, db(maxRelative)));
    metrics_.voice_db.set(db(maxVoice));
    metrics_.pop_score_db.set(std::max(0.0f, scoreDb));
    metrics_.confidence.set(clamp01((scoreDb - params_.relative_threshold_db) / 12.0f));
    metrics_.rise_db.set(std::max(0.0f, db(maxRise)));
    metrics_.target_cut_db.set(-fast::largest(-minTarget));
}

} // namespace kavo::dsp
