#pragma once
// The whole DSP configuration of one stream effect as apo_params.json gives it: which
// stages run, every unit's record, the EQ bands and the processing order. The reader fills
// it from the file's sections with the loader's fallbacks; the effect builds its units from
// it (at a load, and again for each locked format).

#include "apo/contract/JsonView.h"
#include "apo/chain/ProcessingOrder.h"

#include "dsp/dynamics/AutoGain.h"
#include "dsp/dynamics/Compressor.h"
#include "dsp/effects/DeEsser.h"
#include "dsp/effects/DePopper.h"
#include "dsp/effects/EqChain.h"
#include "dsp/effects/IrReverb.h"
#include "dsp/dynamics/Limiter.h"
#include "dsp/dynamics/NoiseGate.h"
#include "dsp/effects/ReverbCompressor.h"

#include <array>
#include <string>
#include <vector>

namespace kavo::apo {

struct EffectParams {
    EffectParams();

    // Stage switches (0/1). A missing section switches its stage off but, for most units,
    // keeps the record for a later live enable.
    int apoEnable = 0;
    int eqEnable = 0;
    int gateEnable = 0;
    int compressorEnable = 0;
    int dePopperEnable = 0;
    int deEsserEnable = 0;
    int autoGainEnable = 0;
    int irReverbEnable = 0;
    int reverbCompressorEnable = 0;
    int limiterEnable = 0;
    int rnnoiseEnable = 0;

    std::array<dsp::EqBandParams, dsp::EqChain::kBands> eqBands{};
    dsp::NoiseGateParams gate;
    dsp::CompressorParams compressor;
    dsp::DePopperParams dePopper;
    dsp::DeEsserParams deEsser;
    dsp::AutoGainParams autoGain;
    dsp::IrReverbParams irReverb;
    dsp::ReverbCompressorParams reverbCompressor;
    dsp::LimiterParams limiter;

    // The names of "processing_order" as given (strings only, in order).
    std::vector<std::string> orderNames;
};

// Reads every section of the document into `params` (sections and keys as the file's writer
// puts them; a missing member or one of the wrong type takes the loader's fallback) and logs
// what it read. `rawText` is the document's text, for "processing_order".
void readEffectParams(IJsonView& root, const std::string& rawText, EffectParams& params);

// The RNNoise bridge's frame hint for a rate.
uint32_t rnnoiseFrameHint(int rate);

}  // namespace kavo::apo
