// The mic test's offline render: 15 s of 48 kHz stereo with every stage on, against the voice
// chain's own cost on the same audio and parameters; and the renders of one mic test side by
// side on the machine's cores.
//
//   BM_ChainOnly        the chain configured and run over the audio in memory
//   BM_RenderOffline    the whole render: read the capture and the parameters, the same
//                       chain, write b1.wav (the target: at most 1.1 x BM_ChainOnly)
//   BM_RendersSideBySide/N   N renders of the same capture at once, one thread each (wall time)
//   BM_ThreeSecondRender   the whole render of 3 s of stereo at 48 and at 44.1 kHz, by turns
//                       (the target: 44.1 kHz within 1.2 x 48 kHz; the noise suppressor's
//                       converters are designed once per process, in the first iteration)

#include "services/mictest/MicTestRender.h"

#include "apo/chain/VoiceChain.h"
#include "apo/contract/EffectParams.h"
#include "apo/contract/JsonView.h"
#include "bench/apo/chain/ChainWorkload.h"
#include "bench/support/BlockTiming.h"
#include "dsp/core/DenormalGuard.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace kavo;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kFrames = kRate * 15;

// The mic test fixture's parameter file with every section switched on, and the speech-like capture.
struct Workload {
    fs::path dir;
    std::string paramsText;
    std::vector<float> capture;
    uint32_t rate;

    explicit Workload(uint32_t sampleRate = kRate, uint32_t frames = kFrames) : rate(sampleRate) {
        dir = fs::temp_directory_path() /
              ("kavo-mictest-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rate) + "-" +
               std::to_string(frames));
        fs::create_directories(dir);
        std::ifstream in(fs::path(KAVO_SOURCE_DIR) / "tests/services/fixtures/mictest-apo-params.json");
        nlohmann::json doc = nlohmann::json::parse(in);
        for (auto& [key, section] : doc.items())
            if (section.is_object()) section["enable"] = 1;
        paramsText = doc.dump(2);
        std::ofstream(dir / "apo_params.json") << paramsText;
        capture = bench::speechLike(rate, frames, kChannels);
        std::ofstream(dir / "pre_f32.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.data()), std::streamsize(capture.size() * 4));
    }
    ~Workload() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string render(const std::string& out) const {
        return mictest::renderOffline((dir / "pre_f32.raw").string(), (dir / "apo_params.json").string(), rate,
                                      kChannels, (dir / out).string());
    }
};

const Workload& workload() {
    static const Workload w;
    return w;
}

void BM_ChainOnly(benchmark::State& state) {
    const Workload& w = workload();
    const nlohmann::json doc = nlohmann::json::parse(w.paramsText);
    for (auto _ : state) {
        std::vector<float> samples = w.capture;
        auto params = std::make_unique<apo::EffectParams>();
        apo::JsonView root(&doc);
        apo::readEffectParams(root, w.paramsText, *params);
        auto chain = std::make_unique<apo::VoiceChain>();
        chain->configure({int(kRate), int(kChannels)}, *params);
        const dsp::DenormalGuard denormals;
        const uint32_t block = mictest::renderBlockFrames(kRate);
        for (uint32_t t = 0; t < kFrames; t += block)
            chain->process(samples.data() + std::size_t(t) * kChannels, std::min(block, kFrames - t), kChannels, kRate);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["audio_s"] = 15;
}
BENCHMARK(BM_ChainOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderOffline(benchmark::State& state) {
    const Workload& w = workload();
    for (auto _ : state) {
        const std::string error = w.render("b1.wav");
        if (!error.empty()) state.SkipWithError(error.c_str());
    }
    state.counters["audio_s"] = 15;
}
BENCHMARK(BM_RenderOffline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RendersSideBySide(benchmark::State& state) {
    const Workload& w = workload();
    const int n = int(state.range(0));
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int i = 0; i < n; ++i) workers.emplace_back([&w, i] { w.render("b" + std::to_string(i + 1) + ".wav"); });
        for (auto& t : workers) t.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.counters["renders"] = n;
}
BENCHMARK(BM_RendersSideBySide)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// Renders of the same 3 s of stereo at 48 and at 44.1 kHz, one after the other in every
// iteration, each timed by the thread's CPU clock, so that both see the same machine. The
// first iteration's pair is given apart: no other benchmark here runs at 44.1 kHz, so it
// includes the design of the converters.
void BM_ThreeSecondRender(benchmark::State& state) {
    const Workload at48(48000, 48000 * 3), at44(44100, 44100 * 3);
    const auto timed = [&state](const Workload& w) {
        const double start = bench::threadCpuNs();
        const std::string error = w.render("b1.wav");
        if (!error.empty()) state.SkipWithError(error.c_str());
        return bench::threadCpuNs() - start;
    };
    double ns48 = 0.0, ns44 = 0.0, firstRatio = 0.0;
    for (auto _ : state) {
        const double one48 = timed(at48), one44 = timed(at44);
        if (ns48 == 0.0) firstRatio = one44 / one48;
        ns48 += one48;
        ns44 += one44;
    }
    const double n = double(state.iterations());
    state.counters["ms_48k"] = ns48 / n / 1e6;
    state.counters["ms_44k1"] = ns44 / n / 1e6;
    state.counters["ratio_44k1_to_48k"] = ns44 / ns48;
    state.counters["first_ratio_44k1_to_48k"] = firstRatio;
}
BENCHMARK(BM_ThreeSecondRender)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
