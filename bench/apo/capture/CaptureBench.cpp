// What the mic-test recorder costs the real-time thread: push of one 10 ms block that the
// ring accepts while a capture records, per block and per sample. A capture is restarted
// (untimed) before its one-second ring could fill, so every timed push copies its block.

#include "TempRoots.h"

#include "apo/capture/MicCaptureRecorder.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

void BM_RecorderPush(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    const uint32_t frames = rate / 100;
    kavo::test::TempRoots roots;
    std::vector<float> block(std::size_t(frames) * channels, 0.25f);
    kavo::apo::MicCaptureRecorder recorder;
    std::string error;
    int pushed = 0;
    recorder.start(rate, channels, 15000, "bench", error);
    for (auto _ : state) {
        recorder.push(block.data(), frames, channels);
        if (++pushed == 90) {
            state.PauseTiming();
            recorder.stopAndJoin();
            recorder.start(rate, channels, 15000, "bench", error);
            pushed = 0;
            state.ResumeTiming();
        }
    }
    recorder.stopAndJoin();
    if (recorder.statusJson()["dropped"] != 0) state.SkipWithError("a timed block was dropped");
    state.counters["ns_per_sample"] = benchmark::Counter(double(state.iterations()) * frames * channels,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecorderPush)->Args({48000, 2})->Args({48000, 1})->Args({192000, 8})->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
