#pragma once
// The contract every voice-processing unit follows: transform a block of interleaved
// 32-bit float frames in place. Sample c of frame i lies at index i * channels + c;
// full scale is 1.0. process() runs on the real-time thread: it never allocates,
// locks, blocks or does I/O, and leaves the block untouched for a null buffer or 0 frames.

#include <cstdint>

namespace kavo::dsp {

class InterleavedProcessor {
public:
    virtual ~InterleavedProcessor() = default;
    virtual void process(float* interleaved, uint32_t frames, uint32_t channels) = 0;
};

}  // namespace kavo::dsp
