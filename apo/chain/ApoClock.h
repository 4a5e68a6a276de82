#pragma once
// The effect's two clocks: a high-resolution counter for stage timing and a millisecond
// tick count for log throttles. Both are monotonic. Tests hand the effect their own.

#include <cstdint>

namespace kavo::apo {

struct ApoClock {
    int64_t (*counter)();    // counter value, `frequency` per second
    int64_t frequency;       // 0: every elapsed time counts as 0
    uint64_t (*tickMs)();    // milliseconds
};

// CLOCK_MONOTONIC in nanoseconds and milliseconds.
const ApoClock& systemApoClock();

}  // namespace kavo::apo
