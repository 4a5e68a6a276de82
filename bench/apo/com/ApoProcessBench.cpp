// The stream effect's cost per 10 ms block as the engine calls it (APOProcess on a locked
// effect), reported per block and per sample. No parameter file is written, so the effect
// runs its bypass path: the copy, the channel probes and the mic-test and dump hooks; the
// full chain is apo_chain_bench's.

#include "ChainHarness.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

void BM_ApoProcess(benchmark::State& state) {
    const auto rate = static_cast<UINT32>(state.range(0));
    const auto channels = static_cast<UINT32>(state.range(1));
    kavo::test::ChainHarness h;
    if (!h.start(rate, channels)) {
        state.SkipWithError("the effect could not be locked");
        return;
    }
    auto& in = h.connections->inBuffer;
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01f * float(i));
    APO_CONNECTION_PROPERTY* ins[1] = {&h.in};
    APO_CONNECTION_PROPERTY* outs[1] = {&h.out};

    for (auto _ : state) {
        h.rt->APOProcess(1, ins, 1, outs);
        benchmark::DoNotOptimize(h.connections->outBuffer.data());
    }
    state.counters["per_sample"] = benchmark::Counter(double(h.frames) * channels * double(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::to_string(h.frames) + " frames x " + std::to_string(channels) + " ch per block");
}

}  // namespace

BENCHMARK(BM_ApoProcess)->Args({48000, 1})->Args({48000, 2})->Args({44100, 2})->Unit(benchmark::kMicrosecond);
