/*
 * Hands entries from many threads to one reader: claim reserves a position, publish marks its slot
 * filled, and front and pop consume it. The counters run freely and are reduced modulo kSlots only
 * to index. A claimed slot must be published, because front waits at it.
 */
#include "apo/rtlog/ApoLogRing.h"

namespace kavo::rtlog {

ApoLogRing::ApoLogRing() : slots_(new ApoLogEntry[kSlots]) {}

ApoLogEntry* ApoLogRing::claim(uint32_t& position) noexcept
{
    uint32_t w = write_.load(std::memory_order_relaxed);
    do {
        // Unsigned distance: correct across the counters' wrap-around.
        if (w - read_.load(std::memory_order_acquire) >= kSlots) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
    } while (!write_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    position = w;
    return &slots_[w % kSlots];
}

void ApoLogRing::publish(ApoLogEntry& entry, uint32_t position) noexcept
{
    entry.sequence.store(position + 1, std::memory_order_release);
}

const ApoLogEntry* ApoLogRing::front() const noexcept
{
    const uint32_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire))
        return nullptr;
    const ApoLogEntry& entry = slots_[r % kSlots];
    // A slot left from the previous round holds r + 1 - 4096, so it does not pass for the new
    // entry.
    return entry.sequence.load(std::memory_order_acquire) == r + 1 ? &entry : nullptr;
}

void ApoLogRing::pop() noexcept
{
    read_.fetch_add(1, std::memory_order_release);
}

}  // namespace kavo::rtlog
