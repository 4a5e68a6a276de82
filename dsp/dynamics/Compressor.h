#pragma once
// Feed-forward voice compressor: an RMS detector on a side chain that can be high-passed,
// a soft knee, attack and release smoothing of the gain in dB and a gliding make-up gain.
// One gain per frame is applied to channels 0 and 1; further channels pass unchanged.

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"

#include <array>
#include <cstdint>

namespace kavo::dsp {

// The "compressor" section; the defaults are the effect's and the constructor's.
struct CompressorParams {
    int32_t enable = 0;
    float threshold_db = -18.0f;
    float ratio = 3.0f;
    float knee_db = 6.0f;
    float attack_ms = 8.0f;
    float release_ms = 120.0f;
    float makeup_db = 4.0f;
    float rms_ms = 20.0f;
    float sidechain_hpf_hz = 90.0f;
    int32_t link_channels = 1;
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace compressor_table {
using R = CompressorParams;
inline constexpr ParamField<R> kAll[] = {
    enableField(&R::enable, false),
    realField("threshold_db", &R::threshold_db, -80.0f, 0.0f),
    realField("ratio", &R::ratio, 1.0f, 40.0f),
    realField("knee_db", &R::knee_db, 0.0f, 36.0f),
    realField("attack_ms", &R::attack_ms, 0.1f, 500.0f),
    realField("release_ms", &R::release_ms, 5.0f, 5000.0f),
    realField("makeup_db", &R::makeup_db, -24.0f, 36.0f),
    realField("rms_ms", &R::rms_ms, 1.0f, 500.0f),
    realField("sidechain_hpf_hz", &R::sidechain_hpf_hz, 0.0f, 500.0f),
    switchField("link_channels", &R::link_channels, false),
};
}  // namespace compressor_table
inline constexpr ParamTable<CompressorParams> kCompressorFields{compressor_table::kAll};

class Compressor final : public InterleavedProcessor {
public:
    Compressor() = default;

    static void sanitizeParams(CompressorParams* params);

    // The static curve: the gain change in dB (never positive) for a detector level in dB.
    static float gainChangeDb(float levelDb, float thresholdDb, float ratio, float kneeDb);

    // Takes the values as they are (callers sanitise first) except that the ratio is kept at
    // 1 or more and the knee at 0 or more; clears the detector and gain, and the make-up gain
    // jumps to its new value.
    void configure(int sampleRate, int channels, const CompressorParams& params);
    // The same at the current rate, keeping detector, gain and side-chain states; the make-up
    // gain glides to its new value.
    void setParams(const CompressorParams& params);

    // Clears the detector, gain and side-chain states, as configure does; the make-up gain
    // jumps to its value.
    void reset();
    void process(float* interleaved, uint32_t frames, uint32_t channels) override { processBlock(interleaved, frames, channels); }
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    const CompressorParams& params() const { return params_; }
    bool enabled() const { return enabled_; }
    float sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    float gainDb() const { return gainDb_; }
    float makeupGain() const { return makeup_; }

private:
    void applyValues(const CompressorParams& params);

    CompressorParams params_;
    bool enabled_ = false;
    float sampleRate_ = 48000.0f;
    int channels_ = 2;

    float rmsCoef_ = 0.0f;
    float attackCoef_ = 0.0f;
    float releaseCoef_ = 0.0f;
    float makeupTarget_ = 1.0f;
    float makeup_ = 1.0f;
    float glide_ = 1.0f;
    bool highPassOn_ = false;
    float highPassPole_ = 0.0f;

    std::array<float, 2> highPassState_{};
    float meanSquare_ = 0.0f;
    float gainDb_ = 0.0f;
};

}  // namespace kavo::dsp
