#include "services/mictest/MicTestRender.h"

#include "services/mictest/MicTestWav.h"

#include "apo/chain/VoiceChain.h"
#include "apo/contract/EffectParams.h"
#include "apo/contract/JsonView.h"
#include "dsp/core/DenormalGuard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace kavo::mictest {

namespace {

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    out.resize(std::size_t(size));
    in.seekg(0);
    return bool(in.read(out.data(), size));
}

}  // namespace

uint32_t renderBlockFrames(uint32_t sampleRate) { return sampleRate < 100 ? 480u : sampleRate / 100u; }

std::vector<float> renderLeadIn(const std::vector<float>& samples, uint16_t channels, uint32_t sampleRate) {
    const std::size_t frames = channels ? samples.size() / channels : 0;
    if (frames == 0) return {};
    const uint32_t block = renderBlockFrames(sampleRate);
    const std::size_t blocks = (std::size_t(double(sampleRate) * kRenderLeadInSeconds) + block - 1) / block;
    const std::size_t lead = blocks * block;
    std::vector<float> out(lead * channels);
    // Frame `lead - d` of the lead-in is the take's frame d reflected back and forth across the
    // take, so the lead-in runs into the take's first frame without a step.
    const std::size_t period = frames > 1 ? 2 * (frames - 1) : 1;
    for (std::size_t d = 1; d <= lead; ++d) {
        std::size_t from = 0;
        if (frames > 1) {
            const std::size_t r = d % period;
            from = r < frames ? r : period - r;
        }
        std::copy_n(samples.data() + from * channels, channels, out.data() + (lead - d) * channels);
    }
    return out;
}

std::string renderOffline(const std::string& rawPath, const std::string& paramsPath, uint32_t sampleRate,
                          uint16_t channels, const std::string& outPath) {
    std::string raw;
    if (!readWhole(rawPath, raw)) return "cannot read raw: " + rawPath;
    if (raw.empty()) return "empty raw capture";
    std::vector<float> samples(raw.size() / 4);
    std::memcpy(samples.data(), raw.data(), samples.size() * 4);
    raw.clear();
    raw.shrink_to_fit();

    std::string text;
    if (!readWhole(paramsPath, text)) return "cannot read params: " + paramsPath;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false, false);
    if (!doc.is_object() || doc.empty()) return "bad params json";

    // The effect's own loader and chain: what b<n>.wav sounds like is what the effect would
    // make of the same input with the same file, the master switch ("APO" "enable") included.
    auto params = std::make_unique<apo::EffectParams>();
    apo::JsonView root(&doc);
    apo::readEffectParams(root, text, *params);
    if (params->apoEnable) {
        auto chain = std::make_unique<apo::VoiceChain>();
        chain->configure({int(sampleRate), int(channels)}, *params);

        const dsp::DenormalGuard denormals;
        const uint32_t block = renderBlockFrames(sampleRate);
        // The live chain has been running long before a recording starts: its gains and
        // detectors have settled on the voice. A fresh chain starts from empty envelopes and
        // would let the first syllable through uncompressed, so it first runs a lead-in whose
        // output is dropped.
        std::vector<float> lead = renderLeadIn(samples, channels, sampleRate);
        const auto run = [&](std::vector<float>& audio) {
            const std::size_t frames = channels ? audio.size() / channels : 0;
            for (std::size_t t = 0; t < frames; t += block) {
                const auto n = static_cast<uint32_t>(std::min<std::size_t>(block, frames - t));
                chain->process(audio.data() + t * channels, n, channels, sampleRate);
            }
        };
        run(lead);
        lead.clear();
        lead.shrink_to_fit();
        run(samples);
    }
    if (!writeWavF32(outPath, samples, int(sampleRate), channels)) return "cannot write: " + outPath;
    return {};
}

}  // namespace kavo::mictest
