#include "apo/chain/ProcessingOrder.h"

#include "apo/contract/JsonView.h"
#include "dsp/effects/EqChain.h"

#include <algorithm>

namespace kavo::apo {

namespace {

struct ModuleName {
    int id;
    const char* name;
};

constexpr ModuleName kAccepted[] = {
    {kModDePopper, "de_popper"},
    {kModDePopper, "depopper"},
    {kModRnNoise, "rnnoise"},
    {kModRnNoise, "ai_denoise"},
    {kModRnNoise, "aidenoise"},
    {kModEqChain, "eqchain"},
    {kModEqChain, "eq"},
    {kModDeEsser, "de_esser"},
    {kModDeEsser, "deesser"},
    {kModNoiseGate, "noise_gate"},
    {kModNoiseGate, "noisegate"},
    {kModAutoGain, "auto_gain"},
    {kModAutoGain, "autogain"},
    {kModCompressor, "compressor"},
    {kModReverbCompressor, "reverb_compressor"},
    {kModReverbCompressor, "dereverb"},
    {kModReverbCompressor, "reverb_suppressor"},
    {kModIrReverb, "ir_reverb"},
    {kModIrReverb, "irreverb"},
    {kModIrReverb, "reverb"},
    {kModLimiter, "limiter"},
};

}  // namespace

const ProcessingOrder& defaultProcessingOrder() {
    static const ProcessingOrder order = [] {
        ProcessingOrder o;
        for (int id = 0; id < kModuleCount; ++id) o.push_back(id);
        return o;
    }();
    return order;
}

bool moduleIdFromName(const std::string& name, int& id) {
    std::string lower = name;
    toLowerAscii(lower);
    for (const auto& m : kAccepted) {
        if (lower == m.name) {
            id = m.id;
            return true;
        }
    }
    return false;
}

const char* moduleLogName(int id) {
    return id >= 0 && id < kModuleCount ? dsp::kChainOrder[std::size_t(id)].sectionKey.data() : "";
}

ProcessingOrder processingOrderFromNames(const std::vector<std::string>& names) {
    ProcessingOrder order;
    const auto has = [&order](int id) { return std::find(order.begin(), order.end(), id) != order.end(); };
    for (const auto& name : names) {
        int id = 0;
        if (moduleIdFromName(name, id) && !has(id)) order.push_back(id);
    }
    for (int id : defaultProcessingOrder())
        if (!has(id)) order.push_back(id);
    return order;
}

std::vector<std::string> processingOrderNames(const ProcessingOrder& order) {
    std::vector<std::string> names;
    for (int id : order.empty() ? defaultProcessingOrder() : order) names.emplace_back(moduleLogName(id));
    return names;
}

std::string joinedOrderNames(const ProcessingOrder& order) {
    std::string text;
    for (const auto& name : processingOrderNames(order)) {
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

uint8_t eqBandTypeFromName(const std::string& name) {
    struct TypeName {
        const char* name;
        uint8_t type;
    };
    static constexpr TypeName kTypes[] = {
        {"peaking", dsp::kEqPeaking},     {"peak", dsp::kEqPeaking},        {"low_shelf", dsp::kEqLowShelf},
        {"lowshelf", dsp::kEqLowShelf},   {"ls", dsp::kEqLowShelf},         {"high_shelf", dsp::kEqHighShelf},
        {"highshelf", dsp::kEqHighShelf}, {"hs", dsp::kEqHighShelf},        {"hpf", dsp::kEqHighPass},
        {"highpass", dsp::kEqHighPass},   {"lpf", dsp::kEqLowPass},         {"lowpass", dsp::kEqLowPass},
    };
    for (const auto& t : kTypes)
        if (name == t.name) return t.type;
    return dsp::kEqPeaking;
}

}  // namespace kavo::apo
