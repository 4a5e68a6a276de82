#pragma once
// Look-ahead peak limiter, the last unit of the chain: an infinite-ratio threshold with an
// optional soft knee, a hard ceiling, a floor on the gain, an optional true-peak estimate,
// hold, adaptive release, make-up gain before detection, an output trim after the gain and an
// optional clip guard. The input is delayed by the look-ahead so that the gain is already down
// when a peak leaves the unit. The delay line and the window storage are allocated by
// configure only, so the look-ahead changes only there.

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/Published.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavo::dsp {

// The "limiter" section; the defaults are the effect's and the constructor's.
struct LimiterParams {
    int32_t enable = 0;
    float threshold_db = -3.0f;
    float ceiling_dbFs = -1.0f;
    float lookahead_ms = 2.0f;
    float attack_ms = 0.5f;
    float release_ms = 80.0f;
    float knee_db = 0.0f;
    float makeup_db = 0.0f;
    float output_trim_db = 0.0f;
    int32_t true_peak_enable = 0;
    int32_t adaptive_release = 0;
    float hold_ms = 0.0f;
    float max_gain_reduction_db = 24.0f;
    int32_t clip_guard_enable = 1;
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace limiter_table {
using R = LimiterParams;
inline constexpr ParamField<R> kAll[] = {
    enableField(&R::enable, false),
    realField("ceiling_dbFs", &R::ceiling_dbFs, -20.0f, 0.0f),
    // Without its own threshold the limiter acts at its ceiling; never above it (sanitizeParams).
    withFallbackFrom(realField("threshold_db", &R::threshold_db, -60.0f, 0.0f), &R::ceiling_dbFs),
    realField("lookahead_ms", &R::lookahead_ms, 0.0f, 10.0f),
    realField("attack_ms", &R::attack_ms, 0.1f, 20.0f),
    realField("release_ms", &R::release_ms, 20.0f, 2000.0f),
    realField("knee_db", &R::knee_db, 0.0f, 12.0f),
    realField("makeup_db", &R::makeup_db, -12.0f, 24.0f),
    realField("output_trim_db", &R::output_trim_db, -24.0f, 6.0f),
    switchField("true_peak_enable", &R::true_peak_enable, false),
    switchField("adaptive_release", &R::adaptive_release, false),
    realField("hold_ms", &R::hold_ms, 0.0f, 200.0f),
    realField("max_gain_reduction_db", &R::max_gain_reduction_db, 0.0f, 48.0f),
    switchField("clip_guard_enable", &R::clip_guard_enable, false),
};
}  // namespace limiter_table
inline constexpr ParamTable<LimiterParams> kLimiterFields{limiter_table::kAll};

// A copy of the published values.
struct LimiterMetrics {
    float gain_reduction_db = 0.0f;
    float latency_ms = 0.0f;
};

class Limiter final : public InterleavedProcessor {
public:
    static constexpr int kMaxChannels = 8;

    Limiter() = default;
    ~Limiter() override = default;

    static void sanitizeParams(LimiterParams* params);

    // Sizes and clears the delay line and the window storage for the look-ahead; the make-up
    // and trim gains jump to their values. False when the storage could not be allocated: the
    // unit then passes audio through.
    bool configure(int sampleRate, int channels, const LimiterParams& params);
    // Everything but the look-ahead; storage and run state stay, make-up and trim glide.
    void setParams(const LimiterParams& params);
    // Clears the delay line and the gain state, keeping the format and the record (configures
    // again; the delay line keeps its storage).
    void reset() { configure(static_cast<int>(sampleRate_), channels_, params_); }

    void process(float* interleaved, uint32_t frames, uint32_t channels) override { processBlock(interleaved, frames, channels); }
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    const LimiterParams& params() const { return params_; }
    bool enabled() const { return enabled_; }
    float sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    // The delay in frames while enabled.
    uint32_t lookaheadFrames() const { return lookaheadFrames_; }
    uint32_t holdFrames() const { return holdFrames_; }
    float gain() const { return gain_; }
    LimiterMetrics metrics() const;

private:
    void applyParams(const LimiterParams& params);

    LimiterParams params_;
    bool enabled_ = false;
    bool truePeak_ = false;
    bool adaptiveRelease_ = false;
    bool clipGuard_ = true;
    float sampleRate_ = 48000.0f;
    int channels_ = 2;
    float lookaheadMs_ = 0.0f;

    float threshold_ = 1.0f;
    float ceiling_ = 1.0f;
    float makeupTarget_ = 1.0f;
    float trimTarget_ = 1.0f;
    float makeup_ = 1.0f;
    float trim_ = 1.0f;
    float glide_ = 1.0f;
    float gainFloor_ = 0.063095734f;  // 24 dB
    float attackCoef_ = 0.0f;
    float releaseCoef_ = 0.0f;
    float fastReleaseCoef_ = 0.0f;  // the adaptive release's fastest, at a quarter of the time
    uint32_t holdFrames_ = 0;

    uint32_t lookaheadFrames_ = 0;  // N
    uint32_t delayFrames_ = 1;      // L = N + 1
    std::vector<float> delay_;
    uint32_t writeIndex_ = 0;
    // The window maximum over the last L frames: this block's peaks and running maximum, and
    // the suffix maxima of the previous block.
    std::vector<float> windowPeak_;
    std::vector<float> windowSuffix_;
    uint32_t windowPos_ = 0;
    float windowPrefix_ = 0.0f;
    // The last three stored values per channel (oldest first) for the true-peak estimate.
    std::array<std::array<float, 3>, kMaxChannels> history_{};
    float gain_ = 1.0f;
    float firstStage_ = 1.0f;
    uint32_t holdCount_ = 0;

    Published<float> gainReductionDb_{0.0f};
    Published<float> latencyMs_{0.0f};
};

std::unique_ptr<Limiter> makeLimiter();

}  // namespace kavo::dsp
