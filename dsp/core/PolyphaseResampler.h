#pragma once
// A fixed-ratio sample-rate converter for rates whose ratio reduces to a small fraction
// L/M (44.1 -> 48 kHz is 160/147): a Kaiser-windowed sinc low-pass at L times the input rate,
// split into L phases of K taps each, so that every output sample is one K-tap dot product
// with precomputed coefficients. A general converter instead works its coefficients out
// sample by sample, which at the common device rates costs several times as much.
//
// The filter passes up to 90 % of the lower rate's Nyquist frequency (ripple below 0.01 dB)
// and rejects everything from that Nyquist frequency on by at least 120 dB. It is linear
// phase: the output lags the input by a constant delayFrames(), and the stream starts on a
// history of silence, so every block's output count is its input count times L/M, give or
// take one frame, from the first block on. The filter itself is a PolyphaseDesign, made once
// per ratio and process and shared by every converter of that ratio.

#include "dsp/core/PolyphaseDesign.h"

#include <cstdint>
#include <memory>

namespace kavo::dsp {

class PolyphaseResampler {
public:
    static constexpr uint32_t kMaxPhases = PolyphaseDesign::kMaxPhases;

    // Sets up the conversion from inRate to outRate for 1 or 2 interleaved channels and
    // blocks of up to maxInFrames frames, with the process's shared design of the ratio. False
    // (and not ready) for a ratio that does not reduce to at most kMaxPhases phases, or when
    // storage cannot be had. Not for the real-time thread.
    bool setUp(int inRate, int outRate, int channels, uint32_t maxInFrames);
    void release();
    // Back to the start of a stream: a history of silence, the first phase.
    void reset();

    // Converts `inFrames` interleaved frames into `out` and sets `generated`. False, with
    // nothing consumed, when not ready, for more frames than set up, or when outRoom is
    // below maxOutFrames(inFrames).
    bool process(const float* in, uint32_t inFrames, float* out, uint32_t outRoom, uint32_t& generated);

    bool ready() const { return phases_ != 0; }
    // The most frames one call of `inFrames` frames can give.
    uint32_t maxOutFrames(uint32_t inFrames) const;
    // Input frames between an input sample and its converted output (not a whole number).
    double delayFrames() const { return delayFrames_; }
    uint32_t tapsPerPhase() const { return taps_; }
    uint32_t phases() const { return phases_; }

private:
    uint32_t phases_ = 0;    // L: the up factor
    uint32_t step_ = 0;      // M: the down factor, in 1/L input frames per output frame
    uint32_t taps_ = 0;      // K, a multiple of 8
    int channels_ = 0;
    uint32_t maxInFrames_ = 0;
    double delayFrames_ = 0.0;
    std::shared_ptr<const PolyphaseDesign> design_;
    const float* coefficients_ = nullptr;  // design_'s, read on every output frame
    // Per channel: the last taps_ - 1 input frames, then the current block.
    std::unique_ptr<float[]> history_;
    uint32_t historyStride_ = 0;
    uint32_t held_ = 0;      // frames in the history
    uint64_t position_ = 0;  // next output's time in 1/L input frames from history_[0]
};

}  // namespace kavo::dsp
