#pragma once
// Lowers the room's reverberation around the talker while protecting the direct voice.
// Every 256 samples it analyses the last 1024 samples of the first two channels, estimates
// per bin the noise, an early and a late reverberant tail and the direct sound, turns their
// relation into a smoothed gain per bin, resynthesises by overlap-add and crossfades the
// result with the dry signal. Both paths lag the input by 1536 samples.

#include "dsp/core/ParamTable.h"
#include "dsp/core/InterleavedProcessor.h"
#include "dsp/core/Published.h"
#include "dsp/core/RealFft.h"
#include "dsp/core/SampleFifo.h"

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavo::dsp {

// Section "reverb_compressor"; field names are the JSON keys; the defaults are the record's.
struct ReverbCompressorParams {
    int32_t enable = 0;
    float max_reduction_db = 9.0f;
    float sensitivity = 0.55f;
    float absolute_floor_db = -70.5f;
    float tail_ms = 900.0f;
    float attack_ms = 18.0f;
    float release_ms = 190.0f;
    float detector_low_hz = 220.0f;
    float detector_high_hz = 7000.0f;
    float low_preserve_hz = 180.0f;
    float low_preserve_amount = 0.82f;
    float high_damping_hz = 4200.0f;
    float high_damping_db = 6.0f;
    float voice_protect = 0.84f;
    float artifact_smooth = 0.7f;
    float vad_probability = -1.0f; // below 0: no voice information
    float amount = 1.0f;
    float mix = 0.85f;
    int32_t link_channels = 1;
};

// The record's fields: key, member, loader fallback and range (dsp/core/ParamTable.h).
namespace Reverbcompressor_table {
using R = ReverbCompressorParams;
inline constexpr ParamField<R> kAll[] = {
    enableField(&R::enable, false),
    realField("amount", &R::amount, 0.0f, 1.0f),
    realField("max_reduction_db", &R::max_reduction_db, 0.0f, 30.0f),
    realField("sensitivity", &R::sensitivity, 0.0f, 1.0f),
    realField("absolute_floor_db", &R::absolute_floor_db, -90.0f, -24.0f),
    realField("tail_ms", &R::tail_ms, 80.0f, 1800.0f),
    realField("attack_ms", &R::attack_ms, 1.0f, 200.0f),
    realField("release_ms", &R::release_ms, 20.0f, 2000.0f),
    realField("detector_low_hz", &R::detector_low_hz, 60.0f, 1000.0f),
    // At least 300 Hz above the low edge (sanitizeParams).
    realField("detector_high_hz", &R::detector_high_hz, 1200.0f, 12000.0f),
    realField("low_preserve_hz", &R::low_preserve_hz, 60.0f, 500.0f),
    realField("low_preserve_amount", &R::low_preserve_amount, 0.0f, 1.0f),
    realField("high_damping_hz", &R::high_damping_hz, 1500.0f, 12000.0f),
    realField("high_damping_db", &R::high_damping_db, 0.0f, 18.0f),
    realField("voice_protect", &R::voice_protect, 0.0f, 1.0f),
    realField("artifact_smooth", &R::artifact_smooth, 0.0f, 1.0f),
    realField("vad_probability", &R::vad_probability, -1.0f, 1.0f),
    realField("mix", &R::mix, 0.0f, 1.0f),
    switchField("link_channels", &R::link_channels, false),
};
}  // namespace Reverbcompressor_table
inline constexpr ParamTable<ReverbCompressorParams> kReverbCompressorFields{Reverbcompressor_table::kAll};

// Stored once per analysis hop.
struct ReverbCompressorMetrics {
    Published<float> latency_ms{32.0f};
    Published<float> gain_reduction_db{0.0f};
    Published<float> target_reduction_db{0.0f};
    Published<float> tail_confidence{0.0f};
    Published<float> residual_tail_confidence{0.0f};
    Published<float> direct_db{-120.0f};
    Published<float> room_db{-120.0f};
    Published<float> tail_score_db{-120.0f};
    Published<float> noise_floor_db{-120.0f};
    Published<float> voice_protect{0.0f};
    Published<float> learning_gate{0.0f};
    Published<float> low_reduction_db{0.0f};
    Published<float> mid_reduction_db{0.0f};
    Published<float> high_reduction_db{0.0f};
};

class ReverbCompressor final : public InterleavedProcessor {
public:
    static constexpr int kFftSize = 1024;
    static constexpr int kBins = kFftSize / 2 + 1;
    static constexpr int kPaddedBins = 520; // whole groups of eight for the per-bin law
    static constexpr int kHop = 256;
    static constexpr int kLatencySamples = 1536;
    // Each channel's dry and processed queues: above the 1536 + 256 the dry one holds at most.
    static constexpr uint32_t kQueueCapacity = 2048;

    ReverbCompressor();
    ~ReverbCompressor() override;

    static void sanitizeParams(ReverbCompressorParams* params);
    void configure(int sampleRate, int channels, const ReverbCompressorParams& params);
    // Retunes, keeping every buffer, queue, estimate and counter.
    void setParams(const ReverbCompressorParams& params);
    // Clears the queues and the trackers, keeping the format and the record (configures again,
    // which builds the transforms anew: not for the real-time thread).
    void reset() { configure(static_cast<int>(sampleRate_), channels_, params_); }
    void process(float* interleaved, uint32_t frames, uint32_t channels) override { processBlock(interleaved, frames, channels); }
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    const ReverbCompressorParams& params() const { return params_; }
    const ReverbCompressorMetrics& metrics() const { return metrics_; }
    float sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    bool configured() const { return fft_ != nullptr; }
    // The smoothed gain of bin b of the state set s (0, or 1 for the second channel when unlinked).
    float binGain(int set, int bin) const { return state_[set].gain[bin]; }

private:
    struct Channel {
        // The last 1024 inputs: a ring written twice, at pos and pos + 1024, so that
        // window[pos .. pos + 1023] is always the whole of it in order.
        std::vector<float> window;
        size_t windowPos = 0; // the oldest sample
        std::vector<std::complex<float>> bins;   // kBins
        std::vector<float> power;                // kPaddedBins
        // 1280, a ring of five hops: the hop emitted next starts at overlapStart (a multiple
        // of kHop), and each analysis adds its window from there on.
        std::vector<float> overlapAdd;
        int overlapStart = 0;
        SampleFifo processed, dry; // kQueueCapacity each, sized in configure
    };
    // Per-bin estimates that each channel has of its own, or both share when linked
    // (kPaddedBins each; the padding bins are computed and ignored).
    struct BinState {
        std::vector<float> early, previous, gain; // A, B, G
        std::vector<float> previousLog;           // log2(B + 1e-12)
    };

    void applyValues(const ReverbCompressorParams& params);
    void deriveBinWeights();
    void analyse(int channels);
    // Steps 8.1 to 8.15 for one channel, eight bins at a time.
    struct HopValues;
    void applyBinLaw(Channel& channel, BinState& state, const HopValues& hop);
    void emit(int channels);

    ReverbCompressorParams params_;
    bool enabled_ = false;
    bool linked_ = true;
    float sampleRate_ = 48000.0f;
    int channels_ = 2;
    float mix_ = 0.85f, mixTarget_ = 0.85f;
    float glideStep_ = 0.0f;
    int hopCount_ = 0;

    // Per-hop constants.
    float kTail_ = 0.0f, kAttack_ = 0.0f, kRelease_ = 0.0f, kOnset_ = 0.0f;
    float floorPower_ = 0.0f;
    int voiceHoldHops_ = 1, learningHoldHops_ = 1;

    std::unique_ptr<RealFft> fft_;
    std::vector<float> analysisWindow_; // sqrt-Hann, 1024
    // Per emitted hop, the sum of the squared windows that overlap it: a row of kHop for each
    // of the first hops after a configuration, the last row for every hop after them.
    static constexpr int kNormalisationRows = kFftSize / kHop;
    std::vector<float> normalisation_;
    int normalisationRow_ = 0;
    std::vector<float> scratch_;        // 1024
    std::array<Channel, 2> channel_;
    std::array<BinState, 2> state_;
    std::vector<float> noise_, lateTail_; // N, T (shared)
    std::vector<float> mixPower_;         // S, the channels' mean power

    // Weights per bin that depend only on the rate and the values (kPaddedBins each).
    // Folded where the law only combines them, with the same rounding: weightAB_ the larger
    // of weights A and B, depth_ the high damping plus the largest reduction.
    std::vector<float> binHz_, detectorWeight_, bandWeight_, lowPreserve_, depth_;
    std::vector<float> weightAB_, weightC_;
    std::array<std::vector<float>, 3> bandMask_; // 1 in the bins of the low, mid and high band
    std::vector<float> realBin_;                 // 1 for bins 0..512, 0 for the padding
    // Per group of eight bins: the band all eight lie in, or -1 where the group holds bins of
    // two bands or padding (then the masks above weigh each bin).
    std::array<int8_t, kPaddedBins / 8> groupBand_{};
    std::array<int, 3> bandCount_{};

    // The per-hop trackers of the per-bin law.
    struct Trackers {
        float reduction = 0, target = 0, tail = 0, residual = 0, protect = 0, learning = 0;
        std::array<float, 3> bandSum{};
    };
    Trackers trackers_;

    float previousMean_ = 1e-12f;
    int voiceHold_ = 0, learningHold_ = 0;

    ReverbCompressorMetrics metrics_;
};

} // namespace kavo::dsp
