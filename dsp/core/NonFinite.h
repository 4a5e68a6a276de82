#pragma once
// A unit's feedback state that turned infinite or NaN (a hostile input, an overflow) would
// otherwise stay so for the life of the unit: the chain checks each stage's output with
// these and, on a non-finite sample, clears that stage's run state and zeroes the sample.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavo::dsp {

// One pass without an early exit over the bits, four samples at a time: a sample is
// infinite or NaN when its exponent bits are all set, and adding one to such an exponent
// carries into the sign bit, which an OR keeps. Integer ORs can be taken in any order, so the
// loop is not one long chain of dependent additions (a float sum must keep its order and does
// not vectorise without fast-math: ten such scans cost the chain about 2 % of its time).
inline bool allFinite(const float* samples, std::size_t count)
{
    using U4 = uint32_t __attribute__((vector_size(16)));
    constexpr uint32_t kExponent = 0x7f800000u, kExponentOne = 0x00800000u;
    const std::size_t whole = count / 4 * 4;
    U4 lanes{};
    for (std::size_t i = 0; i < whole; i += 4) {
        U4 bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        lanes |= (bits & kExponent) + kExponentOne;
    }
    uint32_t carried = lanes[0] | lanes[1] | lanes[2] | lanes[3];
    for (std::size_t i = whole; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        carried |= (bits & kExponent) + kExponentOne;
    }
    return (carried & 0x80000000u) == 0;
}

inline void zeroNonFinite(float* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
}

}  // namespace kavo::dsp
