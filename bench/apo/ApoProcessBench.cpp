// The stream effect's cost per 10 ms block as the engine calls it (APOProcess on a locked
// effect), reported per block and per sample.

#include "TempRoots.h"

#include "apo/CKavoAPOSFX.h"
#include "apo/platform/Endpoint.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace kavo;
using com::ComPtr;

namespace {

// The effect is created, initialized and locked once per argument pair, outside the measured loop,
// so the time covers APOProcess alone. The arguments are the sample rate and the channel count.
void BM_ApoProcess(benchmark::State& state) {
    const auto rate = static_cast<UINT32>(state.range(0));
    const auto channels = static_cast<UINT32>(state.range(1));
    // A hundredth of a second: 480 frames at 48000 Hz, 441 at 44100 Hz.
    const UINT32 frames = rate / 100;
    test::TempRoots roots;  // the effect's log goes to a temporary ProgramData

    auto* enumerator = new com::DeviceEnumerator;
    com::EnumeratorRegistration registration(enumerator);
    auto* fx = com::MemoryPropertyStore::create();
    ComPtr<IAudioProcessingObject> apo;
    apo::CKavoAPOSFX::CreateInstance(IID_IAudioProcessingObject, apo.putVoid());
    APOInitSystemEffects init{};
    init.APOInit = {sizeof init, CLSID_KavoAPOSFX};
    init.pAPOSystemEffectsProperties = fx;
    apo->Initialize(sizeof init, reinterpret_cast<BYTE*>(&init));

    // Four bytes per sample with all 32 bits valid, matching the float buffers below.
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, float(rate), 0};
    ComPtr<IAudioMediaType> format;
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, format.put());
    std::vector<float> in(std::size_t(frames) * channels), out(in.size());
    // A quiet sine gives the effect a real signal instead of silence. The index runs over
    // interleaved samples, so neighbouring channels get neighbouring points of the wave.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.01f * float(i));
    APO_CONNECTION_DESCRIPTOR din{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, reinterpret_cast<std::uintptr_t>(in.data()), frames,
                                  format.get(), APO_CONNECTION_DESCRIPTOR_SIGNATURE};
    APO_CONNECTION_DESCRIPTOR dout{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, reinterpret_cast<std::uintptr_t>(out.data()), frames,
                                   format.get(), APO_CONNECTION_DESCRIPTOR_SIGNATURE};
    APO_CONNECTION_DESCRIPTOR* ins[1] = {&din};
    APO_CONNECTION_DESCRIPTOR* outs[1] = {&dout};
    ComPtr<IAudioProcessingObjectConfiguration> config;
    ComPtr<IAudioProcessingObjectRT> rt;
    apo->QueryInterface(IID_IAudioProcessingObjectConfiguration, config.putVoid());
    apo->QueryInterface(IID_IAudioProcessingObjectRT, rt.putVoid());
    // Processing is allowed only on a locked effect, so a failed lock reports an error and never
    // enters the loop.
    if (FAILED(config->LockForProcess(1, ins, 1, outs))) {
        state.SkipWithError("LockForProcess failed");
        return;
    }
    // The input is marked valid with a full block, the output starts with no valid frames. Both
    // are built once and reused by each iteration.
    APO_CONNECTION_PROPERTY pin{din.pBuffer, frames, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{dout.pBuffer, 0, BUFFER_INVALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pins[1] = {&pin};
    APO_CONNECTION_PROPERTY* pouts[1] = {&pout};

    for (auto _ : state) {
        rt->APOProcess(1, pins, 1, pouts);
        // Keeps the compiler from treating the output as unused.
        benchmark::DoNotOptimize(out.data());
    }
    // Rate and invert together give time per sample: a stereo block at 48000 Hz has 960 samples,
    // so 9.6 µs per block shows as 10 ns.
    state.counters["per_sample"] = benchmark::Counter(double(frames) * channels * double(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::to_string(frames) + " frames x " + std::to_string(channels) + " ch per block");
    // Unlocked first, then the effect's interfaces are dropped before the property store it was
    // initialized with and the enumerator.
    config->UnlockForProcess();
    rt.reset();
    config.reset();
    apo.reset();
    fx->Release();
    enumerator->Release();
}

}  // namespace

// The three cases process 480, 960 and 882 samples per block, which lets channel count and rate be
// compared separately.
BENCHMARK(BM_ApoProcess)->Args({48000, 1})->Args({48000, 2})->Args({44100, 2})->Unit(benchmark::kMicrosecond);
