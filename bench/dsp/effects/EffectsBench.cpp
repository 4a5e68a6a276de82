// The de-popper, de-esser, reverb compressor and reverb, each on its own, switched on with
// the stream effect's defaults, in 10 ms blocks at 48 kHz.

#include "bench/support/BlockTiming.h"
#include "dsp/effects/DeEsser.h"
#include "dsp/effects/DePopper.h"
#include "dsp/core/DenormalGuard.h"
#include "dsp/effects/IrReverb.h"
#include "dsp/effects/ReverbCompressor.h"

using namespace kavo::dsp;

namespace {

// One template serves all four units: it configures a unit once for the channel count, then lets
// timeBlocks hand it interleaved blocks, so only process() sits in the callback and neither set-up
// nor signal generation does.
constexpr uint32_t kFrames = 480;

template <typename Unit, typename Params>
void runUnit(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    Params p;
    p.enable = 1;
    Unit unit;
    unit.configure(48000, static_cast<int>(channels), p);
    // 100 blocks of 480 frames make one second at 48 kHz; in stereo that is 96,000 floats.
    auto signal = kavo::bench::testSignal(kFrames * 100, channels, 48000.0f);
    // The guard has to be a named local: it must live until timeBlocks returns, and a temporary
    // would end on this line.
    DenormalGuard guard;
    kavo::bench::timeBlocks(state, signal, kFrames, channels, [&](float* block) { unit.process(block, kFrames, channels); });
}

void BM_DePopper(benchmark::State& s) { runUnit<DePopper, DePopperParams>(s); }
void BM_DeEsser(benchmark::State& s) { runUnit<DeEsser, DeEsserParams>(s); }
void BM_ReverbCompressor(benchmark::State& s) { runUnit<ReverbCompressor, ReverbCompressorParams>(s); }
void BM_IrReverb(benchmark::State& s) { runUnit<IrReverb, IrReverbParams>(s); }

} // namespace

BENCHMARK(BM_DePopper)->Arg(1)->Arg(2);
BENCHMARK(BM_DeEsser)->Arg(1)->Arg(2);
BENCHMARK(BM_ReverbCompressor)->Arg(1)->Arg(2);
BENCHMARK(BM_IrReverb)->Arg(1)->Arg(2);
