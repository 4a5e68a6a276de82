#pragma once
// A debug recording of a stream's first seconds, input and output side by side, written to
// <ProgramData>/Kavo/dump when the effect is destroyed. It holds tens of megabytes per
// stream and writes files, so it is off unless KAVO_APO_DUMP names a number of seconds
// (1..60). The buffers are made at the lock, filled on the real-time thread without locks
// or allocation, and written by a thread of their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace kavo::apo {

class DebugDump {
public:
    DebugDump() = default;
    ~DebugDump();
    DebugDump(const DebugDump&) = delete;
    DebugDump& operator=(const DebugDump&) = delete;

    // KAVO_APO_DUMP as seconds; 0 when unset or not a number in 1..60.
    static uint32_t requestedSeconds();

    // Configuration thread, once per effect: buffers for `seconds` of the format and the
    // writer thread, waiting. False (nothing made) when off, already made, or the format is empty.
    bool prepare(uint32_t rate, uint32_t channels, uint32_t seconds);
    bool active() const { return state_ != nullptr; }

    // Real-time thread: the block before processing, then after; the pair advances the position.
    void recordInput(const float* samples, uint32_t frames, uint32_t channels) noexcept;
    void recordOutput(const float* samples, uint32_t frames, uint32_t channels) noexcept;

    // Wakes the writer and waits up to 2 s; a writer still running keeps the buffers alive.
    void finish();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread writer_;
};

}  // namespace kavo::apo
