#pragma once
// Downward expander that lowers the signal between phrases. It follows the mean absolute
// level, tracks the noise floor from the minimum of recent levels, opens a fixed distance
// above that floor (or at a fixed threshold), lets the voice probability move the threshold,
// holds open for a while after the level drops and then attenuates with a smooth curve.
//
// Parameters arrive one field at a time through the setters, each with its own clamp; the
// setters never touch the run state, so a live change does not click.

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/Published.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kavo::dsp {

// The values of the "noise_gate" section (the section's "enable" is the owner's stage
// switch). The defaults are those the effect starts from; the unit's constructor starts from
// `NoiseGateParams::unitDefaults()`.
struct NoiseGateParams {
    float threshold_db = -50.0f;
    float relative_threshold_db = 7.0f;
    int32_t relative_threshold_enable = 1;
    float absolute_floor_db = -70.0f;
    float noise_track_ms = 1500.0f;
    float attack_ms = 6.0f;
    float release_ms = 195.0f;
    float attenuation_db = -20.0f;
    float expansion_ratio = 2.0f;
    float knee_db = 10.0f;
    float hysteresis_db = 3.0f;
    float hold_ms = 200.0f;
    float vad_influence = 0.5f;

    static NoiseGateParams unitDefaults();
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace noise_gate_table {
using R = NoiseGateParams;
inline constexpr ParamField<R> kAll[] = {
    realField("threshold_db", &R::threshold_db),
    realField("relative_threshold_db", &R::relative_threshold_db, 3.0f, 30.0f),
    switchField("relative_threshold_enable", &R::relative_threshold_enable, true),
    realField("absolute_floor_db", &R::absolute_floor_db, -90.0f, -24.0f),
    realField("noise_track_ms", &R::noise_track_ms, 150.0f, 5000.0f),
    realField("attack_ms", &R::attack_ms),    // at least 0.1 ms: NoiseGate::sanitizeParams
    realField("release_ms", &R::release_ms),  // likewise
    realField("attenuation_db", &R::attenuation_db, -60.0f, 0.0f),
    realField("expansion_ratio", &R::expansion_ratio, 1.0f, 8.0f),
    realField("knee_db", &R::knee_db, 0.0f, 24.0f),
    realField("hysteresis_db", &R::hysteresis_db, 0.5f, 12.0f),
    realField("hold_ms", &R::hold_ms, 0.0f, 2000.0f),
    realField("vad_influence", &R::vad_influence, 0.0f, 1.0f),
};
}  // namespace noise_gate_table
inline constexpr ParamTable<NoiseGateParams> kNoiseGateFields{noise_gate_table::kAll};

// A copy of the published cells.
struct NoiseGateMetrics {
    int32_t gate_open = 1;
    float gain_db = 0.0f;
    float env_db = -120.0f;
    float noise_floor_db = -75.0f;
    float effective_threshold_db = 0.0f;
};

class NoiseGate final : public InterleavedProcessor {
public:
    enum class State : int32_t { Open = 0, Hold = 1, Closed = 2 };

    NoiseGate();

    // Applies each setter's clamp to the record (what the setters would store); null is ignored.
    static void sanitizeParams(NoiseGateParams* params);

    void setThresholdDb(float db);
    void setRelativeThresholdDb(float db);
    void setRelativeThresholdEnable(int32_t on);
    void setAbsoluteFloorDb(float db);
    void setNoiseTrackMs(float ms);
    void setAttackMs(float ms);
    void setReleaseMs(float ms);
    void setAttenuationDb(float db);
    void setExpansionRatio(float ratio);
    // Stored but not used by the gain law: the smooth step already rounds the transition.
    void setKneeDb(float db);
    void setHysteresisDb(float db);
    void setHoldMs(float ms);
    void setVadInfluence(float influence);
    // The setter of one float field of the record, by its member (false for one it has none for).
    bool setField(float NoiseGateParams::*member, float value);
    // The voice probability for the following blocks, stored as given; below 0 means none.
    void setVadProbability(float p) { vadProbability_ = p; }

    // All thirteen setters in one call; the run state stays.
    void setParams(const NoiseGateParams& params);
    const NoiseGateParams& params() const { return params_; }

    // A rate or channel count of 0 or below keeps the stored one. configure resets the run
    // state and the metrics; setFormat keeps them.
    void configure(int sampleRate, int channels);
    // The units' common form: the record, then the format with a reset.
    void configure(int sampleRate, int channels, const NoiseGateParams& params) {
        setParams(params);
        configure(sampleRate, channels);
    }
    void setFormat(int sampleRate, int channels);
    void recomputeCoefficients();

    // Runs over `frames` frames of the configured channel count.
    void processBlock(float* interleaved, uint32_t frames);
    // A channel count other than the configured one becomes the configured one, with a reset.
    void process(float* interleaved, uint32_t frames, uint32_t channels) override;

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    uint32_t holdSamples() const { return holdSamples_; }
    State state() const { return state_; }
    NoiseGateMetrics metrics() const;

    // Clears the run state, keeping the format and the record (as a configure that resets).
    void reset() { resetRunState(); }

private:
    // The threshold before the voice probability moves it.
    float baseThreshold(float floorDb) const
    {
        return params_.relative_threshold_enable != 0
                   ? std::max(params_.absolute_floor_db, floorDb + params_.relative_threshold_db)
                   : params_.threshold_db;
    }
    void applyFormat(int sampleRate, int channels);
    void resetRunState();

    NoiseGateParams params_ = NoiseGateParams::unitDefaults();
    int sampleRate_ = 48000;
    int channels_ = 1;
    float vadProbability_ = -1.0f;
    uint32_t holdSamples_ = 0;

    // Coefficients.
    float envAttack_ = 0.0f;
    float envRelease_ = 0.0f;
    float gainOpen_ = 0.0f;
    float gainClose_ = 0.0f;
    double floorFall_ = 0.0;
    double floorSlowRise_ = 0.0;
    double floorFastRise_ = 0.0;
    uint32_t quarterSecond_ = 0;

    // Run state.
    float env_ = 0.0f;
    float gain_ = 1.0f;
    double floorDb_ = -75.0;  // double: its slow steps would stall in single precision
    float runMin_ = 0.0f;
    uint32_t runCount_ = 0;
    std::array<float, 6> minima_{};
    uint32_t minimaPos_ = 0;
    uint32_t minimaFill_ = 0;
    float minimaLow_ = 0.0f;  // the lowest filled entry
    State state_ = State::Open;
    uint32_t holdCount_ = 0;

    Published<int32_t> gateOpen_{1};
    Published<float> gainDb_{0.0f};
    Published<float> envDb_{-120.0f};
    Published<float> noiseFloorDb_{-75.0f};
    Published<float> effectiveThresholdDb_{0.0f};
};

}  // namespace kavo::dsp
