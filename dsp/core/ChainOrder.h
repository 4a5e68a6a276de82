#pragma once
// The ten stages of the voice chain in their default order: the one enumeration that names
// them for the processing order, the stage timings and the log lines. Each stage has the key
// of its section in apo_params.json (case-sensitive as written), the unit's name (its log
// tag) and the name of its timing in the runtime snapshot.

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
    std::string_view unitName;
    std::string_view timingKey;
};

// Indexed by chain position.
inline constexpr std::array<ChainStageInfo, kChainStageCount> kChainOrder{{
    {ChainStage::DePopper, "de_popper", "DePopper", "dePopper"},
    {ChainStage::RnNoise, "Rnnoise", "RnNoise", "rnnoise"},
    {ChainStage::Eq, "EqChain", "EqChain", "eq"},
    {ChainStage::DeEsser, "de_esser", "DeEsser", "deEsser"},
    {ChainStage::NoiseGate, "noise_gate", "NoiseGate", "noiseGate"},
    {ChainStage::AutoGain, "auto_gain", "AutoGain", "autoGain"},
    {ChainStage::Compressor, "compressor", "Compressor", "compressor"},
    {ChainStage::ReverbCompressor, "reverb_compressor", "ReverbCompressor", "reverbCompressor"},
    {ChainStage::IrReverb, "ir_reverb", "IrReverb", "irReverb"},
    {ChainStage::Limiter, "limiter", "Limiter", "limiter"},
}};

constexpr std::size_t chainPosition(ChainStage stage) { return static_cast<std::size_t>(stage); }

constexpr std::string_view sectionKey(ChainStage stage) { return kChainOrder[chainPosition(stage)].sectionKey; }
constexpr std::string_view unitName(ChainStage stage) { return kChainOrder[chainPosition(stage)].unitName; }
constexpr std::string_view timingKey(ChainStage stage) { return kChainOrder[chainPosition(stage)].timingKey; }
// The unit's name as a log tag (the table's names are literals, so they end in a zero).
constexpr const char* logTag(ChainStage stage) { return unitName(stage).data(); }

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
