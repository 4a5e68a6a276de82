#pragma once
// The equaliser unit: up to seven filter bands (peaking, shelves, high and low pass) in
// series on every channel, with filter memories per channel for up to eight channels.
// Coefficients and memories are double precision. configure() redesigns the coefficients
// and keeps the memories, so band edits while audio runs do not click.

#include "dsp/core/InterleavedProcessor.h"

#include <array>
#include <cstdint>

namespace kavo::dsp {

enum EqBandType : uint8_t {
    kEqPeaking = 0,
    kEqLowShelf = 1,
    kEqHighShelf = 2,
    kEqHighPass = 3,
    kEqLowPass = 4,
};

// One band as its owner stores and passes it; any other type code disables the band.
struct EqBandParams {
    uint32_t enable = 0;   // non-zero on
    uint8_t type = kEqPeaking;
    float freq = 1000.0f;  // corner or centre, Hz
    float gainDb = 0.0f;   // peaking and shelves
    float q = 0.707f;      // peaking, and the single section of high and low pass
    float s = 1.0f;        // shelf slope
    int32_t order = 2;
};
static_assert(sizeof(EqBandParams) == 28, "seven 4-byte slots");

class EqChain final : public InterleavedProcessor {
public:
    static constexpr int kBands = 7;
    static constexpr int kMaxChannels = 8;

    struct Biquad {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // a0 normalised to 1
        double z1 = 0.0, z2 = 0.0;
    };

    // One band on one channel: its parameters, the derived filter and its memories.
    struct BandState {
        EqBandParams params;
        bool firstOrderActive = false;
        bool firstOrderHighPass = false;
        double g = 1.0, a = 0.0;    // first-order gain and pole
        double x1 = 0.0, y1 = 0.0;  // first-order memories
        int sections = 0;           // biquad sections in use, 0..2
        Biquad biquad[2];
    };

    EqChain();

    // `bands` points at seven bands, or is null for the band defaults. A channel count outside
    // 1..8 or a rate of 0 or below resets the chain, which then passes audio through.
    void configure(float sampleRate, uint32_t channels, const EqBandParams* bands);
    // The units' common form: the seven bands as one record.
    using Bands = std::array<EqBandParams, kBands>;
    void configure(int sampleRate, int channels, const Bands& bands) {
        configure(static_cast<float>(sampleRate), static_cast<uint32_t>(channels), bands.data());
    }
    void reset();
    void process(float* interleaved, uint32_t frames, uint32_t channels) override;
    void processBlock(float* interleaved, uint32_t frames, uint32_t channels);

    // Redesigns the filter of one state from its parameters; memories are kept.
    static void designBand(BandState& state, float sampleRate);

    uint32_t channels() const { return channels_; }
    const BandState& state(int band, int channel) const { return states_[band][channel]; }

private:
    std::array<std::array<BandState, kMaxChannels>, kBands> states_{};
    float sampleRate_ = 48000.0f;
    uint32_t channels_ = 0;
    bool anyEnabled_ = false;
};

}  // namespace kavo::dsp
