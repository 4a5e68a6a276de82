// The seven-band equaliser with every band on, 10 ms blocks at 48 kHz.
// Target: at most 60 ns per sample per channel on one thread.

#include "bench/support/BlockTiming.h"
#include "dsp/core/DenormalGuard.h"
#include "dsp/effects/EqChain.h"

#include <array>

using namespace kavo::dsp;

namespace {

void BM_EqChainAllBands(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    const auto order = static_cast<int32_t>(state.range(1));
    constexpr uint32_t kFrames = 480;
    std::array<EqBandParams, 7> bands{};
    const uint8_t types[7] = {kEqHighPass, kEqLowShelf, kEqPeaking, kEqPeaking, kEqPeaking, kEqHighShelf, kEqLowPass};
    const float freqs[7] = {80, 200, 500, 1500, 4000, 8000, 16000};
    for (int b = 0; b < 7; ++b) {
        bands[b].enable = 1;
        bands[b].type = types[b];
        bands[b].freq = freqs[b];
        bands[b].gainDb = 3.0f;
        bands[b].order = order;
    }
    EqChain eq;
    eq.configure(48000.0f, channels, bands.data());
    auto signal = kavo::bench::testSignal(kFrames * 100, channels, 48000.0f);
    DenormalGuard guard;
    kavo::bench::timeBlocks(state, signal, kFrames, channels,
                            [&](float* block) { eq.process(block, kFrames, channels); });
}

}  // namespace

// Arguments: channels, band order (4 = the heaviest design: two sections per band).
BENCHMARK(BM_EqChainAllBands)->Args({1, 2})->Args({2, 2})->Args({1, 4})->Args({2, 4});
