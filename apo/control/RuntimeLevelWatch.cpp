#include "apo/control/RuntimeLevelWatch.h"

#include <cmath>

namespace kavo::apo {

bool RuntimeLevelWatch::movedBy5(double a, double b) noexcept { return !(std::fabs(a - b) < 5.0); }

void RuntimeLevelWatch::arm(RuntimeLevels sent) noexcept {
    peak_.store(sent.inputPeak, std::memory_order_relaxed);
    delay_.store(sent.totalDelayMs, std::memory_order_relaxed);
    armed_.store(true, std::memory_order_release);
}

void RuntimeLevelWatch::disarm() noexcept { armed_.store(false, std::memory_order_relaxed); }

void RuntimeLevelWatch::publish(RuntimeLevels now) noexcept {
    if (!armed_.load(std::memory_order_acquire)) return;
    // A re-arm meanwhile may mix old and new values: at worst the server checks once for
    // nothing, or the next block signals.
    if (!movedBy5(now.inputPeak, peak_.load(std::memory_order_relaxed)) &&
        !movedBy5(now.totalDelayMs, delay_.load(std::memory_order_relaxed)))
        return;
    if (armed_.exchange(false, std::memory_order_acq_rel)) signal_.signal();
}

}  // namespace kavo::apo
