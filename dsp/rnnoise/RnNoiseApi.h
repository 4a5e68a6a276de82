#pragma once
// The calls the noise-suppression unit makes into RNNoise and libsamplerate, gathered in
// tables so that tests can stand in for them (a converter that cannot be created, a voice
// probability that is not finite).

#include <rnnoise.h>
#include <samplerate.h>

namespace kavo::dsp {

struct RnNoiseApi {
    DenoiseState* (*create)(RNNModel* model);
    void (*destroy)(DenoiseState* state);
    float (*processFrame)(DenoiseState* state, float* out, const float* in);
    // Starts a state afresh in place, no allocation; may be null (the state is kept).
    int (*init)(DenoiseState* state, RNNModel* model) = nullptr;
};

struct SampleRateApi {
    SRC_STATE* (*create)(int converterType, int channels, int* error);
    int (*process)(SRC_STATE* state, SRC_DATA* data);
    int (*reset)(SRC_STATE* state);
    SRC_STATE* (*destroy)(SRC_STATE* state);
    const char* (*strerror)(int error);
};

// The libraries themselves.
const RnNoiseApi& systemRnNoise();
const SampleRateApi& systemSampleRate();

}  // namespace kavo::dsp
