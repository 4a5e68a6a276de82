#pragma once
// A published value (metric) of a unit: one 32-bit cell that process() overwrites and any
// thread reads without a lock. Each cell is consistent on its own; nothing makes a set of
// cells consistent with each other.

#include <atomic>
#include <cstdint>

namespace kavo::dsp {

template <typename T>
class Published {
    static_assert(sizeof(T) == 4, "published values are 32-bit cells");
    static_assert(std::atomic<T>::is_always_lock_free, "published values must not lock");

public:
    constexpr Published(T initial = T{}) noexcept : value_(initial) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    void set(T v) noexcept { value_.store(v, std::memory_order_relaxed); }
    T exchange(T v) noexcept { return value_.exchange(v, std::memory_order_relaxed); }
    T get() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

}  // namespace kavo::dsp
