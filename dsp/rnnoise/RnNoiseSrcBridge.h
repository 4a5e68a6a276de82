#pragma once
// Runs the 48 kHz RNNoise engine on a stream of any rate, in place: each block is converted
// to 48 kHz, denoised and converted back.
//
// Rates whose ratio to 48 kHz is a small fraction (44.1, 88.2, 16, 32, 96 kHz...) convert
// through two fixed-ratio polyphase stages (PolyphaseResampler), a fraction of RNNoise's
// own cost; any other rate goes through libsamplerate, with its linear converter as the
// fallback. Either way the converters' output count varies from block to block (and
// libsamplerate holds back some frames at the start), so the converted-back frames go
// through a device-rate queue that starts with a cushion of silence as long as that
// hold-back. The block then always gets exactly its own length back, at a constant latency
// (latencyFrames(): the engine's cushion, the queue's and the polyphase filters' delays). At
// 48 kHz no conversion is needed and blocks that are whole 480-sample frames pass with no
// added latency.

#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/PolyphaseResampler.h"
#include "dsp/core/Published.h"
#include "dsp/rnnoise/RnNoiseApi.h"
#include "dsp/core/SampleFifo.h"

#include <cstdint>
#include <memory>

namespace kavo::dsp {

class RnNoiseEngine;

class RnNoiseSrcBridge final : public InterleavedProcessor {
public:
    static constexpr uint32_t kDefaultMaxFrames = 2048;
    // converterType() of the polyphase stages (libsamplerate's own types are 0 to 4).
    static constexpr int kPolyphaseConverter = 100;

    explicit RnNoiseSrcBridge(const SampleRateApi& src = systemSampleRate());
    ~RnNoiseSrcBridge() override;
    RnNoiseSrcBridge(const RnNoiseSrcBridge&) = delete;
    RnNoiseSrcBridge& operator=(const RnNoiseSrcBridge&) = delete;

    // Sets up the engine for 48 kHz and the converters for fsIn, for blocks of up to
    // maxFramesIn frames (0: 2048). Logs and returns false on failure.
    bool Init(int fsIn, int channels, uint32_t maxFramesIn, RnNoiseEngine* rn);
    // False only when not ready or for a null buffer; a block that cannot be processed
    // (more than two channels, more frames than announced, another channel count than set
    // up, a converter error) is left as it came.
    bool processBlock(float* interleaved, uint32_t frames, uint32_t channels);
    void process(float* interleaved, uint32_t frames, uint32_t channels) override;
    // After a format change while running: restarts the converters, keeps the engine.
    void Reset();
    void Release();

    bool ready() const { return ready_; }
    int sampleRate() const { return fsIn_; }
    int channels() const { return channels_; }
    uint32_t maxFramesIn() const { return maxFramesIn_; }
    int converterType() const { return converterType_; }
    // Device-rate frames between an input frame and its processed output.
    uint32_t latencyFrames() const { return latencyFrames_.get(); }
    float latencyMs() const;

private:
    bool convert(bool down, const float* in, uint32_t inFrames, float* out, uint32_t outRoom, uint32_t& generated);
    bool createSampleRateConverters();
    void resetConverters();
    uint32_t measureHoldBack();
    void refillCushion();
    void updateLatency();

    const SampleRateApi& src_;
    RnNoiseEngine* engine_ = nullptr;
    int fsIn_ = 0;
    int channels_ = 0;
    bool ready_ = false;
    SRC_STATE* down_ = nullptr;
    SRC_STATE* up_ = nullptr;
    PolyphaseResampler polyDown_, polyUp_;
    int converterType_ = -1;
    // 48 kHz block, processed 48 kHz block, block converted back: capacities in floats.
    std::unique_ptr<float[]> at48_, processed48_, atDevice_;
    uint32_t capacity48_ = 0;
    uint32_t capacityDevice_ = 0;
    SampleFifo deviceQueue_;  // interleaved frames converted back, ahead of the output
    uint32_t cushionFrames_ = 0;
    uint32_t maxFramesIn_ = 0;
    Published<uint32_t> latencyFrames_{0};
};

}  // namespace kavo::dsp
