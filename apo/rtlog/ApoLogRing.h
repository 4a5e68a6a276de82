#pragma once
// The lock-free ring between the threads that log and the one writer thread. Any number of
// threads claim positions at once; only the writer consumes, strictly in claim order.

#include <atomic>
#include <cstdint>
#include <memory>

namespace kavo::rtlog {

enum ApoLogKind : uint8_t {
    kLogLine = 0,
    kLogOpenFile = 1,
    kLogCloseFile = 2,
};

struct ApoLogEntry {
    int64_t time = 0;  // monotonic clock, ns, when the call was made
    uint32_t threadId = 0;
    uint8_t level = 0;
    uint8_t kind = kLogLine;
    char tag[16] = {};
    char text[384] = {};
    // Position + 1 once the claiming thread has written the whole slot.
    std::atomic<uint32_t> sequence{0};
};

class ApoLogRing {
public:
    static constexpr uint32_t kSlots = 4096;

    ApoLogRing();

    // Claims the next position. When kSlots messages are still unread the claim is refused
    // and counted as dropped; nothing is left behind for the writer.
    ApoLogEntry* claim(uint32_t& position) noexcept;
    // Marks a claimed slot as completely written.
    void publish(ApoLogEntry& entry, uint32_t position) noexcept;

    // Writer side: the slot at the read position once it is complete, else null.
    const ApoLogEntry* front() const noexcept;
    void pop() noexcept;

    int32_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    std::unique_ptr<ApoLogEntry[]> slots_;
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
    std::atomic<int32_t> dropped_{0};
};

}  // namespace kavo::rtlog
