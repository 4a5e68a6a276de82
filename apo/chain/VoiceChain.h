#pragma once
// The stream effect's voice chain: the ten units with their switches, the processing order,
// the noise suppressor's hold and ramp, the limiter's hand-over and the stage timers, as one
// table of stages. std-only: the effect drives it under its locks, the chain benchmark and
// the allocation test drive it directly.
//
// Writers configure in two steps so that nothing allocates under the effect's state lock:
// `prepare` builds the heavy units for a format and configuration (no lock needed), `commit`
// swaps them in and retunes the rest (state lock held exclusively); the replaced units travel
// back in the Prepared and are freed with it, after the lock. `configure` does both at once.
//
// Every stage's unit is reached through the accessors below for live changes; callers hold
// the effect's locks as for `commit`. The stages' switches are the chain's own (so that a
// switch fades, see StagePipeline.h): the units run with their records switched on
// (`stageRecord`), and a stage that is off is not run.

#include "apo/chain/ApoClock.h"
#include "apo/chain/LimiterHandover.h"
#include "apo/chain/ProcessingOrder.h"
#include "apo/chain/StagePipeline.h"
#include "apo/chain/StageStats.h"
#include "apo/contract/EffectParams.h"
#include "apo/rtlog/LogThrottle.h"

#include "dsp/rnnoise/RnNoiseUnit.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavo::apo {

struct ChainFormat {
    int rate = 48000;
    int channels = 2;
    uint32_t maxFrames = 0;  // the longest block the engine locked for; 0: not known
};

// The longest block the chain's buffers are sized for: the locked maximum, and at least the
// noise suppressor's frame hint for the rate.
uint32_t chainMaxFrames(const ChainFormat& format);

// A unit's record as the chain runs it: switched on, since the stage's switch decides.
template <class Record>
Record stageRecord(Record record) {
    record.enable = 1;
    return record;
}

// What the stages share: the clock of their log throttles and the rate the engine's input
// connection reported at the lock, for their log lines.
struct ChainContext {
    const ApoClock* clock = &systemApoClock();
    uint32_t rawInputRate = 0;
};

class DePopperStage final : public IChainStage {
public:
    explicit DePopperStage(const ChainContext& ctx) : ctx_(ctx) {}
    bool active(const ChainBlock&) const override { return enable != 0; }
    void process(ChainBlock& b) override;
    void reset() override { unit.reset(); }
    void recover() override { unit.reset(); }

    dsp::DePopper unit;
    int enable = 0;

private:
    void log(const ChainBlock& b);
    const ChainContext& ctx_;
    LogThrottle activeLog_, idleLog_;
};

// The noise suppressor. In the default order it runs as configured; in a custom order
// switching it on holds the block dry for 10 ms, then fades to wet over 30 ms, and switching
// it off fades to dry, after which the stage stops.
class RnNoiseStage final : public IChainStage {
public:
    static constexpr std::size_t kDryScratchSamples = (8192 + 256) * 8;

    bool active(const ChainBlock& b) const override {
        return (b.defaultOrder ? on != 0 : (on != 0 || wetMix_ > 0.0005f)) && unit != nullptr;
    }
    void process(ChainBlock& b) override;
    void reset() override;
    // The converters' memories; the suppressor never sees a sample that is not finite.
    void recover() override {
        if (unit) unit->bridge.Reset();
    }
    // The converters and the suppressor's queues and states, all in place.
    void restart() override;
    // Whether the unit is set up for this format and blocks of up to `maxFrames` frames, so a
    // switch-on or a load keeps it.
    bool readyFor(int rate, int channels, uint32_t maxFrames) const {
        return unit && configuredRate == rate && configuredChannels == channels && unit->bridge.maxFramesIn() >= maxFrames;
    }
    uint32_t restartFrames(const ChainBlock& b) const override;
    bool ready() const override { return unit != nullptr; }
    // A custom order keeps the suppressor's own hold and ramp.
    bool fadesItself(const ChainBlock& b) const override { return !b.defaultOrder; }
    // The smoothed voice probability while on, else -1.
    float vad() const { return on && unit ? unit->engine.vadSmooth() : -1.0f; }
    // Restarts the bridge when the blocks arrive in another format than the last one.
    void formatCheck(uint32_t rate, uint32_t channels);

    dsp::RnNoiseUnitPtr unit{dsp::makeRnNoiseUnit()};
    int on = 0;                               // switched on and initialised
    int configuredRate = 0, configuredChannels = 0;
    uint32_t rate = 0, channels = 0;          // also follow the blocks

private:
    void crossfaded(ChainBlock& b);
    float wetMix_ = 0.0f;                      // custom order only: wet share
    uint32_t holdSamples_ = 480;              // dry frames left before a fade-in starts
    bool restarted_ = false;                  // the hold must also cover the restart
    std::unique_ptr<float[]> dryScratch_{new float[kDryScratchSamples]()};
};

class EqStage final : public IChainStage {
public:
    bool active(const ChainBlock&) const override { return enable != 0; }
    void process(ChainBlock& b) override { unit.process(b.samples, b.frames, b.channels); }
    void reset() override { unit.reset(); }
    void recover() override { unit.clearMemories(); }

    dsp::EqChain unit;
    int enable = 0;
};

class DeEsserStage final : public IChainStage {
public:
    explicit DeEsserStage(const ChainContext& ctx) : ctx_(ctx) {}
    bool active(const ChainBlock&) const override { return enable != 0; }
    void process(ChainBlock& b) override;
    void reset() override { unit.reset(); }
    void recover() override { unit.reset(); }

    dsp::DeEsser unit;
    int enable = 0;

private:
    void log(const ChainBlock& b);
    const ChainContext& ctx_;
    LogThrottle activeLog_, idleLog_;
};

class NoiseGateStage final : public IChainStage {
public:
    bool active(const ChainBlock&) const override { return enable != 0; }
    void process(ChainBlock& b) override { unit.processBlock(b.samples, b.frames); }
    void reset() override { unit.reset(); }
    void recover() override { unit.reset(); }

    dsp::NoiseGate unit;
    int enable = 0;
};

class AutoGainStage final : public IChainStage {
public:
    explicit AutoGainStage(const ChainContext& ctx) : ctx_(ctx) {}
    bool active(const ChainBlock&) const override { return enable != 0; }
    void process(ChainBlock& b) override;
    void reset() override { unit.reset(); }
    void recover() override { unit.reset(); }

    dsp::AutoGain unit;
    int enable = 0;

private:
    void log(const ChainBlock& b);
    const ChainContext& ctx_;
    LogThrottle activeLog_, idleLog_;
};

class CompressorStage final : public IChainStage {
public:
    bool active(const ChainBlock&) const override { return enable != 0; }
    void process(ChainBlock& b) override { unit.process(b.samples, b.frames, b.channels); }
    void reset() override { unit.reset(); }
    void recover() override { unit.reset(); }

    dsp::Compressor unit;
    int enable = 0;
};

class ReverbCompressorStage final : public IChainStage {
public:
    explicit ReverbCompressorStage(const ChainContext& ctx) : ctx_(ctx) {}
    bool active(const ChainBlock&) const override { return enable != 0 && unit != nullptr; }
    void process(ChainBlock& b) override;
    void reset() override {
        if (unit && unit->configured()) unit->reset();
    }
    // Once configured, the unit's reset reuses its transforms and storage.
    void recover() override { reset(); }
    uint32_t restartFrames(const ChainBlock&) const override {
        return unit && unit->configured() ? dsp::ReverbCompressor::kLatencySamples : 0;
    }
    bool ready() const override { return unit != nullptr; }

    std::unique_ptr<dsp::ReverbCompressor> unit = std::make_unique<dsp::ReverbCompressor>();
    int enable = 0;

private:
    void log(const ChainBlock& b);
    const ChainContext& ctx_;
    LogThrottle log_;
};

class IrReverbStage final : public IChainStage {
public:
    explicit IrReverbStage(const ChainContext& ctx) : ctx_(ctx) {}
    bool active(const ChainBlock&) const override { return enable != 0 && unit != nullptr; }
    void process(ChainBlock& b) override;
    void reset() override {
        if (unit) unit->reset();
    }
    // The unit's reset keeps the storage of its delay lines.
    void recover() override { reset(); }
    bool ready() const override { return unit != nullptr; }

    std::unique_ptr<dsp::IrReverb> unit = dsp::makeIrReverb();
    int enable = 0;

private:
    void log(const ChainBlock& b);
    const ChainContext& ctx_;
    LogThrottle log_;
};

class LimiterStage final : public IChainStage {
public:
    bool active(const ChainBlock&) const override { return enable != 0 && unit != nullptr; }
    void process(ChainBlock& b) override { handover.process(unit.get(), b.samples, b.frames, b.channels); }
    void reset() override {
        if (unit) unit->reset();
    }
    // The units' resets keep the storage of their delay lines.
    void recover() override {
        reset();
        handover.recover();
    }
    uint32_t restartFrames(const ChainBlock&) const override { return unit ? unit->lookaheadFrames() : 0; }
    bool ready() const override { return unit != nullptr; }

    std::unique_ptr<dsp::Limiter> unit = dsp::makeLimiter();
    int enable = 0;
    LimiterHandover handover;  // a new look-ahead fades the replaced unit out
};

// Whether `record` needs another limiter than `unit`: the look-ahead sizes its delay line.
inline bool limiterNeedsNewUnit(const dsp::Limiter* unit, const dsp::LimiterParams& record) {
    return !unit || std::fabs(record.lookahead_ms - unit->params().lookahead_ms) > 0.001f;
}

class VoiceChain {
public:
    // The heavy units of one configuration, built outside the effect's locks; after `commit`
    // it holds the units they replaced.
    struct Prepared {
        ChainFormat format;
        const EffectParams* params = nullptr;
        // A whole new configuration (a lock, the first load), heard as configured from its
        // first block; else a retune of the running chain, which keeps its run state.
        bool fresh = true;
        std::vector<float> limiterScratch;  // a retune's limiter hand-over
        std::unique_ptr<dsp::IrReverb> irReverb;
        std::unique_ptr<dsp::ReverbCompressor> reverbCompressor;
        std::unique_ptr<dsp::Limiter> limiter;
        std::unique_ptr<dsp::Limiter> fadingLimiter;  // after commit: a hand-over's old unit
        dsp::RnNoiseUnitPtr rnnoise;
        bool rnnoiseReady = false;
        ProcessingOrder order;
        // The dry copy of a switch's crossfade; after commit, the buffer it replaced.
        std::unique_ptr<float[]> dryScratch;
        std::size_t dryScratchSamples = 0;
    };

    VoiceChain();
    VoiceChain(const VoiceChain&) = delete;
    VoiceChain& operator=(const VoiceChain&) = delete;

    // Allocates and logs the heavy units' configuration; touches no chain. `params` must
    // outlive the commit.
    static Prepared prepare(const ChainFormat& format, const EffectParams& params);
    // A new configuration for the running chain (a reload of the file): at the format the
    // chain runs at, only what cannot be retuned in place is built (a limiter for a new
    // look-ahead, a noise suppressor not set up yet); at another format, or before any
    // configuration, everything, as `prepare`. Reads the units' records: the caller keeps
    // other writers out (the effect's configuration mutex, and its state lock shared).
    Prepared prepareRetune(const ChainFormat& format, const EffectParams& params) const;
    // Every switch, record and unit of the prepared configuration; the order too. A retune
    // keeps every unit's run state, switches fade as live switches do, and a rebuilt limiter
    // that is heard fades out behind its successor, so a retune that changes nothing changes
    // no sample.
    void commit(Prepared& prepared);
    void configure(const ChainFormat& format, const EffectParams& params) {
        Prepared p = prepare(format, params);
        commit(p);
    }
    // Back to the state the last configuration left, every stage (writer thread).
    void reset() { pipeline_.reset(); }

    // Real-time thread: runs the active stages in order over the interleaved block, each one
    // timed, and closes the block in the stage statistics.
    void process(float* samples, uint32_t frames, uint32_t channels, uint32_t rate) {
        process(samples, frames, channels, rate, [](dsp::ChainStage, auto&& call) { call(); });
    }
    // The same with `each(stage, call)` around every stage's call.
    template <typename Each>
    void process(float* samples, uint32_t frames, uint32_t channels, uint32_t rate, Each&& each) {
        // A suppressor about to be switched back on still holds the probability of the audio
        // before its switch-off: none until it has run again.
        const float vad = pipeline_.heard(dsp::ChainStage::RnNoise) ? rnnoise_.vad() : -1.0f;
        ChainBlock block{samples, frames, channels, rate, true, vad};
        gate_.unit.setVadProbability(block.vad);
        pipeline_.run(block, &stats_, each);
        stats_.endBlock(rate, frames);
    }

    // Replaces the clock of the timers and log throttles; only before the first block.
    void setClock(const ApoClock* clock) {
        context_.clock = clock;
        stats_.setClock(clock);
    }
    void setRawInputRate(uint32_t rate) { context_.rawInputRate = rate; }

    // Swaps in `unit`, a limiter built for a new look-ahead (state lock held exclusively).
    // While the stage is heard the replaced unit fades out behind it; the unit to free after
    // the lock comes back in `unit`.
    void replaceLimiter(std::unique_ptr<dsp::Limiter>& unit, std::vector<float>& scratch, int rate);

    void setOrder(ProcessingOrder order) { pipeline_.setOrder(std::move(order)); }
    const ProcessingOrder& order() const { return pipeline_.order(); }

    StageStats& stageStats() { return stats_; }
    const StageStats& stageStats() const { return stats_; }

    DePopperStage& dePopper() { return dePopper_; }
    RnNoiseStage& rnnoise() { return rnnoise_; }
    EqStage& eq() { return eq_; }
    DeEsserStage& deEsser() { return deEsser_; }
    NoiseGateStage& gate() { return gate_; }
    AutoGainStage& autoGain() { return autoGain_; }
    CompressorStage& compressor() { return compressor_; }
    ReverbCompressorStage& reverbCompressor() { return reverbCompressor_; }
    IrReverbStage& irReverb() { return irReverb_; }
    LimiterStage& limiter() { return limiter_; }

private:
    void takeRnNoise(Prepared& prepared);

    ChainContext context_;
    ChainFormat format_;      // as last configured
    bool configured_ = false;
    DePopperStage dePopper_{context_};
    RnNoiseStage rnnoise_;
    EqStage eq_;
    DeEsserStage deEsser_{context_};
    NoiseGateStage gate_;
    AutoGainStage autoGain_{context_};
    CompressorStage compressor_;
    ReverbCompressorStage reverbCompressor_{context_};
    IrReverbStage irReverb_{context_};
    LimiterStage limiter_;
    StagePipeline pipeline_;
    StageStats stats_;
};

}  // namespace kavo::apo
