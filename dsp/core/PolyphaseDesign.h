#pragma once
// The filter of one fixed-ratio conversion (PolyphaseResampler): a Kaiser-windowed sinc
// low-pass at L times the input rate, split into L phases of K taps each. It depends on the
// reduced ratio L/M alone (44.1 -> 48 kHz and 88.2 -> 96 kHz share one), never changes once
// made, and takes a few milliseconds to work out, so the converters of a process share one
// per ratio (shared()) instead of designing it at every set-up.

#include <cstdint>
#include <memory>

namespace kavo::dsp {

class PolyphaseDesign {
public:
    // Ratios needing more phases than this (an odd rate such as 44056 Hz) are left to a
    // general converter: the table would grow past what stays in the cache.
    static constexpr uint32_t kMaxPhases = 320;
    // Designs the process keeps for good; a ratio beyond them is designed for its owners alone.
    static constexpr std::size_t kSharedRatios = 8;

    // The design for inRate -> outRate, made anew; null for a ratio that does not reduce to at
    // most kMaxPhases phases, or when storage cannot be had. Not for the real-time thread.
    static std::shared_ptr<const PolyphaseDesign> make(int inRate, int outRate);
    // The same, made once per ratio and process and shared from then on. Thread-safe; not for
    // the real-time thread (it locks, and the first call of a ratio designs).
    static std::shared_ptr<const PolyphaseDesign> shared(int inRate, int outRate);

    uint32_t phases() const { return phases_; }  // L: the up factor
    uint32_t step() const { return step_; }      // M: the down factor
    uint32_t taps() const { return taps_; }      // K per phase, a multiple of 8
    // Phase p's taps at coefficients() + p * taps(), in the order of the input they multiply
    // (oldest first); each phase sums to one.
    const float* coefficients() const { return coefficients_.get(); }

    PolyphaseDesign(uint32_t phases, uint32_t step, uint32_t taps, std::unique_ptr<float[]> coefficients)
        : phases_(phases), step_(step), taps_(taps), coefficients_(std::move(coefficients))
    {
    }

private:
    uint32_t phases_;
    uint32_t step_;
    uint32_t taps_;
    std::unique_ptr<float[]> coefficients_;
};

}  // namespace kavo::dsp
