/*
 * Gathers per-slot block times over periods of about a second and publishes their averages and
 * maxima when they differ from the last set. StageTimer feeds add(), endBlock() closes the period,
 * and readSnapshot() reads only the atomics. The gathering fields are plain, so add() and
 * endBlock() belong on one thread.
 */
#include "apo/chain/StageStats.h"

#include <algorithm>
#include <ctime>

namespace kavo::apo {

namespace {

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

uint64_t monotonicMs() { return static_cast<uint64_t>(monotonicNs() / 1'000'000); }

const ApoClock g_systemClock{&monotonicNs, 1'000'000'000, &monotonicMs};

// 37 becomes 30; coarse values keep small jitter from causing a publication.
int64_t floorTo10(uint64_t us) { return static_cast<int64_t>(us - us % 10); }

}  // namespace

const ApoClock& systemApoClock() { return g_systemClock; }

// The clock is read here, so it must not be null.
StageStats::StageStats(const ApoClock* clock) : clock_(clock), periodStart_(clock->counter()) {}

void StageStats::add(uint32_t slot, int64_t elapsedUs) {
    if (slot >= kTimingSlots) return;
    Slot& s = slots_[slot];
    const auto us = static_cast<uint64_t>(std::max<int64_t>(elapsedUs, 0));
    s.count += 1;
    s.sumUs += us;
    s.maxUs = std::max(s.maxUs, us);
}

void StageTimer::end() noexcept {
    if (!stats_) return;
    const ApoClock& clock = stats_->clock();
    // 480000 ticks at a frequency of 1'000'000'000 are 480 µs.
    const int64_t elapsed = clock.frequency > 0 ? (clock.counter() - start_) * 1'000'000 / clock.frequency : 0;
    stats_->add(slot_, elapsed);
    // Marks the timer as spent, so the destructor adds nothing after an explicit end().
    stats_ = nullptr;
}

void StageStats::endBlock(uint32_t rate, uint32_t frames) {
    const int64_t now = clock_->counter();
    if (periodStart_ == 0) periodStart_ = now;
    if (clock_->frequency <= 0) return;
    if ((now - periodStart_) * 1'000'000 / clock_->frequency < 1'000'000) return;

    Values v;
    v.rate = rate;
    v.frames = frames;
    // 480 frames at 48000 Hz last 10000 µs.
    v.bufferUs = rate ? int64_t(frames) * 1'000'000 / rate : 0;
    for (uint32_t k = 0; k < kTimingSlots; ++k) {
        v.avgUs[k] = slots_[k].count ? floorTo10(slots_[k].sumUs / slots_[k].count) : 0;
        v.maxUs[k] = floorTo10(slots_[k].maxUs);
    }
    if (!havePublished_ || !(v == last_)) {
        rate_.exchange(v.rate);
        frames_.exchange(v.frames);
        bufferUs_.exchange(v.bufferUs);
        for (uint32_t k = 0; k < kTimingSlots; ++k) {
            avgUs_[k].exchange(v.avgUs[k]);
            maxUs_[k].exchange(v.maxUs[k]);
        }
        // Raised after the values are stored, so a reader that sees a non-zero sequence finds at
        // least one full set written.
        sequence_.fetch_add(1);
        last_ = v;
        havePublished_ = true;
    }
    // The period restarts even when nothing was published.
    slots_.fill({});
    periodStart_ = now;
}

StageStatsSnapshot StageStats::readSnapshot() const {
    StageStatsSnapshot s;
    s.sequence = sequence_.load();
    s.valid = s.sequence != 0;
    if (!s.valid) return s;
    s.rate = rate_.load();
    s.frames = frames_.load();
    s.bufferUs = bufferUs_.load();
    for (uint32_t k = 0; k < kTimingSlots; ++k) {
        s.avgUs[k] = avgUs_[k].load();
        s.maxUs[k] = maxUs_[k].load();
    }
    return s;
}

}  // namespace kavo::apo
