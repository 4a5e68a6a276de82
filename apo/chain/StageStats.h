#pragma once
// How long the chain and each timed stage take per block. The real-time thread adds each
// stage's time to its slot (StageTimer) and closes the block (endBlock); once a second, and
// only when a value changed, averages and maxima (floored to 10 µs) are published for the
// snapshot. Readers take the published values without retry and may see a mixture of two
// publications; the sequence only says whether and how often it was published.

#include "apo/chain/ApoClock.h"
#include "dsp/core/ChainOrder.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace kavo::apo {

// Timing slots: the whole chain, then every stage by its chain position.
inline constexpr uint32_t kChainTimingSlot = 0;
inline constexpr uint32_t kTimingSlots = 1 + uint32_t(dsp::kChainStageCount);
constexpr uint32_t timingSlot(dsp::ChainStage stage) { return 1 + uint32_t(dsp::chainPosition(stage)); }

struct StageStatsSnapshot {
    bool valid = false;
    int64_t sequence = 0;
    uint32_t rate = 0;
    uint32_t frames = 0;
    int64_t bufferUs = 0;
    std::array<int64_t, kTimingSlots> avgUs{};
    std::array<int64_t, kTimingSlots> maxUs{};
};

class StageStats {
public:
    explicit StageStats(const ApoClock* clock = &systemApoClock());
    // A new clock starts a new period.
    void setClock(const ApoClock* clock) {
        clock_ = clock;
        periodStart_ = clock->counter();
    }
    const ApoClock& clock() const { return *clock_; }

    void add(uint32_t slot, int64_t elapsedUs);
    void endBlock(uint32_t rate, uint32_t frames);
    StageStatsSnapshot readSnapshot() const;
    // One slot's published average (0 before the first publication), lock-free.
    int64_t publishedAvgUs(uint32_t slot) const noexcept { return slot < kTimingSlots ? avgUs_[slot].load() : 0; }

private:
    struct Slot {
        uint64_t count = 0, sumUs = 0, maxUs = 0;
    };
    struct Values {
        uint32_t rate = 0, frames = 0;
        int64_t bufferUs = 0;
        std::array<int64_t, kTimingSlots> avgUs{}, maxUs{};
        bool operator==(const Values&) const = default;
    };

    const ApoClock* clock_;
    std::array<Slot, kTimingSlots> slots_{};
    int64_t periodStart_;
    Values last_;
    bool havePublished_ = false;
    std::atomic<int64_t> sequence_{0};
    std::atomic<uint32_t> rate_{0}, frames_{0};
    std::atomic<int64_t> bufferUs_{0};
    std::array<std::atomic<int64_t>, kTimingSlots> avgUs_{}, maxUs_{};
};

// Times one stage of one block on the real-time stack; a null `stats` times nothing.
class StageTimer {
public:
    StageTimer(StageStats* stats, uint32_t slot) noexcept
        : stats_(stats), slot_(slot), start_(stats ? stats->clock().counter() : 0) {}
    ~StageTimer() { end(); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;
    // Adds the elapsed time once; later calls and the destructor add nothing.
    void end() noexcept;

private:
    StageStats* stats_;
    uint32_t slot_;
    int64_t start_;
};

}  // namespace kavo::apo
