#pragma once
// Small signals whose levels are known by hand.

#include <cmath>
#include <cstdint>
#include <vector>

namespace kavo::dsp::test {

inline float dbToAmplitude(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

inline float ampToDb(float amplitude)
{
    return 20.0f * std::log10(amplitude);
}

// A sine of peak `amplitude` at `hz`, the same on every channel, starting at phase `startFrame`.
inline std::vector<float> sine(uint32_t frames, uint32_t channels, float amplitude, float hz, float fs,
                               uint64_t startFrame = 0)
{
    std::vector<float> out(static_cast<size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i) {
        const double phase = 2.0 * M_PI * hz * static_cast<double>(startFrame + i) / fs;
        const float v = amplitude * static_cast<float>(std::sin(phase));
        for (uint32_t c = 0; c < channels; ++c)
            out[static_cast<size_t>(i) * channels + c] = v;
    }
    return out;
}

}  // namespace kavo::dsp::test
