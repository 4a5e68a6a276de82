// The stream effect's voice chain (apo/chain/VoiceChain: all ten stages on, the effect's
// default records, speech-like audio, 10 ms blocks) beside RNNoise alone (rnnoise_process_frame on the same audio at 48 kHz, one
// state per channel), timed block by block in the same run so that both see the same machine.
//
// Counters: ns per sample (per channel), the median and worst block in µs, the worst block
// as a share of the 10 ms period, RNNoise alone per 10 ms, the ratio of the chain's time to
// RNNoise's (means; the median ratio beside it), the worst block over the median for both,
// and each unit's share of the chain. Times are the thread's CPU time, so a busy machine
// preempting the run does not count as work; the worst wall-clock block is given beside them.
// Targets: 48 kHz mono at most 1.5 (aim 1.3), stereo at most 3; worst block at most 5 %.

#include "bench/apo/chain/ChainWorkload.h"

#include "apo/chain/VoiceChain.h"
#include "bench/support/BlockTiming.h"

#include "dsp/core/DenormalGuard.h"

#include <benchmark/benchmark.h>
#include <rnnoise.h>

#include <algorithm>
#include <array>
#include <string>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double elapsedNs(Clock::time_point since) { return std::chrono::duration<double, std::nano>(Clock::now() - since).count(); }

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

struct RnNoiseAlone {
    explicit RnNoiseAlone(uint32_t channels)
    {
        for (uint32_t c = 0; c < channels; ++c)
            states.emplace_back(rnnoise_create(nullptr), &rnnoise_destroy);
    }
    std::vector<std::unique_ptr<DenoiseState, void (*)(DenoiseState*)>> states;
};

void BM_VoiceChain(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    const auto frames = static_cast<uint32_t>(rate / 100);
    constexpr uint32_t kRnFrame = 480;
    constexpr uint32_t kSeconds = 8;

    const kavo::apo::EffectParams params = kavo::bench::everyStageOn(rate);
    kavo::apo::VoiceChain chain;
    chain.configure({rate, static_cast<int>(channels)}, params);
    const auto signal = kavo::bench::speechLike(rate, rate * kSeconds, channels);
    // RNNoise's own scale is 16-bit sample values, one channel per state.
    const auto speech48 = kavo::bench::speechLike(48000, 48000 * kSeconds, 1);
    std::vector<float> rnIn(speech48.size());
    std::transform(speech48.begin(), speech48.end(), rnIn.begin(), [](float v) { return v * 32768.0f; });
    RnNoiseAlone rnnoise(channels);

    const size_t blockFloats = static_cast<size_t>(frames) * channels;
    const size_t blocks = signal.size() / blockFloats;
    std::vector<float> work(blockFloats);
    std::vector<float> rnOut(kRnFrame);
    std::vector<double> chainNs, rnNs;
    double worstWallNs = 0.0;
    std::array<double, kavo::dsp::kChainStageCount> unitNs{};
    chainNs.reserve(state.max_iterations);
    rnNs.reserve(state.max_iterations);

    kavo::dsp::DenormalGuard guard;
    size_t next = 0;
    // The first second runs untimed: a stream runs warm, and the first blocks' page faults
    // and cold caches belong to set-up, not to the steady cost the figures describe.
    constexpr size_t kWarmUpBlocks = 100;
    for (; next < kWarmUpBlocks; ++next) {
        std::copy_n(signal.data() + next * blockFloats, blockFloats, work.data());
        chain.process(work.data(), frames, channels, static_cast<uint32_t>(rate));
        for (auto& st : rnnoise.states)
            rnnoise_process_frame(st.get(), rnOut.data(), rnIn.data() + next * kRnFrame);
    }
    for (auto _ : state) {
        std::copy_n(signal.data() + next * blockFloats, blockFloats, work.data());
        const float* rnFrame = rnIn.data() + (next * kRnFrame) % (rnIn.size() - kRnFrame);
        next = (next + 1) % blocks;

        const auto wallStart = Clock::now();
        double cpuStart = kavo::bench::threadCpuNs();
        chain.process(work.data(), frames, channels, static_cast<uint32_t>(rate), [&](kavo::dsp::ChainStage stage, auto&& call) {
            const auto unitStart = Clock::now();
            call();
            unitNs[kavo::dsp::chainPosition(stage)] += elapsedNs(unitStart);
        });
        benchmark::DoNotOptimize(work.data());
        const double chainBlock = kavo::bench::threadCpuNs() - cpuStart;
        worstWallNs = std::max(worstWallNs, elapsedNs(wallStart));

        cpuStart = kavo::bench::threadCpuNs();
        for (auto& st : rnnoise.states)
            rnnoise_process_frame(st.get(), rnOut.data(), rnFrame);
        benchmark::DoNotOptimize(rnOut.data());
        const double rnBlock = kavo::bench::threadCpuNs() - cpuStart;

        chainNs.push_back(chainBlock);
        rnNs.push_back(rnBlock);
        state.SetIterationTime(chainBlock * 1e-9);
    }

    double chainTotal = 0.0, rnTotal = 0.0;
    for (size_t i = 0; i < chainNs.size(); ++i) {
        chainTotal += chainNs[i];
        rnTotal += rnNs[i];
    }
    std::vector<double> ratios(chainNs.size());
    for (size_t i = 0; i < chainNs.size(); ++i)
        ratios[i] = chainNs[i] / rnNs[i];
    const double worst = *std::max_element(chainNs.begin(), chainNs.end());
    const double samples = static_cast<double>(chainNs.size()) * frames * channels;
    state.counters["ns_per_sample"] = chainTotal / samples;
    state.counters["median_block_us"] = median(chainNs) / 1000.0;
    state.counters["worst_block_us"] = worst / 1000.0;
    state.counters["worst_pct_of_period"] = worst / 1e7 * 100.0;
    state.counters["worst_wall_block_us"] = worstWallNs / 1000.0;
    state.counters["rnnoise_median_us"] = median(rnNs) / 1000.0;
    // How far the worst block strays from the median, for the chain and for RNNoise alone:
    // RNNoise does the same work every frame, so its spread is the machine's own jitter.
    state.counters["worst_over_median"] = worst / median(chainNs);
    state.counters["rnnoise_worst_over_median"] = *std::max_element(rnNs.begin(), rnNs.end()) / median(rnNs);
    state.counters["ratio_to_rnnoise"] = chainTotal / rnTotal;
    state.counters["median_ratio"] = median(ratios);
    // Each unit's share of the chain's time, in percent (wall clock per unit).
    double unitTotal = 0.0;
    for (double ns : unitNs)
        unitTotal += ns;
    for (const auto& info : kavo::dsp::kChainOrder)
        state.counters["pct_" + std::string(info.unitName)] = 100.0 * unitNs[kavo::dsp::chainPosition(info.stage)] / unitTotal;
}

} // namespace

// Arguments: rate, channels. 1000 blocks = 10 s of audio.
BENCHMARK(BM_VoiceChain)
    ->Args({48000, 1})
    ->Args({48000, 2})
    ->Args({44100, 1})
    ->Args({44100, 2})
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
