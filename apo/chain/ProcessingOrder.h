#pragma once
// The order in which the effect runs its ten units, and the names that select them.

#include "dsp/core/ChainOrder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::apo {

// Module ids of the processing order: the units' chain positions.
enum ModuleId : int {
    kModDePopper = int(dsp::ChainStage::DePopper),
    kModRnNoise = int(dsp::ChainStage::RnNoise),
    kModEqChain = int(dsp::ChainStage::Eq),
    kModDeEsser = int(dsp::ChainStage::DeEsser),
    kModNoiseGate = int(dsp::ChainStage::NoiseGate),
    kModAutoGain = int(dsp::ChainStage::AutoGain),
    kModCompressor = int(dsp::ChainStage::Compressor),
    kModReverbCompressor = int(dsp::ChainStage::ReverbCompressor),
    kModIrReverb = int(dsp::ChainStage::IrReverb),
    kModLimiter = int(dsp::ChainStage::Limiter),
};
inline constexpr int kModuleCount = int(dsp::kChainStageCount);

using ProcessingOrder = std::vector<int>;

// 0..9 in turn.
const ProcessingOrder& defaultProcessingOrder();
// Accepted names (after lower-casing): "de_popper"/"depopper", "rnnoise"/"ai_denoise"/
// "aidenoise", "eqchain"/"eq", "de_esser"/"deesser", "noise_gate"/"noisegate",
// "auto_gain"/"autogain", "compressor", "reverb_compressor"/"dereverb"/"reverb_suppressor",
// "ir_reverb"/"irreverb"/"reverb", "limiter".
bool moduleIdFromName(const std::string& name, int& id);
// The name of a module in the order log and the snapshot (its section key); "" outside 0..9.
const char* moduleLogName(int id);
// Known names in the given order, repeats and unknown names dropped, then every missing id
// in default order: always each of the ten ids once.
ProcessingOrder processingOrderFromNames(const std::vector<std::string>& names);
// The log names of `order`, or of the default order when it is empty.
std::vector<std::string> processingOrderNames(const ProcessingOrder& order);
// "de_popper,Rnnoise,..." for the log.
std::string joinedOrderNames(const ProcessingOrder& order);

// EQ band type codes by exact name; unknown text is peaking (0).
uint8_t eqBandTypeFromName(const std::string& name);

}  // namespace kavo::apo
