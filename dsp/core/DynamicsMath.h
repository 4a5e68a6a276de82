#pragma once
// Fast level conversions for the per-sample paths of the dynamics units (gate, compressor,
// limiter). Both stay within 1e-4 dB of the exact formulas over the whole float range that
// these units feed them, which is far below what a listener or a meter can tell apart, at a
// fraction of the cost of std::log10 / std::pow.

#include <bit>
#include <cstdint>

namespace kavo::dsp::fast {

// log2(x) for a positive x; zero, negative and NaN x must be floored by the caller (atLeast).
// +inf gives 128, a finite answer, so a stray overflow cannot poison a follower.
inline float log2(float x)
{
    // Split x into 2^e * m with m in [sqrt(0.5), sqrt(2)), then log2(m) = p(m - 1).
    const int32_t bits = std::bit_cast<int32_t>(x);
    const int32_t e = (bits - 0x3f3504f3) >> 23;
    const float t = std::bit_cast<float>(bits - (e << 23)) - 1.0f;
    float p = 0.24327278f;
    p = p * t - 0.39368968f;
    p = p * t + 0.48822570f;
    p = p * t - 0.72021413f;
    p = p * t + 1.44251761f;
    p = p * t - 6.3080528e-6f;
    return static_cast<float>(e) + p;
}

// 2^x. Beyond +-126 gives 2^+-126 and a NaN gives 2^-126.
inline float exp2(float x)
{
    // The clamp works on the bits (magnitude, then NaN), so loops over arrays of these
    // calls vectorise: float compares would be kept as branches.
    constexpr int32_t kLimit = 0x42fc0000;  // 126.0f
    constexpr int32_t kNegativeLimit = static_cast<int32_t>(0xc2fc0000u);
    const int32_t bits = std::bit_cast<int32_t>(x);
    const int32_t magnitude = bits & 0x7fffffff;
    const int32_t over = -static_cast<int32_t>(magnitude > kLimit);          // all ones or zero
    const int32_t notNumber = -static_cast<int32_t>(magnitude > 0x7f800000);
    int32_t clamped = (bits & ~over) | (((bits & static_cast<int32_t>(0x80000000u)) | kLimit) & over);
    clamped = (clamped & ~notNumber) | (kNegativeLimit & notNumber);
    x = std::bit_cast<float>(clamped);
    // Round to the nearest integer k (the magic constant forces the rounding), f in [-0.5, 0.5].
    const float k = (x + 12582912.0f) - 12582912.0f;
    const float f = x - k;
    float p = 0.0096663685f;
    p = p * f + 0.055921976f;
    p = p * f + 0.24022349f;
    p = p * f + 0.69312105f;
    p = p * f + 1.0f;
    const int32_t scale = (static_cast<int32_t>(k) + 127) << 23;
    return p * std::bit_cast<float>(scale);
}

// max(x, floor) for a positive floor, compared on the bits (see exp2): a negative x gives the
// floor, a NaN with the sign bit clear counts as above every finite value.
inline float atLeast(float x, float floor)
{
    const int32_t bits = std::bit_cast<int32_t>(x);
    const int32_t floorBits = std::bit_cast<int32_t>(floor);
    return std::bit_cast<float>(bits > floorBits ? bits : floorBits);
}

// 20 * log10(max(x, floor)), finite for every x.
inline float linToDb(float x, float floor)
{
    return 6.0205999f * log2(atLeast(x, floor));
}

// 10 * log10(max(meanSquare, floor)), finite for every input.
inline float powerToDb(float meanSquare, float floor)
{
    return 3.0103f * log2(atLeast(meanSquare, floor));
}

// 10^(db / 20).
inline float dbToLin(float db)
{
    return exp2(db * 0.16609640f);
}

}  // namespace kavo::dsp::fast
