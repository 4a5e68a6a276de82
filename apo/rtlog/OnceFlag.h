#pragma once
// A process-wide "first time" flag for log lines written once per process: the first
// caller of first() gets true, every later one false. Never cleared.

#include <atomic>

namespace kavo::apo {

class OnceFlag {
public:
    bool first() noexcept {
        int expected = 0;
        return flag_.compare_exchange_strong(expected, 1);
    }

private:
    std::atomic<int> flag_{0};
};

}  // namespace kavo::apo
