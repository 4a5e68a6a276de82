#pragma once
// One stream effect driven through the library as the engine stand-in drives it: created,
// initialised with an endpoint's property stores (88-byte record), locked for 10 ms blocks
// of a float format, then given blocks. Its apo_params.json lives in a temporary ProgramData.

#include "ApoTestSupport.h"
#include "EndpointFixture.h"

#include "apo/com/CKavoAPOSFX.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace kavo::test {

// Every section present; `stages` switches all ten units, `apo` the chain. The EQ has one
// narrow +12 dB band at 1 kHz, so a wrongly designed filter shows at once.
inline nlohmann::json chainParams(bool apo, bool stages) {
    const int on = stages ? 1 : 0;
    nlohmann::json p = {{"APO", {{"enable", apo ? 1 : 0}}}};
    p["EqChain"] = {{"enable", on},
                    {"bands", {{{"enable", true}, {"type", "peaking"}, {"freq", 1000}, {"gainDb", 12}, {"q", 8}}}}};
    for (const char* section : {"noise_gate", "compressor", "de_popper", "de_esser", "auto_gain", "ir_reverb",
                                "reverb_compressor", "limiter", "Rnnoise"})
        p[section] = {{"enable", on}};
    return p;
}

// Only the equaliser of chainParams.
inline nlohmann::json eqOnlyParams() {
    auto p = chainParams(true, false);
    p["EqChain"]["enable"] = 1;
    return p;
}

// Voiced syllables (a 180 Hz tone with harmonics, four a second) over a little noise.
inline std::vector<float> voiceLike(UINT32 rate, UINT32 frames, UINT32 channels) {
    std::vector<float> out(std::size_t(frames) * channels);
    uint32_t seed = 7;
    for (UINT32 i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double env = std::fmod(t, 0.25) < 0.17 ? std::sin(M_PI * std::fmod(t, 0.25) / 0.17) : 0.0;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 180.0 * h * t) / h;
        for (UINT32 c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (double(seed >> 8) / 16777216.0 - 0.5) * 0.002;
            out[std::size_t(i) * channels + c] = static_cast<float>(0.2 * env * v + noise);
        }
    }
    return out;
}

inline std::vector<float> sine(UINT32 rate, UINT32 frames, UINT32 channels, double hz, double amplitude) {
    std::vector<float> out(std::size_t(frames) * channels);
    for (UINT32 i = 0; i < frames; ++i)
        for (UINT32 c = 0; c < channels; ++c)
            out[std::size_t(i) * channels + c] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return out;
}

inline double rms(const float* samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

class ChainHarness {
public:
    std::filesystem::path paramsPath() const { return endpoint.roots.programData() / "Kavo" / "TalumaM1" / "apo_params.json"; }

    // Written whole under another name and moved into place, as the agent writes it.
    void writeParams(const nlohmann::json& params) const {
        std::filesystem::create_directories(paramsPath().parent_path());
        const auto tmp = paramsPath().string() + ".tmp";
        std::ofstream(tmp) << params.dump();
        std::filesystem::rename(tmp, paramsPath());
    }

    // Creates, initialises and locks the effect for blocks of `period` frames (0: 10 ms);
    // false when any step fails.
    bool start(UINT32 rate, UINT32 channels, const apo::ApoClock* clock = nullptr, UINT32 period = 0) {
        this->rate = rate;
        this->channels = channels;
        frames = period ? period : rate / 100;
        if (apo::CKavoAPOSFX::CreateInstance(IID_IAudioProcessingObject, apo.putVoid()) != S_OK) return false;
        if (clock) effect()->setClock(clock);
        if (initialize(apo.get(), endpoint.init88()) != S_OK) return false;
        format = floatFormat(channels, float(rate));
        connections = std::make_unique<Connections>(format.get(), format.get(), frames, channels);
        if (apo->QueryInterface(IID_IAudioProcessingObjectConfiguration, config.putVoid()) != S_OK ||
            apo->QueryInterface(IID_IAudioProcessingObjectRT, rt.putVoid()) != S_OK)
            return false;
        if (config->LockForProcess(1, connections->inputs, 1, connections->outputs) != S_OK) return false;
        in = {connections->in.pBuffer, frames, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
        out = {connections->out.pBuffer, 0, BUFFER_INVALID, APO_CONNECTION_PROPERTY_SIGNATURE};
        return true;
    }

    // One block of `frames` frames from `input` (interleaved) into `output`.
    void process(const float* input, float* output, APO_BUFFER_FLAGS flags = BUFFER_VALID) {
        const std::size_t n = std::size_t(frames) * channels;
        std::memcpy(connections->inBuffer.data(), input, n * sizeof(float));
        in.u32BufferFlags = flags;
        APO_CONNECTION_PROPERTY* ins[1] = {&in};
        APO_CONNECTION_PROPERTY* outs[1] = {&out};
        rt->APOProcess(1, ins, 1, outs);
        std::memcpy(output, connections->outBuffer.data(), n * sizeof(float));
    }

    // The whole signal block by block; the processed signal.
    std::vector<float> run(const std::vector<float>& signal) {
        std::vector<float> result(signal.size());
        const std::size_t block = std::size_t(frames) * channels;
        for (std::size_t at = 0; at + block <= signal.size(); at += block) process(&signal[at], &result[at]);
        return result;
    }

    apo::CKavoAPOSFX* effect() const { return static_cast<apo::CKavoAPOSFX*>(apo.get()); }

    EndpointFixture endpoint;
    UINT32 rate = 0, channels = 0, frames = 0;
    com::ComPtr<IAudioProcessingObject> apo;
    com::ComPtr<IAudioProcessingObjectConfiguration> config;
    com::ComPtr<IAudioProcessingObjectRT> rt;
    com::ComPtr<IAudioMediaType> format;
    std::unique_ptr<Connections> connections;
    APO_CONNECTION_PROPERTY in{}, out{};
};

// A clock the test moves: ticks by hand, and a counter that advances `step` per reading,
// so every timed stage takes a known, non-zero time.
struct ManualClock {
    static inline std::atomic<uint64_t> ticks{10'000};
    static inline std::atomic<int64_t> counterValue{1};
    static inline int64_t step = 200;  // µs per reading
    static int64_t counter() { return counterValue.fetch_add(step) + step; }
    static uint64_t tickMs() { return ticks.load(); }
    static const apo::ApoClock* clock() {
        static const apo::ApoClock c{&counter, 1'000'000, &tickMs};
        return &c;
    }
};

}  // namespace kavo::test
