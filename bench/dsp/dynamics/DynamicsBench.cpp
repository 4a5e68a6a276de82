// Cost of the dynamics units on 10 ms blocks at 48 kHz, mono and stereo: ns per sample (per
// channel) and the worst block, on the thread's CPU clock. The input is voice-like: syllables
// of a modulated tone with noise, separated by quiet gaps, so the gate opens and closes, the
// automatic gain speaks and falls silent, and the compressor and limiter act on the loud parts.

#include "dsp/dynamics/AutoGain.h"
#include "dsp/dynamics/Compressor.h"
#include "dsp/core/DenormalGuard.h"
#include "dsp/dynamics/Limiter.h"
#include "dsp/dynamics/NoiseGate.h"

#include "bench/support/BlockTiming.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

using namespace kavo::dsp;

namespace {

constexpr int kRate = 48000;
constexpr uint32_t kBlock = 480;
constexpr uint32_t kSignalSeconds = 8;

std::vector<float> voiceLike(uint32_t channels)
{
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const uint32_t frames = kRate * kSignalSeconds;
    std::vector<float> out(static_cast<size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // 250 ms syllables, every fourth one a pause at -70 dB noise.
        const bool pause = static_cast<int>(t * 4.0) % 4 == 3;
        const double envelope = pause ? 0.0 : 0.5 * (1.0 - std::cos(2.0 * M_PI * t * 4.0));
        const double tone = std::sin(2.0 * M_PI * 180.0 * t) + 0.4 * std::sin(2.0 * M_PI * 2300.0 * t);
        for (uint32_t c = 0; c < channels; ++c) {
            const float voice = static_cast<float>(0.6 * envelope * tone);
            out[static_cast<size_t>(i) * channels + c] = voice + 3e-4f * noise(rng);
        }
    }
    return out;
}

// Runs `unit` over the signal block by block, timing each block; `beforeBlock` runs first.
void runBlocks(benchmark::State& state, InterleavedProcessor& unit, uint32_t channels,
               const std::function<void()>& beforeBlock = {})
{
    std::vector<float> signal = voiceLike(channels);
    DenormalGuard guard;
    kavo::bench::timeBlocks(state, signal, kBlock, channels, [&](float* block) {
        if (beforeBlock)
            beforeBlock();
        unit.process(block, kBlock, channels);
    });
}

void BM_NoiseGate(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    NoiseGate gate;
    gate.setParams(NoiseGateParams{});
    gate.configure(kRate, static_cast<int>(channels));
    float p = 0.0f;
    runBlocks(state, gate, channels, [&] {
        p = p > 0.9f ? 0.1f : p + 0.05f;  // a moving voice probability
        gate.setVadProbability(p);
    });
}

void BM_AutoGain(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    AutoGain unit;
    AutoGainParams p;
    p.enable = 1;
    unit.configure(kRate, static_cast<int>(channels), p);
    float vad = 0.0f;
    runBlocks(state, unit, channels, [&] {
        vad = vad > 0.9f ? 0.1f : vad + 0.05f;
        unit.setExternalVad(vad);
    });
}

void BM_Compressor(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    Compressor unit;
    CompressorParams p;
    p.enable = 1;
    unit.configure(kRate, static_cast<int>(channels), p);
    runBlocks(state, unit, channels);
}

void BM_Limiter(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    std::unique_ptr<Limiter> unit = makeLimiter();
    LimiterParams p;
    p.enable = 1;
    p.lookahead_ms = static_cast<float>(state.range(1));
    p.true_peak_enable = state.range(2) != 0 ? 1 : 0;
    p.threshold_db = -12.0f;  // limits the loud parts of the signal
    unit->configure(kRate, static_cast<int>(channels), p);
    runBlocks(state, *unit, channels);
}

}  // namespace

BENCHMARK(BM_NoiseGate)->ArgName("channels")->Arg(1)->Arg(2);
BENCHMARK(BM_AutoGain)->ArgName("channels")->Arg(1)->Arg(2);
BENCHMARK(BM_Compressor)->ArgName("channels")->Arg(1)->Arg(2);
// Look-ahead 0, 2, 5 and 10 ms: the cost stays flat (monotonic-queue window maximum).
BENCHMARK(BM_Limiter)
    ->ArgNames({"channels", "lookahead_ms", "true_peak"})
    ->ArgsProduct({{1, 2}, {0, 2, 5, 10}, {0}})
    ->Args({2, 2, 1});
