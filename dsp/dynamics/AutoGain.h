#pragma once
// Speech-aware levelling gain. Once per block it measures the full-band level, the level in a
// speech band and the peak, keeps a noise floor of each, decides whether the talker speaks
// (optionally helped by the voice probability of the noise suppressor) and moves one gain
// towards the value that brings the smoothed speech level to the target, limited by a noise
// guard, a peak guard and the gain range. In silence the gain returns slowly to 0 dB. The
// gain is applied as a ramp from the last block's value to the new one, so that a block edge
// never steps the level (fast settings move it by more than a decibel a block).

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/Published.h"

#include <array>
#include <cstdint>

namespace kavo::dsp {

// The "auto_gain" section; the defaults are the effect's and the constructor's.
struct AutoGainParams {
    int32_t enable = 0;
    float target_voice_db = -42.0f;
    float strength = 0.7f;
    float max_gain_db = 12.0f;
    float min_gain_db = -12.0f;
    float gain_up_ms = 1800.0f;
    float gain_down_ms = 250.0f;
    float silence_return_ms = 3000.0f;
    float hold_ms = 300.0f;
    float voice_confidence_threshold = 0.55f;
    float noise_guard_db = -55.0f;
    float max_output_noise_db = -48.0f;
    float peak_guard_db = -3.0f;
    float speech_low_hz = 120.0f;
    float speech_high_hz = 6000.0f;
    float transient_reject_db = 8.0f;
    float mix = 1.0f;
    int32_t link_channels = 1;
    float input_noise_floor_initial_db = -60.0f;
    float input_confidence_weight = 0.5f;
    float input_confidence_floor_offset_db = 4.0f;
    float input_confidence_range_db = 14.0f;
    float candidate_min_speech_confidence = 0.2f;
    float candidate_min_input_confidence = 0.45f;
    float speech_confidence_learning_threshold = 0.35f;
    float input_noise_floor_fall_ms = 600.0f;
    float input_noise_floor_rise_ms = 6000.0f;
    float attack_grace_ms = 80.0f;
    float exit_confidence_drop = 0.2f;
    float input_transient_reject_extra_db = 4.0f;
    float input_transient_reject_scale = 0.65f;
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace auto_gain_table {
using R = AutoGainParams;
inline constexpr ParamField<R> kAll[] = {
    enableField(&R::enable, true),
    realField("target_voice_db", &R::target_voice_db, -60.0f, -9.0f),
    realField("strength", &R::strength, 0.0f, 1.0f),
    realField("max_gain_db", &R::max_gain_db, 0.0f, 24.0f),
    realField("min_gain_db", &R::min_gain_db, -24.0f, 0.0f),
    realField("gain_up_ms", &R::gain_up_ms, 100.0f, 6000.0f),
    realField("gain_down_ms", &R::gain_down_ms, 20.0f, 2000.0f),
    realField("silence_return_ms", &R::silence_return_ms, 250.0f, 10000.0f),
    realField("hold_ms", &R::hold_ms, 0.0f, 2000.0f),
    realField("voice_confidence_threshold", &R::voice_confidence_threshold, 0.05f, 0.95f),
    realField("noise_guard_db", &R::noise_guard_db, -90.0f, -24.0f),
    realField("max_output_noise_db", &R::max_output_noise_db, -90.0f, -24.0f),
    realField("peak_guard_db", &R::peak_guard_db, -12.0f, -0.5f),
    realField("speech_low_hz", &R::speech_low_hz, 40.0f, 500.0f),
    realField("speech_high_hz", &R::speech_high_hz, 1000.0f, 12000.0f),
    realField("transient_reject_db", &R::transient_reject_db, 2.0f, 24.0f),
    realField("mix", &R::mix, 0.0f, 1.0f),
    switchField("link_channels", &R::link_channels, true),
    realField("input_noise_floor_initial_db", &R::input_noise_floor_initial_db, -90.0f, -30.0f),
    realField("input_confidence_weight", &R::input_confidence_weight, 0.0f, 1.0f),
    realField("input_confidence_floor_offset_db", &R::input_confidence_floor_offset_db, 0.0f, 30.0f),
    realField("input_confidence_range_db", &R::input_confidence_range_db, 3.0f, 40.0f),
    realField("candidate_min_speech_confidence", &R::candidate_min_speech_confidence, 0.0f, 1.0f),
    realField("candidate_min_input_confidence", &R::candidate_min_input_confidence, 0.0f, 1.0f),
    realField("speech_confidence_learning_threshold", &R::speech_confidence_learning_threshold, 0.0f, 1.0f),
    realField("input_noise_floor_fall_ms", &R::input_noise_floor_fall_ms, 50.0f, 5000.0f),
    realField("input_noise_floor_rise_ms", &R::input_noise_floor_rise_ms, 500.0f, 30000.0f),
    realField("attack_grace_ms", &R::attack_grace_ms, 0.0f, 500.0f),
    realField("exit_confidence_drop", &R::exit_confidence_drop, 0.0f, 0.5f),
    realField("input_transient_reject_extra_db", &R::input_transient_reject_extra_db, 0.0f, 24.0f),
    realField("input_transient_reject_scale", &R::input_transient_reject_scale, 0.0f, 1.0f),
};
}  // namespace auto_gain_table
inline constexpr ParamTable<AutoGainParams> kAutoGainFields{auto_gain_table::kAll};

// A copy of the published cells.
struct AutoGainMetrics {
    float input_level_db = -120.0f;
    float speech_level_db = -120.0f;
    float noise_floor_db = -75.0f;
    float input_noise_floor_db = -60.0f;
    float speech_confidence = 0.0f;
    float input_confidence = 0.0f;
    float voice_confidence = 0.0f;
    float instant_desired_gain_db = 0.0f;
    float desired_gain_db = 0.0f;
    float current_gain_db = 0.0f;
    int32_t peak_guard_active = 0;
    int32_t noise_guard_active = 0;
    int32_t fast_drop_active = 0;
    int32_t frozen = 1;
};

class AutoGain final : public InterleavedProcessor {
public:
    AutoGain();

    static void sanitizeParams(AutoGainParams* params);

    // The run state survives a configure at the same format (rate within 0.5 Hz, same channel
    // count), so parameter edits do not restart the levelling.
    void configure(int sampleRate, int channels, const AutoGainParams& params);

    // The voice probability for the following blocks; not finite or below -1 gives -1, above 1
    // gives 1. A negative value means none.
    void setExternalVad(float p);

    // Analyses the first two channels and applies the gain to every channel of the block.
    void process(float* interleaved, uint32_t frames, uint32_t channels) override { processBlock(interleaved, frames, channels); }
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    const AutoGainParams& params() const { return params_; }
    float sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    float externalVad() const { return externalVad_; }
    bool voiceActive() const { return voiceActive_; }
    float currentMix() const { return currentMix_; }
    AutoGainMetrics metrics() const;

    // Clears the run state, keeping the format and the record (as a configure that resets).
    void reset() { resetRunState(); }

private:
    void resetRunState();
    void learnInputFloor(float inputDb, uint32_t blockFrames);

    AutoGainParams params_;
    bool enabled_ = false;
    bool linked_ = true;
    float sampleRate_ = 48000.0f;
    int channels_ = 1;
    float currentMix_ = 1.0f;
    float mixStep_ = 0.0f;
    float lowPole_ = 0.0f;
    float highPole_ = 0.0f;
    uint32_t holdSamples_ = 0;
    uint32_t graceSamples_ = 0;

    // Run state; the band filters per analysed channel.
    std::array<float, 2> highPassState_{};
    std::array<float, 2> lowPassState_{};
    float speechFloorDb_ = -75.0f;
    float inputFloorDb_ = -60.0f;
    float smoothedSpeechDb_ = -60.0f;
    float gainDb_ = 0.0f;
    float appliedGain_ = 1.0f;  // linear, at the last frame of the last block
    uint32_t holdCount_ = 0;
    uint32_t graceCount_ = 0;
    bool voiceActive_ = false;
    float externalVad_ = -1.0f;

    Published<float> inputLevelDb_{-120.0f};
    Published<float> speechLevelDb_{-120.0f};
    Published<float> noiseFloorDbCell_{-75.0f};
    Published<float> inputNoiseFloorDb_{-60.0f};
    Published<float> speechConfidence_{0.0f};
    Published<float> inputConfidence_{0.0f};
    Published<float> voiceConfidence_{0.0f};
    Published<float> instantDesiredGainDb_{0.0f};
    Published<float> desiredGainDb_{0.0f};
    Published<float> currentGainDb_{0.0f};
    Published<int32_t> peakGuardActive_{0};
    Published<int32_t> noiseGuardActive_{0};
    Published<int32_t> fastDropActive_{0};
    Published<int32_t> frozen_{1};
};

}  // namespace kavo::dsp
