// The noise-suppression unit on 10 ms blocks beside RNNoise alone on the same audio.
// Target: the unit at 48 kHz costs at most 1.05 x RNNoise alone.

#include "bench/support/BlockTiming.h"
#include "dsp/core/DenormalGuard.h"
#include "dsp/rnnoise/RnNoiseUnit.h"

#include <rnnoise.h>

#include <vector>

using namespace kavo::dsp;

namespace {

// rnnoise_process_frame once per 480-sample frame and channel, on the unit's own input scale.
void BM_RnNoiseAlone(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kFrames = 480;
    // RNNoise carries its recurrent state from one frame to the next, so each channel needs its
    // own; a shared one would mix the channels' histories.
    std::vector<DenoiseState*> states;
    for (uint32_t c = 0; c < channels; ++c)
        states.push_back(rnnoise_create(nullptr));
    auto signal = kavo::bench::testSignal(kFrames * 200, channels, 48000.0f);
    float in[kFrames];
    float out[kFrames];
    DenormalGuard guard;
    kavo::bench::timeBlocks(state, signal, kFrames, channels, [&](float* block) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Picks channel c out of the interleaved block and scales it to the 16-bit range
            // RNNoise works in: 0.5 becomes 16384. In stereo, frame 3 of channel 1 comes from
            // block[7]. The loop is inside the callback, so its cost counts as part of RNNoise
            // alone.
            for (uint32_t i = 0; i < kFrames; ++i)
                in[i] = block[i * channels + c] * 32768.0f;
            benchmark::DoNotOptimize(rnnoise_process_frame(states[c], out, in));
        }
    });
    for (auto* st : states)
        rnnoise_destroy(st);
}

void BM_RnNoiseUnit(benchmark::State& state)
{
    const auto rate = static_cast<int>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    // Ten milliseconds at either rate: 480 frames at 48000, 441 at 44100. Init and process() must
    // be given the same size.
    const auto frames = static_cast<uint32_t>(rate / 100);
    RnNoiseUnitPtr unit(makeRnNoiseUnit());
    if (!unit || !unit->bridge.Init(rate, static_cast<int>(channels), frames, &unit->engine)) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto signal = kavo::bench::testSignal(frames * 200, channels, static_cast<float>(rate));
    DenormalGuard guard;
    kavo::bench::timeBlocks(state, signal, frames, channels,
                            [&](float* block) { unit->bridge.process(block, frames, channels); });
}

// Both on the same blocks, one after the other, so that a busy machine slows both alike:
// `ratio` is the unit's CPU time over RNNoise's alone.
void BM_RnNoiseUnitOverAlone(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kFrames = 480;
    RnNoiseUnitPtr unit(makeRnNoiseUnit());
    // This check comes before rnnoise_create, so the early return leaves no states to destroy.
    if (!unit || !unit->bridge.Init(48000, static_cast<int>(channels), kFrames, &unit->engine)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<DenoiseState*> states;
    for (uint32_t c = 0; c < channels; ++c)
        states.push_back(rnnoise_create(nullptr));
    const auto signal = kavo::bench::testSignal(kFrames * 200, channels, 48000.0f);
    std::vector<float> block(kFrames * channels);
    float in[kFrames];
    float out[kFrames];
    double aloneNs = 0.0, unitNs = 0.0;
    std::size_t next = 0;
    DenormalGuard guard;
    for (auto _ : state) {
        // next counts blocks while block.size() counts floats over all channels: in stereo, block
        // 1 starts at float 960. After block 199 the index wraps to 0, because the signal holds
        // 200 blocks.
        const float* source = signal.data() + next * block.size();
        next = (next + 1) % 200;
        double t0 = kavo::bench::threadCpuNs();
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < kFrames; ++i)
                in[i] = source[i * channels + c] * 32768.0f;
            benchmark::DoNotOptimize(rnnoise_process_frame(states[c], out, in));
        }
        double t1 = kavo::bench::threadCpuNs();
        // process() works in place, so it gets a copy and the signal stays unchanged for later
        // passes. The copy falls between t1 and t2 and is charged to neither side.
        std::copy_n(source, block.size(), block.data());
        double t2 = kavo::bench::threadCpuNs();
        unit->bridge.process(block.data(), kFrames, channels);
        double t3 = kavo::bench::threadCpuNs();
        benchmark::DoNotOptimize(block.data());
        aloneNs += t1 - t0;
        unitNs += t3 - t2;
    }
    // Total over total, not a mean of per-block ratios: 2.1 ms over 2.0 ms gives 1.05. The
    // benchmark's own time per iteration covers both sides and the copy.
    state.counters["ratio"] = unitNs / aloneNs;
    for (auto* st : states)
        rnnoise_destroy(st);
}

}  // namespace

BENCHMARK(BM_RnNoiseUnitOverAlone)->Arg(1)->Arg(2);
BENCHMARK(BM_RnNoiseAlone)->Arg(1)->Arg(2);
// Arguments: rate, channels.
BENCHMARK(BM_RnNoiseUnit)->Args({48000, 1})->Args({48000, 2})->Args({44100, 1})->Args({44100, 2});
