#pragma once
// RNNoise at 48 kHz for one or two channels. RNNoise works on frames of 480 samples in
// 16-bit scale; the engine re-blocks any block size through float queues, runs one RNNoise
// state per channel and keeps the voice probability and its smoothed value.
//
// The first frame after Configure only primes the states; silence takes its output. Blocks
// that are whole frames come out with no added delay. For other block sizes the output queue
// would run dry between frames, so on the first such block the engine switches to a cushioned
// mode for good: one frame of silence ahead of the output, which keeps the output continuous
// at a constant latency of 480 samples (cushionFrames()).

#include "dsp/core/Published.h"
#include "dsp/rnnoise/RnNoiseApi.h"
#include "dsp/core/SampleFifo.h"

#include <cstdint>
#include <memory>

namespace kavo::dsp {

class RnNoiseEngine {
public:
    static constexpr uint32_t kFrameSize = 480;
    static constexpr uint32_t kQueueFloats = 2880;  // six frames

    explicit RnNoiseEngine(const RnNoiseApi& api = systemRnNoise());
    ~RnNoiseEngine();
    RnNoiseEngine(const RnNoiseEngine&) = delete;
    RnNoiseEngine& operator=(const RnNoiseEngine&) = delete;

    // False (not configured) unless sampleRate is 48000; channels become 1 or 2.
    bool Configure(int sampleRate, int channels);
    // src and dst may be the same buffer.
    void process(const float* src, float* dst, uint32_t frames, uint32_t channels);
    // Sizes the scratch storage (and, for blocks beyond the queues' six frames, the queues)
    // for blocks of up to `frames` frames. Not for the real-time thread.
    void reserve(uint32_t frames);
    void reset();
    // Real-time thread: forgets all audio so far, the queued samples and the states' memories
    // (started afresh in place, the next frame priming them), never allocating; the mode and
    // its latency stay.
    void restart();
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // Switches to the cushioned mode (see above); does nothing when already in it.
    void enterCushionedMode();
    bool cushioned() const { return cushioned_; }
    // Samples at 48 kHz between an input sample and its processed output.
    uint32_t cushionFrames() const { return cushioned_ ? kFrameSize : 0; }

    bool configured() const { return configured_; }
    int channels() const { return channels_; }
    float vadProbability() const { return vadProbability_.get(); }
    float vadSmooth() const { return vadSmooth_.get(); }

private:
    void runFrames();
    // Whole frames with nothing queued and no cushion: straight through, no queues.
    void processWholeFrames(const float* src, float* dst, uint32_t frames, uint32_t channels);
    void publishVoice(float v);
    void destroyStates();
    void clearQueues();

    const RnNoiseApi& api_;
    bool enabled_ = true;
    bool configured_ = false;
    bool primed_ = false;
    bool cushioned_ = false;
    int channels_ = 1;
    DenoiseState* states_[2] = {nullptr, nullptr};
    SampleFifo inLeft_, inRight_, outLeft_, outRight_;
    std::unique_ptr<float[]> scratchLeft_, scratchRight_;
    uint32_t scratchCapacity_ = 0;
    Published<float> vadProbability_{0.0f};
    Published<float> vadSmooth_{0.0f};
};

}  // namespace kavo::dsp
