#pragma once
// Times every block that a benchmark processes and reports, besides Google Benchmark's own
// figures, ns per sample per channel and the worst block in microseconds. Both are taken
// from the thread's CPU clock, so that a busy machine preempting the benchmark does not show
// up as processing time; the worst wall-clock block is reported beside them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kavo::bench {

// A steady test signal: a voice-band tone mixed with a little noise, in every channel.
inline std::vector<float> testSignal(uint32_t frames, uint32_t channels, float rate)
{
    std::vector<float> x(static_cast<std::size_t>(frames) * channels);
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
        const float voice = 0.3f * std::sin(6.2831855f * 220.0f * static_cast<float>(i) / rate);
        for (uint32_t c = 0; c < channels; ++c)
            x[static_cast<std::size_t>(i) * channels + c] = voice + noise;
    }
    return x;
}

inline double threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `processBlock(float* block)` on consecutive blocks of `signal` (frames × channels
// each, wrapping around) and publishes the counters.
template <typename ProcessBlock>
void timeBlocks(benchmark::State& state, std::vector<float>& signal, uint32_t frames, uint32_t channels,
                ProcessBlock&& processBlock)
{
    using Clock = std::chrono::steady_clock;
    const std::size_t blockFloats = static_cast<std::size_t>(frames) * channels;
    const std::size_t blocks = signal.size() / blockFloats;
    std::vector<float> work(blockFloats);
    std::size_t next = 0;
    double worstNs = 0.0;
    double worstWallNs = 0.0;
    double totalNs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy_n(signal.data() + next * blockFloats, blockFloats, work.data());
        next = (next + 1) % blocks;
        state.ResumeTiming();
        const auto wallStart = Clock::now();
        const double cpuStart = threadCpuNs();
        processBlock(work.data());
        const double ns = threadCpuNs() - cpuStart;
        const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - wallStart).count();
        benchmark::DoNotOptimize(work.data());
        worstNs = std::max(worstNs, ns);
        worstWallNs = std::max(worstWallNs, wallNs);
        totalNs += ns;
    }
    const double samples = static_cast<double>(state.iterations()) * frames * channels;
    state.counters["ns_per_sample_ch"] = totalNs / samples;
    state.counters["worst_block_us"] = worstNs / 1000.0;
    state.counters["worst_wall_us"] = worstWallNs / 1000.0;
    state.counters["mean_block_us"] = totalNs / 1000.0 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(samples));
}

}  // namespace kavo::bench
