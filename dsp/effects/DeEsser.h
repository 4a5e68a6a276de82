#pragma once
// Tames sibilance: a band-pass detector around the sibilant range drives a cut of the high
// band of a Linkwitz–Riley split, against a fixed threshold or relative to the tracked voice
// level. Switching it on or off fades over 10 ms.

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
