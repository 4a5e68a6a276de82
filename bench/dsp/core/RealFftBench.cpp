// One forward and one inverse 1024-point real transform (dsp/core/RealFft), what the reverb
// compressor runs per channel and hop; ns per pair.

#include "dsp/core/RealFft.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

namespace {

void BM_RealFftPair(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    kavo::dsp::RealFft fft(n);
    std::vector<float> time(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        time[k] = static_cast<float>((k * 7919) % 1000) / 1000.0f - 0.5f;
    std::vector<std::complex<float>> bins(static_cast<size_t>(n / 2 + 1));
    for (auto _ : state) {
        fft.forward(time.data(), bins.data());
        benchmark::DoNotOptimize(bins.data());
        fft.inverse(bins.data(), time.data());
        benchmark::DoNotOptimize(time.data());
    }
}

} // namespace

BENCHMARK(BM_RealFftPair)->Arg(1024);
