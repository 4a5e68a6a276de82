#pragma once
// A bounded single-producer, single-consumer queue of interleaved float frames, lock-free:
// the engine's real-time thread pushes whole periods, the sound server's thread pops what has
// come when it wakes. Nothing blocks or
// allocates after construction.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavo::host {

class FrameRing {
public:
    FrameRing(std::uint32_t channels, std::uint32_t capacityFrames)
        : channels_(channels), capacity_(capacityFrames), data_(std::size_t(capacityFrames) * channels) {}

    // Producer: the whole block, or nothing when it does not fit (the consumer fell behind).
    bool push(const float* frames, std::uint32_t n) {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) + n > capacity_) return false;
        copyIn(frames, w, n);
        written_.store(w + n, std::memory_order_release);
        return true;
    }

    // Consumer side from here on.
    std::uint32_t available() const {
        return static_cast<std::uint32_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
    }
    std::uint32_t pop(float* out, std::uint32_t n) {
        n = std::min(n, available());
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        copyOut(out, r, n);
        read_.store(r + n, std::memory_order_release);
        return n;
    }
    void discard(std::uint32_t n) {
        n = std::min(n, available());
        read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }

private:
    // The ring's n frames from absolute frame position `at` are at most two runs around the end.
    std::uint32_t firstRun(std::uint64_t at, std::uint32_t n) const {
        return std::min(n, capacity_ - static_cast<std::uint32_t>(at % capacity_));
    }
    float* slot(std::uint64_t at) { return data_.data() + std::size_t(at % capacity_) * channels_; }
    void copyIn(const float* in, std::uint64_t at, std::uint32_t n) {
        const std::uint32_t first = firstRun(at, n);
        std::memcpy(slot(at), in, sizeof(float) * channels_ * first);
        std::memcpy(data_.data(), in + std::size_t(first) * channels_, sizeof(float) * channels_ * (n - first));
    }
    void copyOut(float* out, std::uint64_t at, std::uint32_t n) {
        const std::uint32_t first = firstRun(at, n);
        std::memcpy(out, slot(at), sizeof(float) * channels_ * first);
        std::memcpy(out + std::size_t(first) * channels_, data_.data(), sizeof(float) * channels_ * (n - first));
    }

    const std::uint32_t channels_, capacity_;
    std::vector<float> data_;
    std::atomic<std::uint64_t> written_{0}, read_{0};
};

}  // namespace kavo::host
