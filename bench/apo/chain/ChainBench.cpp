// The stream effect's voice chain (apo/chain/VoiceChain: all ten stages on, the effect's
// default records, speech-like audio, 10 ms blocks) beside RNNoise alone (rnnoise_process_frame on the same audio at 48 kHz, one
// state per channel), timed block by block in the same run so that both see the same machine.
// Beside them, the noise-suppression bridge's converters alone (the bridge with a copying
// stand-in for RNNoise) and libsamplerate's medium converters, which the bridge used at every
// rate before, each over RNNoise alone. After the run a summary line gives the three figures
// that have targets: the chain over RNNoise at 48 kHz mono (aim 1.3) and at 44.1 kHz mono (aim
// 1.6), and the bridge's converters over RNNoise at 44.1 kHz mono (aim 0.5).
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
#include "dsp/rnnoise/RnNoiseUnit.h"

#include <benchmark/benchmark.h>
#include <rnnoise.h>
#include <samplerate.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double elapsedNs(Clock::time_point since) { return std::chrono::duration<double, std::nano>(Clock::now() - since).count(); }

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The ratios each run ends with, by benchmark and arguments, for the summary line.
std::map<std::string, double>& summaryFigures()
{
    static std::map<std::string, double> figures;
    return figures;
}

std::string key(const char* what, int rate, uint32_t channels)
{
    return std::string(what) + "/" + std::to_string(rate) + "/" + std::to_string(channels);
}

// 10 ms blocks of speech-like audio at the stream's rate, each beside a 480-sample frame of
// the same audio at 48 kHz in RNNoise's 16-bit scale, and one RNNoise state per channel to
// time alone on it.
struct Workload {
    Workload(int rate, uint32_t channels, uint32_t seconds)
        : frames(static_cast<uint32_t>(rate / 100)), blockFloats(static_cast<size_t>(frames) * channels),
          signal(kavo::bench::speechLike(rate, static_cast<uint32_t>(rate) * seconds, channels)),
          rnIn(kavo::bench::speechLike(48000, 48000 * seconds, 1)), work(blockFloats), rnOut(kRnFrame)
    {
        std::transform(rnIn.begin(), rnIn.end(), rnIn.begin(), [](float v) { return v * 32768.0f; });
        for (uint32_t c = 0; c < channels; ++c)
            states.emplace_back(rnnoise_create(nullptr), &rnnoise_destroy);
    }

    // Copies the next block into `work` and picks the RNNoise frame that goes with it.
    void next()
    {
        std::copy_n(signal.data() + index * blockFloats, blockFloats, work.data());
        rnFrame = rnIn.data() + (index * kRnFrame) % (rnIn.size() - kRnFrame);
        index = (index + 1) % (signal.size() / blockFloats);
    }

    // RNNoise alone on the current frame, once per channel, in thread CPU ns.
    double timeRnNoise()
    {
        const double start = kavo::bench::threadCpuNs();
        for (auto& st : states)
            rnnoise_process_frame(st.get(), rnOut.data(), rnFrame);
        benchmark::DoNotOptimize(rnOut.data());
        return kavo::bench::threadCpuNs() - start;
    }

    static constexpr uint32_t kRnFrame = 480;
    const uint32_t frames;
    const size_t blockFloats;
    const std::vector<float> signal;
    std::vector<float> rnIn;
    std::vector<float> work, rnOut;
    std::vector<std::unique_ptr<DenoiseState, void (*)(DenoiseState*)>> states;
    const float* rnFrame = nullptr;
    size_t index = 0;
};

void BM_VoiceChain(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    constexpr uint32_t kSeconds = 8;

    const kavo::apo::EffectParams params = kavo::bench::everyStageOn(rate);
    kavo::apo::VoiceChain chain;
    chain.configure({rate, static_cast<int>(channels)}, params);
    Workload load(rate, channels, kSeconds);
    const uint32_t frames = load.frames;
    std::vector<double> chainNs, rnNs;
    double worstWallNs = 0.0;
    std::array<double, kavo::dsp::kChainStageCount> unitNs{};
    chainNs.reserve(state.max_iterations);
    rnNs.reserve(state.max_iterations);

    kavo::dsp::DenormalGuard guard;
    // The first second runs untimed: a stream runs warm, and the first blocks' page faults
    // and cold caches belong to set-up, not to the steady cost the figures describe.
    constexpr size_t kWarmUpBlocks = 100;
    for (size_t k = 0; k < kWarmUpBlocks; ++k) {
        load.next();
        chain.process(load.work.data(), frames, channels, static_cast<uint32_t>(rate));
        load.timeRnNoise();
    }
    for (auto _ : state) {
        load.next();

        const auto wallStart = Clock::now();
        double cpuStart = kavo::bench::threadCpuNs();
        chain.process(load.work.data(), frames, channels, static_cast<uint32_t>(rate), [&](kavo::dsp::ChainStage stage, auto&& call) {
            const auto unitStart = Clock::now();
            call();
            unitNs[kavo::dsp::chainPosition(stage)] += elapsedNs(unitStart);
        });
        benchmark::DoNotOptimize(load.work.data());
        const double chainBlock = kavo::bench::threadCpuNs() - cpuStart;
        worstWallNs = std::max(worstWallNs, elapsedNs(wallStart));

        const double rnBlock = load.timeRnNoise();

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
    summaryFigures()[key("chain", rate, channels)] = chainTotal / rnTotal;
    state.counters["median_ratio"] = median(ratios);
    // Each unit's share of the chain's time, in percent (wall clock per unit).
    double unitTotal = 0.0;
    for (double ns : unitNs)
        unitTotal += ns;
    for (const auto& info : kavo::dsp::kChainOrder)
        state.counters["pct_" + std::string(info.unitName)] = 100.0 * unitNs[kavo::dsp::chainPosition(info.stage)] / unitTotal;
}

// Runs `convert(float* block)` on 10 ms blocks of speech-like audio at `rate` beside RNNoise
// alone, both timed block by block, and publishes the ratio of their CPU times.
template <typename Convert>
void timeAgainstRnNoise(benchmark::State& state, const char* what, int rate, uint32_t channels, Convert&& convert)
{
    Workload load(rate, channels, 4);
    double convertTotal = 0.0, rnTotal = 0.0;
    kavo::dsp::DenormalGuard guard;
    for (auto _ : state) {
        load.next();
        const double start = kavo::bench::threadCpuNs();
        convert(load.work.data(), load.frames);
        benchmark::DoNotOptimize(load.work.data());
        const double block = kavo::bench::threadCpuNs() - start;
        convertTotal += block;
        rnTotal += load.timeRnNoise();
        state.SetIterationTime(block * 1e-9);
    }
    state.counters["ratio_to_rnnoise"] = convertTotal / rnTotal;
    state.counters["us_per_block"] = convertTotal / 1000.0 / static_cast<double>(state.iterations());
    summaryFigures()[key(what, rate, channels)] = convertTotal / rnTotal;
}

// A stand-in for RNNoise that copies each frame, so that the bridge costs only its own work:
// the two conversions, the engine's re-blocking and the device-rate queue.
namespace copying {
int state = 0;
DenoiseState* create(RNNModel*) { return reinterpret_cast<DenoiseState*>(&state); }
void destroy(DenoiseState*) {}
float processFrame(DenoiseState*, float* out, const float* in)
{
    std::memcpy(out, in, sizeof(float) * 480);
    return 0.5f;
}
const kavo::dsp::RnNoiseApi api{&create, &destroy, &processFrame};
} // namespace copying

void BM_BridgeConverters(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    kavo::dsp::RnNoiseUnitPtr unit(kavo::dsp::makeRnNoiseUnit(copying::api));
    if (!unit || !unit->bridge.Init(rate, static_cast<int>(channels), static_cast<uint32_t>(rate / 100), &unit->engine)) {
        state.SkipWithError("set-up failed");
        return;
    }
    state.counters["latency_ms"] = unit->bridge.latencyMs();
    timeAgainstRnNoise(state, "bridge", rate, channels,
                       [&](float* block, uint32_t frames) { unit->bridge.process(block, frames, channels); });
}

// libsamplerate's medium converters there and back, as the bridge ran them before.
void BM_LibsamplerateConverters(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    int error = 0;
    std::unique_ptr<SRC_STATE, SRC_STATE* (*)(SRC_STATE*)> down(src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error), &src_delete);
    std::unique_ptr<SRC_STATE, SRC_STATE* (*)(SRC_STATE*)> up(src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error), &src_delete);
    const double ratio = 48000.0 / rate;
    std::vector<float> at48(static_cast<size_t>(rate / 100 * ratio + 256) * channels);
    timeAgainstRnNoise(state, "libsamplerate", rate, channels, [&](float* block, uint32_t frames) {
        SRC_DATA d{};
        d.data_in = block;
        d.input_frames = frames;
        d.data_out = at48.data();
        d.output_frames = static_cast<long>(at48.size() / channels);
        d.src_ratio = ratio;
        src_process(down.get(), &d);
        SRC_DATA back{};
        back.data_in = at48.data();
        back.input_frames = d.output_frames_gen;
        back.data_out = block;
        back.output_frames = frames;
        back.src_ratio = 1.0 / ratio;
        src_process(up.get(), &back);
    });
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
// Arguments: rate, channels. 2000 blocks = 20 s of audio.
BENCHMARK(BM_BridgeConverters)->Args({44100, 1})->Args({44100, 2})->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibsamplerateConverters)->Args({44100, 1})->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The figures with targets on one line after the run (those the filter left out are "-").
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto figure = [](const std::string& name) {
        const auto it = summaryFigures().find(name);
        char text[16] = "-";
        if (it != summaryFigures().end())
            std::snprintf(text, sizeof text, "%.2f", it->second);
        return std::string(text);
    };
    std::printf("summary: chain/RNNoise 48 kHz mono %s (aim <= 1.3), 44.1 kHz mono %s (aim <= 1.6); "
                "bridge converters/RNNoise 44.1 kHz mono %s (aim <= 0.5; libsamplerate medium %s)\n",
                figure("chain/48000/1").c_str(), figure("chain/44100/1").c_str(), figure("bridge/44100/1").c_str(),
                figure("libsamplerate/44100/1").c_str());
    return 0;
}
