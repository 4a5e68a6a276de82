#pragma once
// The workload of the chain benchmark and the allocation test: the stream effect's default
// records with every stage switched on, a voice preset with every EQ band on (the heaviest
// the equaliser gets), and a speech-like test signal.

#include "apo/contract/EffectParams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kavo::bench {

inline apo::EffectParams everyStageOn(int sampleRate)
{
    using namespace kavo::dsp;
    apo::EffectParams p;
    p.apoEnable = p.eqEnable = p.gateEnable = p.compressorEnable = p.dePopperEnable = p.deEsserEnable = 1;
    p.autoGainEnable = p.irReverbEnable = p.reverbCompressorEnable = p.limiterEnable = p.rnnoiseEnable = 1;
    p.compressor.enable = p.dePopper.enable = p.deEsser.enable = p.autoGain.enable = 1;
    p.irReverb.enable = p.reverbCompressor.enable = p.limiter.enable = 1;
    const uint8_t types[EqChain::kBands] = {kEqHighPass, kEqLowShelf, kEqPeaking, kEqPeaking, kEqPeaking, kEqHighShelf, kEqLowPass};
    const float freqs[EqChain::kBands] = {80, 200, 500, 1500, 4000, 8000, 16000};
    for (int b = 0; b < EqChain::kBands; ++b) {
        p.eqBands[b].enable = 1;
        p.eqBands[b].type = types[b];
        p.eqBands[b].freq = std::min(freqs[b], 0.4f * static_cast<float>(sampleRate));
        p.eqBands[b].gainDb = 3.0f;
    }
    return p;
}

// Speech-like audio: voiced syllables (a gliding pitch with falling harmonics) about four
// times a second with pauses, a sibilant noise burst now and then, a low-frequency pop, and
// a little room noise throughout; the same in every channel but for the noise.
inline std::vector<float> speechLike(double rate, uint32_t frames, uint32_t channels)
{
    std::vector<float> out(static_cast<size_t>(frames) * channels);
    uint32_t seed = 2024;
    const auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    };
    double phase = 0.0, hiss = 0.0;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = i / rate;
        const double syllable = std::fmod(t, 0.25);
        const bool voiced = syllable < 0.17 && std::fmod(t, 2.0) < 1.6;
        const double envelope = voiced ? std::sin(3.14159265 * syllable / 0.17) : 0.0;
        const double pitch = 130.0 + 40.0 * std::sin(2.0 * 3.14159265 * 0.7 * t);
        phase += 2.0 * 3.14159265 * pitch / rate;
        double voice = 0.0;
        for (int h = 1; h <= 12; ++h)
            voice += std::sin(h * phase) / h;
        hiss = 0.2 * hiss + noise(); // crude high-frequency tilt
        const bool sibilant = std::fmod(t, 1.0) > 0.9;
        const bool pop = std::fmod(t, 3.0) < 0.03;
        const double dry = 0.12 * envelope * voice + (sibilant ? 0.08 * hiss : 0.0)
                           + (pop ? 0.4 * std::sin(2.0 * 3.14159265 * 70.0 * t) : 0.0);
        for (uint32_t c = 0; c < channels; ++c)
            out[static_cast<size_t>(i) * channels + c] = static_cast<float>(dry + 0.002 * noise());
    }
    return out;
}

} // namespace kavo::bench
