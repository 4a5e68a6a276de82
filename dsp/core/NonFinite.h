#pragma once
// A unit's feedback state that turned infinite or NaN (a hostile input, an overflow) would
// otherwise stay so for the life of the unit: the chain checks each stage's output with
// these and, on a non-finite sample, clears that stage's run state and zeroes the sample.

#include <cmath>
#include <cstddef>

namespace kavo::dsp {

// One pass without an early exit, so the loop vectorises: x - x is 0 for every finite x
// and NaN for an infinity or a NaN.
inline bool allFinite(const float* samples, std::size_t count)
{
    float probe = 0.0f;
    for (std::size_t i = 0; i < count; ++i)
        probe += samples[i] - samples[i];
    return probe == 0.0f;
}

inline void zeroNonFinite(float* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
}

}  // namespace kavo::dsp
