#pragma once
// Tames sibilance: a band-pass detector around the sibilant range drives a cut of the high
// band of a Linkwitz–Riley split, against a fixed threshold or relative to the tracked voice
// level. Switching it on or off fades over 10 ms.

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/LrCrossover.h"
#include "dsp/core/Published.h"
#include "dsp/effects/SplitBandCore.h"

#include <cstdint>

namespace kavo::dsp {

// Section "de_esser"; field names are the JSON keys.
struct DeEsserParams {
    int32_t enable = 0;
    float split_hz = 5500.0f;
    float center_hz = 7000.0f;
    float bandwidth_q = 1.8f;
    float threshold_db = -24.0f;
    float ratio = 4.0f;
    float attack_ms = 2.0f;
    float release_ms = 80.0f;
    float max_reduction_db = 10.0f;
    float mix = 1.0f;
    int32_t relative_threshold_enable = 0;
    float relative_threshold_db = 8.0f;
    float absolute_floor_db = -60.0f;
    float voice_min_db = -62.0f;
    float voice_track_ms = 650.0f;
    int32_t link_channels = 1;
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace de_esser_table {
using R = DeEsserParams;
inline constexpr ParamField<R> kAll[] = {
    enableField(&R::enable, false),
    realField("split_hz", &R::split_hz, 2500.0f, 16000.0f),
    realField("center_hz", &R::center_hz, 3500.0f, 14000.0f),
    realField("bandwidth_q", &R::bandwidth_q, 0.6f, 8.0f),
    realField("threshold_db", &R::threshold_db, -48.0f, -3.0f),
    realField("ratio", &R::ratio, 1.0f, 20.0f),
    realField("attack_ms", &R::attack_ms, 0.2f, 50.0f),
    realField("release_ms", &R::release_ms, 5.0f, 500.0f),
    realField("max_reduction_db", &R::max_reduction_db, 0.0f, 30.0f),
    realField("mix", &R::mix, 0.0f, 1.0f),
    switchField("relative_threshold_enable", &R::relative_threshold_enable, true),
    realField("relative_threshold_db", &R::relative_threshold_db, 3.0f, 18.0f),
    realField("absolute_floor_db", &R::absolute_floor_db, -90.0f, -24.0f),
    realField("voice_min_db", &R::voice_min_db, -90.0f, -24.0f),
    realField("voice_track_ms", &R::voice_track_ms, 150.0f, 3000.0f),
    switchField("link_channels", &R::link_channels, false),
};
}  // namespace de_esser_table
inline constexpr ParamTable<DeEsserParams> kDeEsserFields{de_esser_table::kAll};

// The gain reduction follows the last frame; the rest are block maxima.
struct DeEsserMetrics {
    Published<float> gain_reduction_db{0.0f};
    Published<float> detector_db{-240.0f};
    Published<float> slow_db{-240.0f};
    Published<float> voice_db{-240.0f};
    Published<float> relative_db{0.0f};
    Published<float> score_db{0.0f};
    Published<float> confidence{0.0f};
};

class DeEsser final : public InterleavedProcessor {
public:
    DeEsser();

    void configure(int sampleRate, int channels, const DeEsserParams& params);
    static void sanitizeParams(DeEsserParams* params);
    void process(float* interleaved, uint32_t frames, uint32_t channels) override { processBlock(interleaved, frames, channels); }
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    const DeEsserParams& params() const { return params_; }
    const DeEsserMetrics& metrics() const { return metrics_; }
    float sampleRate() const { return core_.sampleRate; }
    int channels() const { return core_.channels; }
    float fade() const { return core_.fade; }
    float bandPassCenterHz() const { return bandPassCenterHz_; }

    // The excess over the threshold at which the cut reaches max_reduction_db, in dB.
    static float spanDb(float ratio);
    // The cut (0 or negative dB) for a fast detector envelope F, slow envelope S and voice level v.
    float targetCutDb(float fast, float slow, float voice) const;

    // Clears the run state, keeping the format and the record (as a configure that resets).
    void reset() { resetRunState(); }

private:
    float cutFromRatios(float fast, float score, float voiceFloored) const;
    void deriveValues();
    void designFilters();
    void resetRunState();

    DeEsserParams params_;
    SplitBandCore core_;
    // The dB thresholds as linear levels or ratios.
    float thresholdLinear_ = 0.0f;
    float relativeThresholdLinear_ = 0.0f;
    float floorLinear_ = 0.0f;
    float voiceMinLinear_ = 0.0f;

    LrCrossoverCoefs crossover_;
    LrCrossoverPair split_;
    BiquadCoefs bandPass_;
    BiquadSection detector_[2];
    float bandPassCenterHz_ = 0.0f;

    DeEsserMetrics metrics_;
};

} // namespace kavo::dsp
