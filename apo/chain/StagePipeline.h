#pragma once
// The voice chain's running order over a table of ten stages, one per chain stage: which
// stages run on a block, in which order, each one timed. The table is of the stage
// interface, so a test can stand mock stages in for the units.
//
// Switching a stage is heard as a crossfade, one mechanism for every stage. Off to on: the
// stage first clears every memory of earlier audio in place (`restart`, never allocating),
// the dry block is heard while the restarted stage's delay fills (`restartFrames`), then the
// output fades from dry to wet over kSwitchFadeMs. On to off: the stage keeps running while
// the output fades from wet to dry, then stops. A stage that fades its own switch (the noise
// suppressor in a custom order) is only restarted.

#include "apo/chain/ProcessingOrder.h"
#include "apo/chain/StageStats.h"

#include "dsp/core/ChainOrder.h"
#include "dsp/core/NonFinite.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kavo::apo {

// One block on its way through the chain.
struct ChainBlock {
    float* samples = nullptr;  // interleaved, processed in place
    uint32_t frames = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    // The default order runs the stages as they were configured; a custom order also fades
    // the noise suppressor in and out (see RnNoiseStage).
    bool defaultOrder = true;
    // The noise suppressor's smoothed voice probability before the block, -1 while it is off.
    float vad = -1.0f;
};

class IChainStage {
public:
    virtual ~IChainStage() = default;
    // Whether the stage runs on this block: its switch, and whatever else it needs to run.
    virtual bool active(const ChainBlock& block) const = 0;
    // Real-time thread: never allocates, opens files or waits.
    virtual void process(ChainBlock& block) = 0;
    // Writer thread: back to the state the last configuration left.
    virtual void reset() = 0;
    // Real-time thread: clears the run state (memories, envelopes, delay lines) after the
    // stage gave a sample that is not finite; keeps the configuration. Never allocates.
    virtual void recover() = 0;
    // Real-time thread, as the stage is switched back on: forgets all earlier audio (delay
    // lines, queues, overlaps), so none of it comes out again. Never allocates.
    virtual void restart() { recover(); }
    // Frames after `restart` whose output holds none of the new audio yet (the stage's delay).
    virtual uint32_t restartFrames(const ChainBlock&) const { return 0; }
    // Whether `process` may be called at all (its unit exists), whatever the switch says.
    virtual bool ready() const { return true; }
    // Whether the stage fades its own switch on this block.
    virtual bool fadesItself(const ChainBlock&) const { return false; }
};

class StagePipeline {
public:
    using Table = std::array<IChainStage*, dsp::kChainStageCount>;  // by chain position
    static constexpr float kSwitchFadeMs = 8.0f;

    explicit StagePipeline(const Table& stages) : stages_(stages) {}

    // Empty: the default order.
    void setOrder(ProcessingOrder order) { swapOrder(order); }
    // The comparison with the default runs here, on the writer, not on every block.
    void swapOrder(ProcessingOrder& order) {
        order_.swap(order);
        custom_ = !order_.empty() && order_ != defaultProcessingOrder();
    }
    const ProcessingOrder& order() const { return order_.empty() ? defaultProcessingOrder() : order_; }
    bool customOrder() const { return custom_; }

    // The dry copy a crossfade needs, `samples` floats (allocated by the caller outside the
    // effect's locks); the replaced buffer comes back in `buffer`. A longer block switches
    // at once.
    void swapDryScratch(std::unique_ptr<float[]>& buffer, std::size_t& samples) {
        dry_.swap(buffer);
        std::swap(dryCapacity_, samples);
    }

    // Every stage heard as switched now, without a fade: a configuration is heard as
    // configured from its first block.
    void settle() {
        ChainBlock block;
        block.defaultOrder = !customOrder();
        for (std::size_t at = 0; at < stages_.size(); ++at) {
            const bool on = stages_[at]->ready() && stages_[at]->active(block);
            switches_[at] = {on, on ? 1.0f : 0.0f, 0};
        }
    }

    // Runs the active stages in order, timing each into `stats` (may be null). `each(stage,
    // call)` wraps every stage's call, so a caller can watch or time one stage alone.
    template <typename Each>
    void run(ChainBlock& block, StageStats* stats, Each&& each) {
        block.defaultOrder = !customOrder();
        for (const dsp::ChainStage stage : order()) {
            const std::size_t at = dsp::chainPosition(stage);
            IChainStage* s = stages_[at];
            Switch& sw = switches_[at];
            if (!s->ready()) {
                sw = {};
                continue;
            }
            const bool on = s->active(block);
            // Off, or faded out: the stage is not heard.
            if (!on && sw.wet <= 0.0f) {
                sw.on = false;
                continue;
            }
            // Switched off with no fade of ours to run: it stops at once.
            if (!on && (s->fadesItself(block) || !fits(block))) {
                sw = {};
                continue;
            }
            const bool restart = on && !sw.on && sw.wet <= 0.0f;
            sw.on = on;
            StageTimer timer(stats, timingSlot(stage));
            each(stage, [&] {
                if (restart) {
                    s->restart();
                    sw.hold = s->restartFrames(block);
                }
                const bool steady = on && sw.wet >= 1.0f && sw.hold == 0;
                if (steady || s->fadesItself(block) || !fits(block)) {
                    // A block the dry copy cannot hold switches at once.
                    sw.wet = on ? 1.0f : 0.0f;
                    sw.hold = 0;
                    if (on) runStage(*s, block);
                    return;
                }
                const std::size_t count = std::size_t(block.frames) * block.channels;
                std::memcpy(dry_.get(), block.samples, count * sizeof(float));
                runStage(*s, block);
                crossfade(sw, block, on);
            });
        }
    }

    void reset() {
        for (IChainStage* s : stages_) s->reset();
        settle();
    }

    // Whether the stage was heard on the last block (switched on, or still fading out).
    bool heard(dsp::ChainStage stage) const {
        const Switch& sw = switches_[dsp::chainPosition(stage)];
        return sw.on || sw.wet > 0.0f;
    }

private:
    // How one stage's switch is heard: the last switch seen, the wet share of the output,
    // and the dry frames still to come before a fade-in starts.
    struct Switch {
        bool on = false;
        float wet = 0.0f;
        uint32_t hold = 0;
    };

    bool fits(const ChainBlock& block) const {
        return dry_ && std::size_t(block.frames) * block.channels <= dryCapacity_;
    }

    static void runStage(IChainStage& s, ChainBlock& block) {
        s.process(block);
        keepFinite(s, block);
    }

    // The processed block in place, mixed with the dry copy frame by frame.
    void crossfade(Switch& sw, ChainBlock& block, bool on) const {
        const float step = block.rate ? 1.0f / (float(block.rate) * kSwitchFadeMs * 0.001f) : 1.0f;
        float wet = sw.wet;
        uint32_t hold = sw.hold;
        for (uint32_t f = 0; f < block.frames; ++f) {
            if (!on) wet = std::max(0.0f, wet - step);
            else if (hold > 0) --hold;
            else wet = std::min(1.0f, wet + step);
            float* out = block.samples + std::size_t(f) * block.channels;
            const float* dry = dry_.get() + std::size_t(f) * block.channels;
            for (uint32_t c = 0; c < block.channels; ++c) out[c] = dry[c] + wet * (out[c] - dry[c]);
        }
        sw.wet = wet;
        sw.hold = hold;
    }

    // A stage whose output is not finite starts again from a clear state, and the block goes
    // on with those samples silent, so neither this stage nor the next keeps the fault.
    static void keepFinite(IChainStage& s, ChainBlock& block) {
        const std::size_t count = std::size_t(block.frames) * block.channels;
        if (dsp::allFinite(block.samples, count)) return;
        s.recover();
        dsp::zeroNonFinite(block.samples, count);
    }

    Table stages_;
    ProcessingOrder order_;
    bool custom_ = false;
    std::array<Switch, dsp::kChainStageCount> switches_{};
    std::unique_ptr<float[]> dry_;
    std::size_t dryCapacity_ = 0;
};

}  // namespace kavo::apo
