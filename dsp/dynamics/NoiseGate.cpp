/*
 * Attenuates an interleaved float signal in place while its level stays under a threshold. Setters
 * store clamped parameters and re-derive the coefficients or hold length that depend on them. For
 * each block, processBlock loads the run state into locals, turns frame levels into a smoothed dB
 * envelope, updates the noise floor, steps an Open/Hold/Closed state machine, multiplies every
 * channel by one smoothed gain, then stores the state and publishes the meters. One envelope and
 * one gain serve all channels. processBlock trusts the configured channel count, so callers whose
 * count can change go through process.
 */
#include "dsp/dynamics/NoiseGate.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/DspLog.h"
#include "dsp/core/DspMath.h"
#include "dsp/core/DynamicsMath.h"
#include "dsp/core/ParamSanitize.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>

namespace kavo::dsp {

namespace {

constexpr float kMinTimeMs = 0.1f;
// Lower limit handed to the dB conversions so that silence gives a finite level; 1e-9 is -180 dB,
// far below the tracker's -90 dB clamp.
constexpr float kEnvFloor = 1e-9f;
// The gain's own smoothing times. attack_ms and release_ms shape the envelope, not the gain.
constexpr float kGainOpenMs = 5.0f;
constexpr float kGainCloseMs = 50.0f;
// The floor climbs with this shorter time while its target is more than kFastRiseStepDb above it,
// and with the slow one after that.
constexpr float kFastRiseMs = 400.0f;
constexpr float kFastRiseStepDb = 10.0f;
// Threshold travel between probability 0 and 1 at full influence: 12 dB up to 12 dB down around
// 0.5.
constexpr float kVadRangeDb = 24.0f;

// The floor's time constants reach 12.5 s: in single precision a step of (1 - k) times a few
// dB falls below half a unit in the last place and the floor would stall dB short of its target.
double timeConstantCoefDouble(float ms, int fs)
{
    // After ms milliseconds 1/e of the distance to the target remains. For 1200 ms at 48000 Hz
    // this is exp(-1/57600), about 0.9999826. The 0.1 ms minimum keeps the divisor above zero.
    return std::exp(-1.0 / (std::max(static_cast<double>(ms), 0.1) * 0.001 * fs));
}

// Floors without an upper bound (the times only have a minimum).
float atLeast(float value, float lo)
{
    // NaN compares false with everything, so without its own test it would pass through as a valid
    // time.
    return std::isnan(value) || value < lo ? lo : value;
}

}  // namespace

NoiseGateParams NoiseGateParams::unitDefaults()
{
    NoiseGateParams p;
    p.relative_threshold_db = 12.0f;
    p.absolute_floor_db = -65.0f;
    p.noise_track_ms = 1200.0f;
    p.attack_ms = 5.0f;
    p.release_ms = 80.0f;
    p.expansion_ratio = 2.5f;
    p.knee_db = 6.0f;
    p.hold_ms = 100.0f;
    return p;
}

NoiseGate::NoiseGate()
{
    // Passes the members' own initial format back in, to derive the hold length and coefficients
    // from unitDefaults.
    applyFormat(sampleRate_, channels_);
    resetRunState();
}

void NoiseGate::sanitizeParams(NoiseGateParams* p)
{
    if (!p)
        return;
    sanitizeByTable(kNoiseGateFields, *p);
    // The table gives these two times no range, so their minimum is applied after the table pass.
    p->attack_ms = atLeast(p->attack_ms, kMinTimeMs);
    p->release_ms = atLeast(p->release_ms, kMinTimeMs);
}

void NoiseGate::setThresholdDb(float db)
{
    // Stored without a clamp, and read by baseThreshold when the relative threshold is switched
    // off.
    params_.threshold_db = db;
}

void NoiseGate::setRelativeThresholdDb(float db)
{
    // The bounds here repeat those in kNoiseGateFields. Change both together, or sanitizeParams
    // and the setters will disagree.
    clampField(db, 3.0f, 30.0f);
    params_.relative_threshold_db = db;
}

void NoiseGate::setRelativeThresholdEnable(int32_t on)
{
    normaliseSwitch(on);
    params_.relative_threshold_enable = on;
}

void NoiseGate::setAbsoluteFloorDb(float db)
{
    clampField(db, -90.0f, -24.0f);
    params_.absolute_floor_db = db;
}

void NoiseGate::setNoiseTrackMs(float ms)
{
    clampField(ms, 150.0f, 5000.0f);
    params_.noise_track_ms = ms;
    // The floor's fall and slow rise both derive from this time; without the recompute the old
    // speeds would stay in use.
    recomputeCoefficients();
}

void NoiseGate::setAttackMs(float ms)
{
    params_.attack_ms = atLeast(ms, kMinTimeMs);
    recomputeCoefficients();
}

void NoiseGate::setReleaseMs(float ms)
{
    params_.release_ms = atLeast(ms, kMinTimeMs);
    recomputeCoefficients();
}

void NoiseGate::setAttenuationDb(float db)
{
    clampField(db, -60.0f, 0.0f);
    // Kept at or below 0 dB; processBlock uses the absolute value as the depth of the cut.
    params_.attenuation_db = db;
}

void NoiseGate::setExpansionRatio(float ratio)
{
    clampField(ratio, 1.0f, 8.0f);
    // The ratio acts through the width of the closing curve in processBlock, not as a slope.
    params_.expansion_ratio = ratio;
}

void NoiseGate::setKneeDb(float db)
{
    clampField(db, 0.0f, 24.0f);
    params_.knee_db = db;
}

void NoiseGate::setHysteresisDb(float db)
{
    clampField(db, 0.5f, 12.0f);
    // The 0.5 dB minimum keeps the closing level below the opening one, so one frame cannot
    // satisfy both tests.
    params_.hysteresis_db = db;
}

void NoiseGate::setHoldMs(float ms)
{
    clampField(ms, 0.0f, 2000.0f);
    params_.hold_ms = ms;
    // Re-derives holdSamples_ at the stored format. A hold already counting down keeps the count
    // it was loaded with.
    applyFormat(sampleRate_, channels_);
}

void NoiseGate::setVadInfluence(float influence)
{
    clampField(influence, 0.0f, 1.0f);
    params_.vad_influence = influence;
}

bool NoiseGate::setField(float NoiseGateParams::*member, float value)
{
    using P = NoiseGateParams;
    // Routes a member pointer to its setter, so the value gets the same clamp and recompute as a
    // direct call. A new float field needs a row here, or setField returns false for it.
    static constexpr struct {
        float P::*member;
        void (NoiseGate::*set)(float);
    } kSetters[] = {
        {&P::threshold_db, &NoiseGate::setThresholdDb},
        {&P::relative_threshold_db, &NoiseGate::setRelativeThresholdDb},
        {&P::absolute_floor_db, &NoiseGate::setAbsoluteFloorDb},
        {&P::noise_track_ms, &NoiseGate::setNoiseTrackMs},
        {&P::attack_ms, &NoiseGate::setAttackMs},
        {&P::release_ms, &NoiseGate::setReleaseMs},
        {&P::attenuation_db, &NoiseGate::setAttenuationDb},
        {&P::expansion_ratio, &NoiseGate::setExpansionRatio},
        {&P::knee_db, &NoiseGate::setKneeDb},
        {&P::hysteresis_db, &NoiseGate::setHysteresisDb},
        {&P::hold_ms, &NoiseGate::setHoldMs},
        {&P::vad_influence, &NoiseGate::setVadInfluence},
    };
    for (const auto& s : kSetters) {
        if (s.member == member) {
            (this->*s.set)(value);
            return true;
        }
    }
    return false;
}

void NoiseGate::setParams(const NoiseGateParams& p)
{
    // The coefficients are recomputed several times along the way, with some fields still old; the
    // pass made by setHoldMs comes after every field they depend on is stored.
    setThresholdDb(p.threshold_db);
    setRelativeThresholdDb(p.relative_threshold_db);
    setRelativeThresholdEnable(p.relative_threshold_enable);
    setAbsoluteFloorDb(p.absolute_floor_db);
    setNoiseTrackMs(p.noise_track_ms);
    setAttackMs(p.attack_ms);
    setReleaseMs(p.release_ms);
    setAttenuationDb(p.attenuation_db);
    setExpansionRatio(p.expansion_ratio);
    setKneeDb(p.knee_db);
    setHysteresisDb(p.hysteresis_db);
    setHoldMs(p.hold_ms);
    setVadInfluence(p.vad_influence);
}

void NoiseGate::configure(int sampleRate, int channels)
{
    applyFormat(sampleRate, channels);
    resetRunState();
}

void NoiseGate::setFormat(int sampleRate, int channels)
{
    // Envelope, floor and gain are not per channel, so they still fit after a change of channel
    // count.
    applyFormat(sampleRate, channels);
}

void NoiseGate::applyFormat(int sampleRate, int channels)
{
    if (sampleRate > 0)
        sampleRate_ = sampleRate;
    if (channels > 0)
        channels_ = channels;
    const double fs = sampleRate_;
    const double holdSamples = static_cast<double>(params_.hold_ms) * 0.001 * fs;
    // Rounded to the nearest frame and capped at two seconds: 100 ms at 48000 Hz gives 4800. The
    // comparison also turns NaN into 0.
    holdSamples_ = holdSamples > 0.0 ? static_cast<uint32_t>(std::min(2.0 * fs, holdSamples) + 0.5) : 0u;
    recomputeCoefficients();
}

void NoiseGate::recomputeCoefficients()
{
    const auto fs = static_cast<float>(sampleRate_);
    envAttack_ = timeConstantCoef(params_.attack_ms, fs, kMinTimeMs);
    envRelease_ = timeConstantCoef(params_.release_ms, fs, kMinTimeMs);
    gainOpen_ = timeConstantCoef(kGainOpenMs, fs, kMinTimeMs);
    gainClose_ = timeConstantCoef(kGainCloseMs, fs, kMinTimeMs);
    floorFall_ = timeConstantCoefDouble(params_.noise_track_ms, sampleRate_);
    // Rises 2.5 times slower than it falls, and no faster than 900 ms: 1200 ms gives 3000 ms,
    // while 150 ms would give 375 and becomes 900.
    floorSlowRise_ = timeConstantCoefDouble(std::max(2.5f * params_.noise_track_ms, 900.0f), sampleRate_);
    floorFastRise_ = timeConstantCoefDouble(kFastRiseMs, sampleRate_);
    // Length in frames of one minimum-search interval, 12000 at 48000 Hz.
    quarterSecond_ = static_cast<uint32_t>(fs * 0.25f);
}

void NoiseGate::resetRunState()
{
    // The format, the parameters and the voice probability are left as they are.
    env_ = 0.0f;
    gain_ = 1.0f;
    floorDb_ = -75.0f;
    runMin_ = 0.0f;  // above any clamped level, so the first sample starts the minimum
    runCount_ = 0;
    minima_.fill(0.0f);
    minimaPos_ = 0;
    // A fill of 0 marks the stored minima as absent; the zeros in the array are not levels.
    minimaFill_ = 0;
    minimaLow_ = 0.0f;
    state_ = State::Open;
    holdCount_ = 0;

    gateOpen_.exchange(1);
    gainDb_.exchange(0.0f);
    envDb_.exchange(-120.0f);
    noiseFloorDb_.exchange(static_cast<float>(floorDb_));
    // Needs floorDb_ set first. With the unit defaults it publishes max(-65, -75 + 12) = -63 dB.
    effectiveThresholdDb_.exchange(baseThreshold(static_cast<float>(floorDb_)));
}

void NoiseGate::process(float* interleaved, uint32_t frames, uint32_t channels)
{
    // A block without channels holds no samples: running it at the configured count would
    // read and write past its end.
    if (channels == 0)
        return;
    if (static_cast<int64_t>(channels) != channels_) {
        // Rate 0 makes applyFormat keep the stored rate.
        configure(0, static_cast<int>(std::min<uint32_t>(channels, INT_MAX)));
    }
    processBlock(interleaved, frames);
}

KAVO_DSP_HOT void NoiseGate::processBlock(float* interleaved, uint32_t frames)
{
    if (!interleaved || frames == 0 || channels_ <= 0)
        return;

    const auto n = static_cast<uint32_t>(channels_);
    const float invN = 1.0f / static_cast<float>(n);
    const float p = vadProbability_;
    // Written as a negation so that -1, meaning no probability, still lets the floor rise. Likely
    // voice freezes the rise, so speech is not learned as noise.
    const bool floorMayRise = !(p >= 0.5f);
    // Positive values lower the threshold: a probability of 0.9 with influence 0.5 gives 0.4 * 0.5
    // * 24 = 4.8 dB.
    const float vadShift = (p >= 0.0f && params_.vad_influence > 0.001f)
                               ? (p - 0.5f) * params_.vad_influence * kVadRangeDb
                               : 0.0f;
    const float hysteresis = params_.hysteresis_db;
    // How many dB below the threshold the full cut is reached: ratio 2.5 gives 8 dB, ratio 1 gives
    // 20, and ratio 8 would give 2.5 but is held at 4.
    const float curveDb = std::min(20.0f, std::max(4.0f, 20.0f / std::max(params_.expansion_ratio, 1.0f)));
    const float invCurveDb = 1.0f / curveDb;
    const float depthDb = std::fabs(params_.attenuation_db);
    const float envAttack = envAttack_, envRelease = envRelease_;
    const float attackRest = 1.0f - envAttack, releaseRest = 1.0f - envRelease;
    const float gainOpen = gainOpen_, gainClose = gainClose_;
    const double floorFall = floorFall_, floorFastRise = floorFastRise_, floorSlowRise = floorSlowRise_;
    const uint32_t quarter = quarterSecond_, holdSamples = holdSamples_;
    constexpr auto kMinima = static_cast<uint32_t>(std::tuple_size_v<decltype(minima_)>);

    // The run state lives in locals for the block: the log call and the writes through the
    // sample pointer would otherwise force every member to be reloaded on every frame.
    float e = env_;
    float g = gain_;
    double floorDb = floorDb_;
    float runMin = runMin_;
    uint32_t runCount = runCount_;
    uint32_t minimaPos = minimaPos_, minimaFill = minimaFill_;
    float minimaLow = minimaLow_;
    State state = state_;
    uint32_t holdCount = holdCount_;
    float threshold = 0.0f;

    // The block runs in chunks so that the level and gain conversions, which need no state,
    // run over whole arrays (vectorised); the followers and the state machine stay per frame.
    constexpr uint32_t kChunk = 64;
    float envelope[kChunk];
    float level[kChunk];
    float trackedLevel[kChunk];
    float gain[kChunk];
    for (uint32_t first = 0; first < frames; first += kChunk) {
        const uint32_t count = std::min(kChunk, frames - first);
        float* chunk = interleaved + static_cast<size_t>(first) * n;

        // The frame levels (mean of |sample| over the channels), then the envelope over them.
        if (n == 1) {
            for (uint32_t i = 0; i < count; ++i)
                envelope[i] = std::fabs(chunk[i]);
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                const float* frame = chunk + static_cast<size_t>(i) * n;
                float sum = 0.0f;
                for (uint32_t c = 0; c < n; ++c)
                    sum += std::fabs(frame[c]);
                envelope[i] = sum * invN;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            const float x = envelope[i];
            // Both steps from the same e, then the choice: shorter than choosing the coefficient
            // first. The steps are onePoleStep's, with the input terms kept products of their
            // own, so a build that fuses multiply-adds fuses the e terms and the path from one
            // frame's e to the next is one multiply-add.
            const float rising = envAttack * e + KAVO_ASSOC_BARRIER(attackRest * x);
            const float falling = envRelease * e + KAVO_ASSOC_BARRIER(releaseRest * x);
            e = x > e ? rising : falling;
            envelope[i] = e;
        }
        // The conversion loop below runs over the full array even for a short last chunk, so the
        // tail needs defined values. Later loops stop at count.
        std::fill(envelope + count, envelope + kChunk, e);
        // The floor tracker's clamped levels too: they need no state either.
        for (uint32_t i = 0; i < kChunk; ++i) {
            level[i] = fast::linToDb(envelope[i], kEnvFloor);
            trackedLevel[i] = std::clamp(level[i], -90.0f, -24.0f);
        }

        for (uint32_t i = 0; i < count; ++i) {
            const float clamped = trackedLevel[i];
            runMin = std::min(clamped, runMin);
            // Closes a quarter second: its minimum replaces the oldest of six, so the search looks
            // back 1.5 s plus the running quarter.
            if (++runCount >= quarter) {
                minima_[minimaPos] = runMin;
                minimaPos = (minimaPos + 1) % kMinima;
                minimaFill = std::min(minimaFill + 1, kMinima);
                // The ring fills from index 0, so the first minimaFill entries are the valid ones.
                // Including the rest would bring in their zeros.
                minimaLow = *std::min_element(minima_.begin(), minima_.begin() + minimaFill);
                // Restarts from the present level, so the old quarter's minimum lives on just in
                // the ring and can expire.
                runMin = clamped;
                runCount = 0;
            }
            float candidate = std::min(clamped, runMin);
            if (minimaFill > 0)
                candidate = std::min(candidate, minimaLow);

            if (floorDb > candidate) {
                // Falling needs neither a full ring nor absence of voice. From -50 dB towards -60
                // dB at 1200 ms, the floor is near -56.3 dB after 1.2 s.
                floorDb = floorFall * floorDb + (1.0 - floorFall) * candidate;
            } else if (floorMayRise && minimaFill == kMinima) {
                // Rising waits for all six minima, so a loud start is not taken for noise. From
                // -75 dB towards -50 dB the fast time applies up to -60 dB, then the slow one.
                const double k = candidate > floorDb + kFastRiseStepDb ? floorFastRise : floorSlowRise;
                floorDb = k * floorDb + (1.0 - k) * candidate;
            }

            // The shift comes after the absolute floor's maximum, so a likely voice can bring the
            // threshold below absolute_floor_db.
            threshold = baseThreshold(static_cast<float>(floorDb)) - vadShift;
            // Compared in dB: e >= 10^(T/20) is level >= T, and e <= 10^((T - hyst)/20) is
            // level <= T - hyst, without two powers per sample.
            const bool aboveOpen = level[i] >= threshold;
            // With a threshold of -48 dB and 3 dB hysteresis the gate opens at -48 and starts to
            // close at -51. Between them an open gate stays open and a hold keeps counting.
            const bool belowClose = level[i] <= threshold - hysteresis;

            bool closedLaw = false;
            switch (state) {
            case State::Open:
                if (belowClose) {
                    holdCount = holdSamples;
                    if (holdSamples > 0) {
                        dspLog(3, "NoiseGate", "[HoldStart] closeHold=%u env=%.6f openThr=%.6f closeThr=%.6f",
                               holdCount, static_cast<double>(envelope[i]),
                               static_cast<double>(dbToLin(threshold)),
                               static_cast<double>(dbToLin(threshold - hysteresis)));
                        state = State::Hold;
                    } else {
                        // Without a hold the gate closes in this same frame, and closedLaw lets
                        // the cut begin at once.
                        state = State::Closed;
                        closedLaw = true;
                    }
                }
                break;
            case State::Hold:
                // Only a return to the opening threshold cancels the hold; a level merely above
                // the closing one does not.
                if (aboveOpen) {
                    holdCount = 0;
                    state = State::Open;
                } else {
                    if (holdCount > 0)
                        --holdCount;
                    if (holdCount == 0) {
                        state = State::Closed;
                        closedLaw = true;
                    }
                }
                break;
            case State::Closed:
                if (aboveOpen) {
                    holdCount = 0;
                    state = State::Open;
                } else {
                    closedLaw = true;
                }
                break;
            }
            float target = 1.0f;
            if (closedLaw) {
                // Smoothstep from no cut at the threshold to the full depth curveDb below it, so
                // closing has no jump. With an 8 dB curve and 20 dB depth, a level 4 dB under
                // gives u = 0.5 and a 10 dB cut.
                const float u = std::clamp(std::max(threshold - level[i], 0.0f) * invCurveDb, 0.0f, 1.0f);
                target = fast::dbToLin(-(3.0f - 2.0f * u) * u * u * depthDb);
            }
            // A gain that has reached its target is left untouched, so an open gate stays at
            // exactly 1.
            if (target != g)
                g = onePoleStep(g, target, target > g ? gainOpen : gainClose);
            gain[i] = g;
        }

        // The gains applied after the state machine, over the whole chunk (a product with 1 is
        // exact, so an open gate needs no test per frame).
        if (n == 1) {
            for (uint32_t i = 0; i < count; ++i)
                chunk[i] *= gain[i];
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                float* frame = chunk + static_cast<size_t>(i) * n;
                for (uint32_t c = 0; c < n; ++c)
                    frame[c] *= gain[i];
            }
        }
    }

    // Every local loaded from the run state must be stored back here, or the next block resumes
    // from stale values.
    env_ = e;
    gain_ = g;
    floorDb_ = floorDb;
    runMin_ = runMin;
    runCount_ = runCount;
    minimaPos_ = minimaPos;
    minimaFill_ = minimaFill;
    minimaLow_ = minimaLow;
    state_ = state;
    holdCount_ = holdCount;

    // The meters show the block's last frame. The threshold includes the voice shift, and Hold is
    // reported as open.
    envDb_.set(linToDb(e, kEnvFloor));
    noiseFloorDb_.set(static_cast<float>(floorDb));
    effectiveThresholdDb_.set(threshold);
    gainDb_.set(linToDb(g, kEnvFloor));
    gateOpen_.set(state == State::Closed ? 0 : 1);
}

NoiseGateMetrics NoiseGate::metrics() const
{
    // The cells are read one by one, so a copy taken while a block is publishing can mix values
    // from two blocks.
    NoiseGateMetrics m;
    m.gate_open = gateOpen_.get();
    m.gain_db = gainDb_.get();
    m.env_db = envDb_.get();
    m.noise_floor_db = noiseFloorDb_.get();
    m.effective_threshold_db = effectiveThresholdDb_.get();
    return m;
}

}  // namespace kavo::dsp
