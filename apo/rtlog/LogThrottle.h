#pragma once
// A log line that may repeat per block, written at most once per interval: the stamp of the
// last line, taken by whichever thread wins the compare-exchange.

#include <atomic>
#include <cstdint>

namespace kavo::apo {

class LogThrottle {
public:
    bool due(uint64_t nowMs, uint64_t intervalMs) noexcept {
        uint64_t last = last_.load(std::memory_order_relaxed);
        return nowMs - last >= intervalMs && last_.compare_exchange_strong(last, nowMs);
    }

private:
    std::atomic<uint64_t> last_{0};
};

}  // namespace kavo::apo
