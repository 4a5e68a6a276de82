#pragma once
// Watches one thread for what a real-time path must not do: heap allocation or free, and
// blocking locks or waits (mutex lock, shared or exclusive rwlock lock, condition and
// semaphore waits). Linked into one test program, it replaces those functions there; calls
// on other threads, or while the thread is not watched, pass straight through.

#include <cstddef>

namespace kavo::test {

struct RtViolations {
    std::size_t allocations = 0;
    std::size_t frees = 0;
    std::size_t blockingLocks = 0;
};

// Watches the calling thread for the lifetime of the object.
class WatchRealTimeThread {
public:
    WatchRealTimeThread();
    ~WatchRealTimeThread();
    WatchRealTimeThread(const WatchRealTimeThread&) = delete;
    WatchRealTimeThread& operator=(const WatchRealTimeThread&) = delete;
    RtViolations counted() const;
};

// False in a sanitizer build, where nothing is replaced and every count stays 0.
bool realTimeInterposerActive();

}  // namespace kavo::test
