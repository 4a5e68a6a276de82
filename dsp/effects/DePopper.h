#pragma once
// First unit of the voice chain: turns the low band down for a moment when a plosive pop
// (a sudden burst of low-frequency energy) arrives, judged against a fixed trigger level or
// relative to the tracked voice level. Switching it on or off fades over 12 ms.

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/LrCrossover.h"
#include "dsp/core/Published.h"
#include "dsp/effects/SplitBandCore.h"

#include <cstdint>

namespace kavo::dsp {

// Section "de_popper"; field names are the JSON keys.
struct DePopperParams {
    int32_t enable = 0;
    float low_band_hz = 180.0f;
    float process_low_band_hz = 120.0f;
    float trigger_db = -28.0f;
    float reduction_db = -14.0f;
    float attack_ms = 1.0f;
    float release_ms = 120.0f;
    float hold_ms = 12.0f;
    float low_band_mix = 0.85f;
    float transient_threshold_db = 2.0f;
    int32_t relative_threshold_enable = 0;
    float relative_threshold_db = 8.0f;
    float absolute_floor_db = -60.0f;
    float voice_min_db = -62.0f;
    float voice_track_ms = 550.0f;
    int32_t link_channels = 1;
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace de_popper_table {
using R = DePopperParams;
inline constexpr ParamField<R> kAll[] = {
    enableField(&R::enable, false),
    realField("low_band_hz", &R::low_band_hz, 60.0f, 400.0f),
    // The effect's loader takes 160 Hz where the record starts at 120; never above the
    // detection band (sanitizeParams).
    realField("process_low_band_hz", &R::process_low_band_hz, 40.0f, 250.0f, 160.0f),
    realField("trigger_db", &R::trigger_db, -36.0f, -3.0f),
    realField("reduction_db", &R::reduction_db, -30.0f, 0.0f),
    realField("attack_ms", &R::attack_ms, 0.2f, 30.0f),
    realField("release_ms", &R::release_ms, 10.0f, 500.0f),
    realField("hold_ms", &R::hold_ms, 0.0f, 80.0f),
    realField("low_band_mix", &R::low_band_mix, 0.0f, 1.0f),
    realField("transient_threshold_db", &R::transient_threshold_db, 1.0f, 12.0f),
    switchField("relative_threshold_enable", &R::relative_threshold_enable, true),
    realField("relative_threshold_db", &R::relative_threshold_db, 3.0f, 18.0f),
    realField("absolute_floor_db", &R::absolute_floor_db, -90.0f, -24.0f),
    realField("voice_min_db", &R::voice_min_db, -90.0f, -24.0f),
    realField("voice_track_ms", &R::voice_track_ms, 120.0f, 2500.0f),
    switchField("link_channels", &R::link_channels, false),
};
}  // namespace de_popper_table
inline constexpr ParamTable<DePopperParams> kDePopperFields{de_popper_table::kAll};

// Written at the end of every block; the first eight are what the runtime snapshot shows.
struct DePopperMetrics {
    Published<float> gain_reduction_db{0.0f};
    Published<float> fast_db{-240.0f};
    Published<float> slow_db{-240.0f};
    Published<float> transient_db{0.0f};
    Published<float> relative_db{0.0f};
    Published<float> voice_db{-240.0f};
    Published<float> pop_score_db{0.0f};
    Published<float> confidence{0.0f};
    Published<float> rise_db{0.0f};
    Published<float> target_cut_db{0.0f};
};

class DePopper final : public InterleavedProcessor {
public:
    DePopper();

    void configure(int sampleRate, int channels, const DePopperParams& params);
    static void sanitizeParams(DePopperParams* params);
    void process(float* interleaved, uint32_t frames, uint32_t channels) override { processBlock(interleaved, frames, channels); }
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    const DePopperParams& params() const { return params_; }
    const DePopperMetrics& metrics() const { return metrics_; }
    float sampleRate() const { return core_.sampleRate; }
    int channels() const { return core_.channels; }
    float fade() const { return core_.fade; }

    // The cut (0 or negative dB) that the envelopes F (fast), S (slow) and the voice level v ask for.
    float targetCutDb(float fast, float slow, float voice) const;

    // Clears the run state, keeping the format and the record (as a configure that resets).
    void reset() { resetRunState(); }

private:
    float relativeCut(float fast, float overSlow, float relative, float voiceFloored) const;
    float absoluteCut(float fast, float overSlow) const;
    float cutDepth(float m, float overSlow, float confidence) const;
    void deriveValues();
    void designFilters();
    void resetRunState();
    float flooredSlow(float slow) const { return slow > slowFloor_ ? slow : slowFloor_; }

    DePopperParams params_;
    SplitBandCore core_;
    // The dB thresholds as linear levels or ratios.
    float triggerLinear_ = 0.0f;
    float transientThresholdLinear_ = 0.0f;
    float relativeThresholdLinear_ = 0.0f;
    float floorLinear_ = 0.0f;
    float voiceMinLinear_ = 0.0f;
    float slowFloor_ = 0.0f; // the floor of the slow envelope that transients are measured against
    uint32_t holdFrames_ = 0;
    uint32_t holdCounter_ = 0;

    float detectorPole_ = 0.0f;
    float detector_[2] = {0.0f, 0.0f};
    LrCrossoverCoefs crossover_;
    LrCrossoverPair split_;
    float previousRiseLevel_ = 0.0f; // previous fast envelope + 1e-9

    DePopperMetrics metrics_;
};

} // namespace kavo::dsp
