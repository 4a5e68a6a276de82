#pragma once
// Formulas every unit uses in the same form, so a time constant or a level means the
// same thing in every processor. Each unit passes its own floors and minimums.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kavo::dsp {

inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kDefaultDbFloor = 1e-12f;

// Per-sample coefficient of a one-pole follower with time constant ms at rate fs.
inline float timeConstantCoef(float ms, float fs, float minMs)
{
    return std::exp(-1.0f / (std::max(ms, minMs) * 0.001f * fs));
}

// The same follower updated once per block of `frames` frames (a block of 0 counts as 1).
inline float blockRateCoef(uint32_t frames, float ms, float fs, float minMs)
{
    const float n = frames == 0 ? 1.0f : static_cast<float>(frames);
    return std::exp(-n / (std::max(ms, minMs) * 0.001f * fs));
}

// y <- a * y + (1 - a) * x
inline float onePoleStep(float y, float x, float a)
{
    return a * y + (1.0f - a) * x;
}

// Attack coefficient while the input is above the follower, release otherwise.
inline float attackReleaseStep(float y, float x, float attackCoef, float releaseCoef)
{
    return onePoleStep(y, x, x > y ? attackCoef : releaseCoef);
}

// Per-sample step of the 10 ms glide that values which must not jump (mix, makeup, wet
// level) use: value += step * (target - value).
inline float glideStep(float fs)
{
    return 1.0f - std::exp(-1.0f / (0.01f * fs));
}

// Two channels' levels as one: the louder when linked, else their mean.
inline float linkLevels(float a, float b, bool linked)
{
    return linked ? std::max(a, b) : 0.5f * (a + b);
}

inline float clamp01(float x)
{
    return std::clamp(x, 0.0f, 1.0f);
}

// Pole of a one-pole low-pass or high-pass with corner fc.
inline float onePolePole(float fc, float fs)
{
    return std::exp(-kTwoPi * fc / fs);
}

inline float linToDb(float x, float floor = kDefaultDbFloor)
{
    return 20.0f * std::log10(std::max(x, floor));
}

inline float dbToLin(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// A mean-square (power) value in dB.
inline float powerToDb(float meanSquare, float floor = kDefaultDbFloor)
{
    return 10.0f * std::log10(std::max(meanSquare, floor));
}

// A duration of ms milliseconds in whole samples (rounded to nearest), at least minSamples.
inline uint32_t msToSamples(float ms, float fs, uint32_t minSamples = 0)
{
    const float samples = ms * 0.001f * fs + 0.5f;
    const uint32_t whole = samples > 0.0f ? static_cast<uint32_t>(samples) : 0u;
    return std::max(whole, minSamples);
}

}  // namespace kavo::dsp
