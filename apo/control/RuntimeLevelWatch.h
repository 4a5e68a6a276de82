#pragma once
// Wakes the control-pipe server when the stream's levels make a "runtimeParams" event due, so
// the server sleeps until then instead of polling the levels. The server arms the watch with
// the levels its last event carried; the stream thread hands over the levels it published
// after each block, compares them (a few atomic loads, no lock, no allocation) and signals
// once per arming when either moved by 5 or more.

#include "apo/platform/ControlPipe.h"

#include <atomic>

namespace kavo::apo {

// The snapshot's "input_peak" and "delay_total".
struct RuntimeLevels {
    double inputPeak = 0.0;
    double totalDelayMs = 0.0;
};

class RuntimeLevelWatch {
public:
    // True unless both values are numbers less than 5 apart: an event is due by this level.
    static bool movedBy5(double a, double b) noexcept;

    // Server thread: signal once either level is 5 or more from `sent`.
    void arm(RuntimeLevels sent) noexcept;
    // Server thread: no signal until the next arm.
    void disarm() noexcept;
    // The descriptor the server waits on beside its client.
    const pipe::WakeSignal& signal() const { return signal_; }
    // Server thread: whether the stream side signalled since the last call.
    bool takeSignal() noexcept { return signal_.consume(); }

    // Stream thread (any thread), real-time safe: one eventfd write when it fires, else none.
    void publish(RuntimeLevels now) noexcept;

private:
    static_assert(std::atomic<double>::is_always_lock_free);
    std::atomic<bool> armed_{false};
    std::atomic<double> peak_{0.0};
    std::atomic<double> delay_{0.0};
    pipe::WakeSignal signal_;
};

}  // namespace kavo::apo
