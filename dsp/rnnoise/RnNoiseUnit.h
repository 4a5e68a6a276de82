#pragma once
// The noise-suppression stage: the engine and the bridge in one heap object, the bridge
// pointing at the engine in front of it once set up (bridge.Init(fs, ch, hint, &engine)).

#include "dsp/rnnoise/RnNoiseEngine.h"
#include "dsp/rnnoise/RnNoiseSrcBridge.h"

#include <memory>

namespace kavo::dsp {

struct RnNoiseMetrics {
    float vad_probability = 0.0f;
    float vad_smooth = 0.0f;
    float latency_ms = 0.0f;  // frames held in the unit's queues
};

struct RnNoiseUnit {
    RnNoiseUnit(const RnNoiseApi& rnnoise, const SampleRateApi& src) : engine(rnnoise), bridge(src) {}

    RnNoiseEngine engine;
    RnNoiseSrcBridge bridge;

    RnNoiseMetrics metrics() const { return {engine.vadProbability(), engine.vadSmooth(), bridge.latencyMs()}; }
};

// Nothing is set up; null when allocation fails.
RnNoiseUnit* makeRnNoiseUnit(const RnNoiseApi& rnnoise = systemRnNoise(),
                             const SampleRateApi& src = systemSampleRate());
void destroyRnNoiseUnit(RnNoiseUnit* unit);

struct RnNoiseUnitDeleter {
    void operator()(RnNoiseUnit* unit) const { destroyRnNoiseUnit(unit); }
};
using RnNoiseUnitPtr = std::unique_ptr<RnNoiseUnit, RnNoiseUnitDeleter>;

}  // namespace kavo::dsp
