#pragma once
// A small algorithmic room added to the voice: pre-delay, two all-pass diffusers and an
// eight-line feedback delay network (normalised Hadamard mixing, two slowly modulated
// lines, per-line damping) whose tail falls by 60 dB over a time set by tail_ms and decay.
// The dry path is not delayed; parameters change in place without clearing the tail.

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/Published.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavo::dsp {

// Section "ir_reverb"; field names are the JSON keys.
struct IrReverbParams {
    int32_t enable = 0;
    float mix = 0.14f;
    float tail_ms = 80.0f;
    float pre_delay_ms = 8.0f;
    float decay = 0.38f;
    float damping = 0.5f;
    float density = 40.0f;
    float width = 0.58f;
    float low_cut_hz = 160.0f;
    float high_cut_hz = 7600.0f;
    float output_trim_db = -1.5f;
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace ir_reverb_table {
using R = IrReverbParams;
inline constexpr ParamField<R> kAll[] = {
    enableField(&R::enable, true),
    realField("mix", &R::mix, 0.0f, 1.0f),
    realField("tail_ms", &R::tail_ms, 10.0f, 1200.0f),
    realField("pre_delay_ms", &R::pre_delay_ms, 0.0f, 60.0f),
    realField("decay", &R::decay, 0.05f, 0.98f),
    realField("damping", &R::damping, 0.0f, 1.0f),
    realField("density", &R::density, 8.0f, 512.0f),
    realField("width", &R::width, 0.0f, 1.0f),
    realField("low_cut_hz", &R::low_cut_hz, 20.0f, 800.0f),
    realField("high_cut_hz", &R::high_cut_hz, 1200.0f, 18000.0f),
    realField("output_trim_db", &R::output_trim_db, -18.0f, 6.0f),
};
}  // namespace ir_reverb_table
inline constexpr ParamTable<IrReverbParams> kIrReverbFields{ir_reverb_table::kAll};

struct IrReverbMetrics {
    // 20 log10 of the block's largest added wet sample; -120 when there was none.
    Published<float> wet_peak_db{-120.0f};
};

class IrReverb final : public InterleavedProcessor {
public:
    static constexpr int kLineCount = 8;

    IrReverb() = default;

    static void sanitizeParams(IrReverbParams* params);
    void configure(int sampleRate, int channels, const IrReverbParams& params);
    // Retunes a configured unit, keeping every line and state; false (nothing changed) before
    // the lines exist.
    bool setParams(const IrReverbParams& params);
    // Clears every line and state, keeping the format and the record (configures again; the
    // lines keep their storage).
    void reset() { configure(static_cast<int>(sampleRate_), channels_, params_); }
    const IrReverbParams& params() const { return params_; }
    void process(float* interleaved, uint32_t frames, uint32_t channels) override { processBlock(interleaved, frames, channels); }
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    const IrReverbMetrics& metrics() const { return metrics_; }
    float sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    // Any thread: the snapshot reads it while the audio thread retunes the unit.
    float tailMs() const { return tailMs_.get(); }
    // The time the network's tail takes to fall by 60 dB.
    float decayTimeMs() const { return t60Ms_; }
    uint32_t baseDelay(int line) const { return lines_[line].baseDelay; }
    float feedbackGain(int line) const { return lines_[line].gain; }

private:
    struct Line {
        uint32_t baseDelay = 0;
        float gain = 0.0f;
        float damp = 0.0f;
    };
    // The all-pass's line: the value written `length` samples ago comes back.
    struct Diffuser {
        uint32_t length = 0;
    };

    // Every ring (the pre-delay, the diffusers and the lines) is a power of two long and
    // written at lineClock_, so a read `delay` samples back is (clock - delay) & mask.
    void applyParams(const IrReverbParams& params);

    bool enabled_ = false;
    IrReverbParams params_;  // sanitised, as last configured or retuned
    float sampleRate_ = 48000.0f;
    int channels_ = 2;
    float mix_ = 0.14f, mixTarget_ = 0.14f;
    Published<float> tailMs_{80.0f};
    float width_ = 0.58f;
    float trim_ = 1.0f, trimTarget_ = 1.0f;
    float glideStep_ = 0.0f;
    float lowCutCoef_ = 0.0f, highCutCoef_ = 0.0f;
    float lowState_[2] = {0.0f, 0.0f};
    float highState_[2] = {0.0f, 0.0f};
    float t60Ms_ = 0.0f;

    std::vector<float> preDelayLine_;
    uint32_t preDelayLimit_ = 0; // the longest pre-delay, in samples
    uint32_t preDelay_ = 0;
    Diffuser diffusers_[2];
    std::vector<float> diffuserLines_[2];
    float diffusion_ = 0.5f;
    std::array<Line, kLineCount> lines_;
    // The eight lines' rings, one after the other with a small gap, each just as long as its
    // line needs: a fixed line's ring is its delay, so the sample read is the one overwritten
    // (one pass over the ring's memory per period, in place); a modulated line's ring also
    // holds the modulation's reach. Eight frames of one line are read or written as one vector.
    std::vector<float> lineStorage_;
    std::array<size_t, kLineCount> ringStart_{};
    std::array<uint32_t, kLineCount> ringLength_{};
    std::array<uint32_t, kLineCount> linePos_{};  // where each ring is written next
    // The modulated read positions are worked out as rows after the write in a ring of this
    // power of two (longer than any delay plus the modulation), whose float arithmetic fixes
    // the fractions read; the rows are then counted back in the line's own ring.
    uint32_t modOrigin_ = 0;
    uint32_t inputClock_ = 0;  // where the pre-delay and the diffusers are written next
    float dampCoef_ = 0.0f;
    float phase_[2] = {0.0f, 0.0f};
    float phaseStep_[2] = {0.0f, 0.0f};
    float modDepth_ = 0.0f;

    IrReverbMetrics metrics_;
};

// The stream effect keeps the unit behind an owning pointer to its base.
std::unique_ptr<IrReverb> makeIrReverb();

} // namespace kavo::dsp
