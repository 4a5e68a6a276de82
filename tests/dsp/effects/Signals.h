#pragma once
// Small signal helpers for the effect tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kavo::dsp::test {

inline constexpr double kPi = 3.14159265358979323846;

// A unit's parameter record with its defaults and the unit switched on.
template <typename Params>
Params enabledParams()
{
    Params p;
    p.enable = 1;
    return p;
}

inline std::vector<float> sine(double hz, double fs, size_t frames, double amplitude, double phase = 0.0)
{
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / fs + phase));
    return out;
}

// A steady tone with a burst of a second tone over [begin, end).
struct ToneWithBurst {
    double toneHz, toneAmplitude, burstHz;
};
inline std::vector<float> toneWithBurst(const ToneWithBurst& shape, double fs, size_t frames, size_t begin, size_t end,
                                        double burstAmplitude)
{
    auto x = sine(shape.toneHz, fs, frames, shape.toneAmplitude);
    const auto burst = sine(shape.burstHz, fs, frames, burstAmplitude);
    for (size_t i = begin; i < end && i < frames; ++i)
        x[i] += burst[i];
    return x;
}

inline std::vector<float> noise(size_t n, double amplitude, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<float> out(n);
    for (auto& v : out)
        v = static_cast<float>(dist(rng));
    return out;
}

// Amplitude of the hz component of x[begin, end) (Goertzel, normalised so a sine of
// amplitude A reads A).
inline double toneAmplitude(const std::vector<float>& x, size_t begin, size_t end, double hz, double fs,
                            size_t stride = 1, size_t channel = 0)
{
    const double w = 2.0 * kPi * hz / fs;
    double re = 0.0, im = 0.0;
    size_t n = 0;
    for (size_t i = begin; i < end; ++i, ++n) {
        const double v = x[i * stride + channel];
        re += v * std::cos(w * static_cast<double>(i));
        im -= v * std::sin(w * static_cast<double>(i));
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

inline double rms(const std::vector<float>& x, size_t begin, size_t end, size_t stride = 1, size_t channel = 0)
{
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += static_cast<double>(x[i * stride + channel]) * x[i * stride + channel];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

inline double toDb(double x) { return 20.0 * std::log10(std::max(x, 1e-30)); }

// Interleaves per-channel signals of equal length.
inline std::vector<float> interleave(const std::vector<std::vector<float>>& chans)
{
    const size_t frames = chans.front().size();
    std::vector<float> out(frames * chans.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < chans.size(); ++c)
            out[i * chans.size() + c] = chans[c][i];
    return out;
}

// Runs a unit over a whole signal in blocks of `block` frames.
template <typename Unit>
void runBlocks(Unit& unit, std::vector<float>& x, uint32_t channels, uint32_t block = 480)
{
    const size_t frames = x.size() / channels;
    for (size_t at = 0; at < frames; at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, frames - at));
        unit.process(x.data() + at * channels, n, channels);
    }
}

} // namespace kavo::dsp::test
