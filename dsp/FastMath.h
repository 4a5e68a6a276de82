#pragma once

// Per-sample logarithms, powers and sines for the real-time units. Each stays well inside
// 0.01 dB (or 1e-5 absolute for the sine) of the library function over the ranges the units
// feed them, at a fraction of the cost.

#include <bit>
#include <cmath>
#include <cstdint>

namespace kavo::dsp::approx {

// log2 of a positive, normal x.
inline float log2(float x)
{
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
    // Mantissa in [1, 2), moved to [sqrt(0.5), sqrt(2)) so the series argument stays small.
    bits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float m = std::bit_cast<float>(bits);
    if (m > 1.41421356f) {
        m *= 0.5f;
        ++exponent;
    }
    // ln(m) = 2 atanh(z) with z = (m - 1) / (m + 1), |z| <= 0.172.
    const float z = (m - 1.0f) / (m + 1.0f);
    const float z2 = z * z;
    const float lnM = 2.0f * z * (1.0f + z2 * (1.0f / 3.0f + z2 * (1.0f / 5.0f + z2 * (1.0f / 7.0f + z2 * (1.0f / 9.0f)))));
    return static_cast<float>(exponent) + lnM * 1.44269504f;
}

// 2^y; y is clamped to the normal float range (a NaN gives the bottom of it).
inline float exp2(float y)
{
    if (!(y > -126.0f))
        y = -126.0f;
    if (y > 127.0f)
        y = 127.0f;
    // Adding and taking away 1.5 * 2^23 rounds to the nearest whole number.
    const float whole = (y + 12582912.0f) - 12582912.0f;
    const float f = y - whole; // [-0.5, 0.5]
    const float p = 1.0f + f * (0.693147181f + f * (0.240226507f + f * (0.0555041087f + f * (0.00961812911f + f * (0.00133335581f + f * 0.000154035304f)))));
    const std::uint32_t scale = static_cast<std::uint32_t>(static_cast<int>(whole) + 127) << 23;
    return p * std::bit_cast<float>(scale);
}

// 20 log10(x) for a positive, normal x.
inline float linearToDb(float x) { return log2(x) * 6.02059991f; }
// 10 log10(p) for a positive, normal power p.
inline float powerToDb(float p) { return log2(p) * 3.01029996f; }
// 10^(dB / 20).
inline float dbToLinear(float db) { return exp2(db * 0.166096405f); }

// sin(phase) for a phase in [0, 2 pi] (a little outside is fine).
inline float sin(float phase)
{
    constexpr float pi = 3.14159265f;
    float x = phase - pi; // [-pi, pi]; sin(phase) = -sin(x)
    if (x > 0.5f * pi)
        x = pi - x;
    else if (x < -0.5f * pi)
        x = -pi - x;
    const float x2 = x * x;
    const float s = x * (1.0f - x2 * (1.0f / 6.0f - x2 * (1.0f / 120.0f - x2 * (1.0f / 5040.0f - x2 * (1.0f / 362880.0f)))));
    return -s;
}

} // namespace kavo::dsp::approx
