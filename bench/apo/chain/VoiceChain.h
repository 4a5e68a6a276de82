#pragma once
// The ten voice units in the stream effect's default order, every one switched on with the
// effect's default records, and a speech-like test signal. The chain benchmark times it; the
// allocation test runs it under an allocation counter.

#include "dsp/dynamics/AutoGain.h"
#include "dsp/dynamics/Compressor.h"
#include "dsp/effects/DeEsser.h"
#include "dsp/effects/DePopper.h"
#include "dsp/effects/EqChain.h"
#include "dsp/effects/IrReverb.h"
#include "dsp/dynamics/Limiter.h"
#include "dsp/dynamics/NoiseGate.h"
#include "dsp/effects/ReverbCompressor.h"
#include "dsp/rnnoise/RnNoiseUnit.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kavo::bench {

class VoiceChain {
public:
    static constexpr int kUnits = 10;

    VoiceChain(int sampleRate, int channels, uint32_t maxFrames)
    {
        using namespace kavo::dsp;
        dePopper_.configure(sampleRate, channels, on<DePopperParams>());
        rnnoise_.reset(makeRnNoiseUnit());
        if (!rnnoise_ || !rnnoise_->bridge.Init(sampleRate, channels, maxFrames, &rnnoise_->engine))
            throw std::runtime_error("RNNoise set-up failed");
        // A voice preset with every band on: the heaviest the equaliser gets.
        std::array<EqBandParams, EqChain::kBands> bands{};
        const uint8_t types[EqChain::kBands] = {kEqHighPass, kEqLowShelf, kEqPeaking, kEqPeaking, kEqPeaking, kEqHighShelf, kEqLowPass};
        const float freqs[EqChain::kBands] = {80, 200, 500, 1500, 4000, 8000, 16000};
        for (int b = 0; b < EqChain::kBands; ++b) {
            bands[b].enable = 1;
            bands[b].type = types[b];
            bands[b].freq = std::min(freqs[b], 0.4f * static_cast<float>(sampleRate));
            bands[b].gainDb = 3.0f;
        }
        eq_.configure(static_cast<float>(sampleRate), static_cast<uint32_t>(channels), bands.data());
        deEsser_.configure(sampleRate, channels, on<DeEsserParams>());
        gate_.setParams(NoiseGateParams{});
        gate_.configure(sampleRate, channels);
        autoGain_.configure(sampleRate, channels, on<AutoGainParams>());
        compressor_.configure(sampleRate, channels, on<CompressorParams>());
        reverbCompressor_.configure(sampleRate, channels, on<ReverbCompressorParams>());
        irReverb_.configure(sampleRate, channels, on<IrReverbParams>());
        if (!limiter_.configure(sampleRate, channels, on<LimiterParams>()))
            throw std::runtime_error("limiter set-up failed");
    }

    // Runs every unit on the block in order. `each(unit, call)` is called for every unit with
    // the call that processes it, so a caller can time or watch each unit alone.
    template <typename Each>
    void process(float* block, uint32_t frames, uint32_t channels, Each&& each)
    {
        const float vad = rnnoise_->engine.vadSmooth();
        each(0, [&] { dePopper_.process(block, frames, channels); });
        each(1, [&] { rnnoise_->bridge.process(block, frames, channels); });
        each(2, [&] { eq_.process(block, frames, channels); });
        each(3, [&] { deEsser_.process(block, frames, channels); });
        gate_.setVadProbability(vad);
        each(4, [&] { gate_.processBlock(block, frames); });
        autoGain_.setExternalVad(vad);
        each(5, [&] { autoGain_.process(block, frames, channels); });
        each(6, [&] { compressor_.process(block, frames, channels); });
        each(7, [&] { reverbCompressor_.process(block, frames, channels); });
        each(8, [&] { irReverb_.process(block, frames, channels); });
        each(9, [&] { limiter_.process(block, frames, channels); });
    }

    void process(float* block, uint32_t frames, uint32_t channels)
    {
        process(block, frames, channels, [](int, auto&& call) { call(); });
    }

private:
    template <typename Params>
    static Params on()
    {
        Params p;
        p.enable = 1;
        return p;
    }

    dsp::DePopper dePopper_;
    dsp::RnNoiseUnitPtr rnnoise_;
    dsp::EqChain eq_;
    dsp::DeEsser deEsser_;
    dsp::NoiseGate gate_;
    dsp::AutoGain autoGain_;
    dsp::Compressor compressor_;
    dsp::ReverbCompressor reverbCompressor_;
    dsp::IrReverb irReverb_;
    dsp::Limiter limiter_;
};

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
