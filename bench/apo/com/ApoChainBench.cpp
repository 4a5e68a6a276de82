// APOProcess with the full chain (every unit on, the loader's defaults) beside RNNoise alone
// (rnnoise_process_frame on one channel, one 480-sample frame per 10 ms), timed block by
// block in the same run on the thread's CPU clock, so both see the same machine.
//
// Counters: ns per sample of APOProcess (per channel sample) and of RNNoise alone, the chain's
// mean over RNNoise's per 10 ms (`ratio`), the worst period in µs and as a share of 10 ms.
// Targets at 48 kHz stereo: ratio at most 3.2, worst period at most 5 %.

#include "ChainHarness.h"

#include <benchmark/benchmark.h>
#include <rnnoise.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace {

double cpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

void BM_ApoProcessFullChain(benchmark::State& state) {
    const auto rate = static_cast<UINT32>(state.range(0));
    const auto channels = static_cast<UINT32>(state.range(1));
    kavo::test::ChainHarness h;
    h.writeParams(kavo::test::chainParams(true, true));
    if (!h.start(rate, channels)) {
        state.SkipWithError("the effect did not start");
        return;
    }
    const auto signal = kavo::test::voiceLike(rate, rate * 8, channels);
    const std::size_t block = std::size_t(h.frames) * channels;
    std::vector<float> output(block);

    std::unique_ptr<DenoiseState, void (*)(DenoiseState*)> rn(rnnoise_create(nullptr), &rnnoise_destroy);
    const auto voice48 = kavo::test::voiceLike(48000, 48000 * 8, 1);
    std::vector<float> rnIn(voice48.size()), rnOut(480);
    std::transform(voice48.begin(), voice48.end(), rnIn.begin(), [](float v) { return v * 32768.0f; });

    double chainNs = 0.0, rnNs = 0.0, worstNs = 0.0;
    std::size_t at = 0, rnAt = 0;
    int64_t blocks = 0;
    for (auto _ : state) {
        if (at + block > signal.size()) at = 0;
        if (rnAt + 480 > rnIn.size()) rnAt = 0;
        double t0 = cpuNs();
        h.process(&signal[at], output.data());
        const double chain = cpuNs() - t0;
        t0 = cpuNs();
        rnnoise_process_frame(rn.get(), rnOut.data(), &rnIn[rnAt]);
        rnNs += cpuNs() - t0;
        chainNs += chain;
        worstNs = std::max(worstNs, chain);
        benchmark::DoNotOptimize(output.data());
        at += block;
        rnAt += 480;
        ++blocks;
    }
    if (blocks == 0) return;
    state.counters["ns_per_sample"] = chainNs / double(blocks * int64_t(block));
    state.counters["rnnoise_ns_per_sample"] = rnNs / double(blocks * 480);
    state.counters["ratio"] = chainNs / rnNs * (480.0 / (double(rate) / 100.0));
    state.counters["worst_us"] = worstNs / 1000.0;
    state.counters["worst_pct_of_10ms"] = worstNs / 1e7 * 100.0;
    state.SetLabel(std::to_string(h.frames) + " frames x " + std::to_string(channels) + " ch");
}

}  // namespace

BENCHMARK(BM_ApoProcessFullChain)
    ->Args({48000, 2})
    ->Args({48000, 1})
    ->Args({44100, 2})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
