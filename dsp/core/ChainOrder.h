#pragma once
// The fixed order of the ten units in the voice chain, with the key of each unit's section
// in apo_params.json (case-sensitive as written).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavo::dsp {

enum class ChainStage : uint8_t {
    DePopper = 0,
    RnNoise = 1,
    Eq = 2,
    DeEsser = 3,
    NoiseGate = 4,
    AutoGain = 5,
    Compressor = 6,
    ReverbCompressor = 7,
    IrReverb = 8,
    Limiter = 9,
};

inline constexpr std::size_t kChainStageCount = 10;

struct ChainStageInfo {
    ChainStage stage;
    std::string_view sectionKey;
};

// Indexed by chain position.
inline constexpr std::array<ChainStageInfo, kChainStageCount> kChainOrder{{
    {ChainStage::DePopper, "de_popper"},
    {ChainStage::RnNoise, "Rnnoise"},
    {ChainStage::Eq, "EqChain"},
    {ChainStage::DeEsser, "de_esser"},
    {ChainStage::NoiseGate, "noise_gate"},
    {ChainStage::AutoGain, "auto_gain"},
    {ChainStage::Compressor, "compressor"},
    {ChainStage::ReverbCompressor, "reverb_compressor"},
    {ChainStage::IrReverb, "ir_reverb"},
    {ChainStage::Limiter, "limiter"},
}};

constexpr std::size_t chainPosition(ChainStage stage) { return static_cast<std::size_t>(stage); }

constexpr std::string_view sectionKey(ChainStage stage) { return kChainOrder[chainPosition(stage)].sectionKey; }

// The stage whose section key is exactly `key`.
constexpr std::optional<ChainStage> stageForSectionKey(std::string_view key)
{
    for (const auto& info : kChainOrder) {
        if (info.sectionKey == key)
            return info.stage;
    }
    return std::nullopt;
}

}  // namespace kavo::dsp
