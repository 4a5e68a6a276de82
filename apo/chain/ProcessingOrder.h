#pragma once
// The order in which the effect runs its ten units, and the names that select them.

#include "dsp/core/ChainOrder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavo::apo {

// Stages of the chain in running order; each stage at most once.
using ProcessingOrder = std::vector<dsp::ChainStage>;

// Every stage in chain position order.
const ProcessingOrder& defaultProcessingOrder();
// Accepted names (after lower-casing): "de_popper"/"depopper", "rnnoise"/"ai_denoise"/
// "aidenoise", "eqchain"/"eq", "de_esser"/"deesser", "noise_gate"/"noisegate",
// "auto_gain"/"autogain", "compressor", "reverb_compressor"/"dereverb"/"reverb_suppressor",
// "ir_reverb"/"irreverb"/"reverb", "limiter".
std::optional<dsp::ChainStage> stageFromName(const std::string& name);
// Known names in the given order, repeats and unknown names dropped, then every missing stage
// in default order: always each of the ten stages once.
ProcessingOrder processingOrderFromNames(const std::vector<std::string>& names);
// The names of `order` in the order log and the snapshot (the stages' section keys), or of
// the default order when it is empty.
std::vector<std::string> processingOrderNames(const ProcessingOrder& order);
// "de_popper,Rnnoise,..." for the log.
std::string joinedOrderNames(const ProcessingOrder& order);

// EQ band type codes by exact name; unknown text is peaking (0).
uint8_t eqBandTypeFromName(const std::string& name);

}  // namespace kavo::apo
