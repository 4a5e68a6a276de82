#pragma once
// The voice chain's running order over a table of ten stages, one per chain stage: which
// stages run on a block, in which order, each one timed. The table is of the stage
// interface, so a test can stand mock stages in for the units.

#include "apo/chain/ProcessingOrder.h"
#include "apo/chain/StageStats.h"

#include "dsp/core/ChainOrder.h"
#include "dsp/core/NonFinite.h"

#include <array>
#include <cstdint>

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
};

class StagePipeline {
public:
    using Table = std::array<IChainStage*, dsp::kChainStageCount>;  // by chain position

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

    // Runs the active stages in order, timing each into `stats` (may be null). `each(stage,
    // call)` wraps every stage's call, so a caller can watch or time one stage alone.
    template <typename Each>
    void run(ChainBlock& block, StageStats* stats, Each&& each) {
        block.defaultOrder = !customOrder();
        for (const dsp::ChainStage stage : order()) {
            IChainStage* s = stages_[dsp::chainPosition(stage)];
            if (!s->active(block)) continue;
            StageTimer timer(stats, timingSlot(stage));
            each(stage, [&] {
                s->process(block);
                keepFinite(*s, block);
            });
        }
    }

    void reset() {
        for (IChainStage* s : stages_) s->reset();
    }

private:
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
};

}  // namespace kavo::apo
