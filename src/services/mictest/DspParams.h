#pragma once
// How the mic test's processor wrappers read one unit's JSON section: typed value readers that
// never fail (a missing, malformed or mistyped value keeps its default), one reader per unit
// record, the EQ band list and band type names. The keys and records are the units' own
// (their descriptor tables in dsp/); what is read here is sanitised by the unit afterwards.

#include "dsp/dynamics/AutoGain.h"
#include "dsp/dynamics/Compressor.h"
#include "dsp/dynamics/Limiter.h"
#include "dsp/dynamics/NoiseGate.h"
#include "dsp/effects/DeEsser.h"
#include "dsp/effects/DePopper.h"
#include "dsp/effects/EqChain.h"
#include "dsp/effects/IrReverb.h"
#include "dsp/effects/ReverbCompressor.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace kavo::mictest {

using Json = nlohmann::json;
using EqBands = std::array<dsp::EqBandParams, dsp::EqChain::kBands>;

// Null, empty, malformed or non-object text gives an empty object.
Json parseParamsText(const char* text);

bool readBoolParam(const Json& object, const char* key, bool def);
float readFloatParam(const Json& object, const char* key, float def);
std::string readStringParam(const Json& object, const char* key, const std::string& def = {});

uint8_t parseEqBandType(const std::string& name);

dsp::AutoGainParams readAutoGainParams(const Json& object);
dsp::CompressorParams readCompressorParams(const Json& object);
dsp::DeEsserParams readDeEsserParams(const Json& object);
dsp::DePopperParams readDePopperParams(const Json& object);
dsp::IrReverbParams readIrReverbParams(const Json& object);
dsp::LimiterParams readLimiterParams(const Json& object);
dsp::ReverbCompressorParams readReverbCompressorParams(const Json& object);
EqBands readEqBands(const Json& object);
// Hands the gate's settings to its setters; returns the section's "enable" (default true).
bool applyNoiseGateParams(const Json& object, dsp::NoiseGate& gate);

}  // namespace kavo::mictest
