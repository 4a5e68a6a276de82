/*
 * Turns configured stage names into a complete running order and turns orders back into names for
 * logs and snapshots. Names are lower-cased and looked up in a table of accepted spellings; what
 * the list leaves out is filled in from the default order, which is built once from the chain's
 * own table. An empty order stands for the default one when names are written out. EQ band type
 * names have a separate lookup.
 */
#include "apo/chain/ProcessingOrder.h"

#include "apo/contract/JsonView.h"
#include "dsp/effects/EqChain.h"

#include <algorithm>

namespace kavo::apo {

namespace {

using dsp::ChainStage;

struct StageName {
    ChainStage stage;
    const char* name;
};

// Several spellings may lead to one stage. Entries must be lower case, because the lookup compares
// them with lower-cased input.
constexpr StageName kAccepted[] = {
    {ChainStage::DePopper, "de_popper"},
    {ChainStage::DePopper, "depopper"},
    {ChainStage::RnNoise, "rnnoise"},
    {ChainStage::RnNoise, "ai_denoise"},
    {ChainStage::RnNoise, "aidenoise"},
    {ChainStage::Eq, "eqchain"},
    {ChainStage::Eq, "eq"},
    {ChainStage::DeEsser, "de_esser"},
    {ChainStage::DeEsser, "deesser"},
    {ChainStage::NoiseGate, "noise_gate"},
    {ChainStage::NoiseGate, "noisegate"},
    {ChainStage::AutoGain, "auto_gain"},
    {ChainStage::AutoGain, "autogain"},
    {ChainStage::Compressor, "compressor"},
    {ChainStage::ReverbCompressor, "reverb_compressor"},
    {ChainStage::ReverbCompressor, "dereverb"},
    {ChainStage::ReverbCompressor, "reverb_suppressor"},
    {ChainStage::IrReverb, "ir_reverb"},
    {ChainStage::IrReverb, "irreverb"},
    {ChainStage::IrReverb, "reverb"},
    {ChainStage::Limiter, "limiter"},
};

}  // namespace

const ProcessingOrder& defaultProcessingOrder() {
    // Built on the first call and then shared, so the returned reference stays valid; C++ makes
    // this initialisation safe between threads.
    static const ProcessingOrder order = [] {
        ProcessingOrder o;
        for (const auto& info : dsp::kChainOrder) o.push_back(info.stage);
        return o;
    }();
    return order;
}

std::optional<ChainStage> stageFromName(const std::string& name) {
    std::string lower = name;
    toLowerAscii(lower);
    for (const auto& m : kAccepted)
        if (lower == m.name) return m.stage;
    return std::nullopt;
}

ProcessingOrder processingOrderFromNames(const std::vector<std::string>& names) {
    ProcessingOrder order;
    // A linear search is enough for so few stages.
    const auto has = [&order](ChainStage s) { return std::find(order.begin(), order.end(), s) != order.end(); };
    for (const auto& name : names) {
        const auto stage = stageFromName(name);
        // The test is on the stage, not the text, so two spellings of one stage count as a repeat
        // and the first position wins. "limiter", "EQ", "eqchain" gives Limiter, Eq, then the
        // remaining stages in default order.
        if (stage && !has(*stage)) order.push_back(*stage);
    }
    for (ChainStage s : defaultProcessingOrder())
        if (!has(s)) order.push_back(s);
    return order;
}

std::vector<std::string> processingOrderNames(const ProcessingOrder& order) {
    std::vector<std::string> names;
    for (ChainStage s : order.empty() ? defaultProcessingOrder() : order) names.emplace_back(dsp::sectionKey(s));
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

// Unlike stage names, the text is not lower-cased: "hpf" is a high pass, while "HPF" falls through
// to peaking.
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
