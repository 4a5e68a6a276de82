/*
 * Counts the heap and lock calls one watched thread makes, by defining malloc, free, operator new
 * and delete and several pthread and semaphore functions in place of the library's. Each
 * replacement notes the call if its thread is watched, then passes it on to glibc. A
 * WatchRealTimeThread clears the shared counters and marks the current thread until it ends;
 * counted() reads them. In a sanitizer build the replacements drop out and the counts stay zero,
 * so callers need realTimeInterposerActive() to tell that from a quiet thread.
 */
#include "RtInterposer.h"

// A sanitizer owns the allocator and the lock functions and must see every call: in a
// sanitizer build (scripts/sanitize.sh) nothing is replaced and nothing is counted.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KAVO_RT_INTERPOSER 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
// The __has_feature test is nested because a preprocessor without it could not parse the call,
// even behind a defined() check on the same line.
#define KAVO_RT_INTERPOSER 0
#endif
#endif
#ifndef KAVO_RT_INTERPOSER
#define KAVO_RT_INTERPOSER 1
#endif

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
// glibc's own entry points are called directly: looking the allocator up with dlsym could itself
// allocate and so come back into the replacement.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* ptr);
}

namespace {

// Thread-local, so work on other threads is not counted while this one is watched.
thread_local bool t_watched = false;
// Constant-initialised, so allocations made during program start, before other static objects are
// built, already find valid counters.
std::atomic<std::size_t> g_allocations{0}, g_frees{0}, g_locks{0};

[[maybe_unused]] void noteAllocation() {
    if (t_watched) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] void noteFree(void* p) {
    // Freeing null does nothing, so it does not count.
    if (p && t_watched) g_frees.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] void noteLock() {
    if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
}

#if KAVO_RT_INTERPOSER
template <class F>
F next(const char* name, const char* version = nullptr) {
    // RTLD_NEXT searches the objects after this one; a default lookup could find the replacement
    // itself and recurse without end.
    void* f = version ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<F>(f);
}

using MutexLock = int (*)(pthread_mutex_t*);
using RwLock = int (*)(pthread_rwlock_t*);
using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
using SemWait = int (*)(sem_t*);
using SemTimedWait = int (*)(sem_t*, const timespec*);

// Resolved before main, while nothing is watched.
struct Originals {
    MutexLock mutexLock = next<MutexLock>("pthread_mutex_lock");
    RwLock rdlock = next<RwLock>("pthread_rwlock_rdlock");
    RwLock wrlock = next<RwLock>("pthread_rwlock_wrlock");
    // glibc can carry two versions of this function with different condition variable layouts, and
    // a plain dlsym may return the old one, so the version is named.
    CondWait condWait = next<CondWait>("pthread_cond_wait", "GLIBC_2.3.2");
    SemWait semWait = next<SemWait>("sem_wait");
    SemTimedWait semTimedWait = next<SemTimedWait>("sem_timedwait");
};

Originals& originals() {
    // Built on first use, so a lock taken by an earlier static initialiser still finds the
    // originals.
    static Originals o;
    return o;
}
// Forces the lookup during static initialisation; otherwise the first lock on a watched thread
// could pay for it, and the lookup may allocate or lock.
[[maybe_unused]] const Originals& g_resolvedEarly = originals();

// new must return a non-null pointer even for size 0, hence the one byte. Going to __libc_malloc
// rather than malloc counts each new once.
void* allocate(size_t size) {
    noteAllocation();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(size_t size, std::align_val_t align) {
    noteAllocation();
    if (void* p = __libc_memalign(static_cast<size_t>(align), size ? size : 1)) return p;
    throw std::bad_alloc();
}

#endif

}  // namespace

namespace kavo::test {

// The flag is set after the counters are cleared. They are shared by the whole process, so a
// second watcher starts the first one's counts over.
WatchRealTimeThread::WatchRealTimeThread() {
    g_allocations = 0;
    g_frees = 0;
    g_locks = 0;
    t_watched = true;
}

// Clears the flag of the thread it runs on, so a watcher must end on the thread that made it.
WatchRealTimeThread::~WatchRealTimeThread() { t_watched = false; }

RtViolations WatchRealTimeThread::counted() const { return {g_allocations.load(), g_frees.load(), g_locks.load()}; }

bool realTimeInterposerActive() { return KAVO_RT_INTERPOSER != 0; }

}  // namespace kavo::test

#if KAVO_RT_INTERPOSER
extern "C" {
void* malloc(size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}
// A realloc counts as one allocation and no free, whether or not the block moves.
void* realloc(void* ptr, size_t size) {
    noteAllocation();
    return __libc_realloc(ptr, size);
}
void free(void* ptr) {
    noteFree(ptr);
    __libc_free(ptr);
}
// Counted on each call, contended or not: the call itself is what is noted, not the time spent
// waiting.
int pthread_mutex_lock(pthread_mutex_t* m) {
    noteLock();
    return originals().mutexLock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    noteLock();
    return originals().rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    noteLock();
    return originals().wrlock(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    noteLock();
    return originals().condWait(c, m);
}
// Noted before the wait, so a thread blocked here has already been counted.
int sem_wait(sem_t* s) {
    noteLock();
    return originals().semWait(s);
}
int sem_timedwait(sem_t* s, const timespec* t) {
    noteLock();
    return originals().semTimedWait(s, t);
}
}

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
// The nothrow forms count the same way but return null on failure instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return __libc_malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return allocateAligned(size, align); }
// All the delete forms end in the free above, which counts them once. That suits the aligned forms
// too, as glibc's free takes memory from __libc_memalign.
void operator delete(void* ptr) noexcept { free(ptr); }
void operator delete[](void* ptr) noexcept { free(ptr); }
void operator delete(void* ptr, size_t) noexcept { free(ptr); }
void operator delete[](void* ptr, size_t) noexcept { free(ptr); }
void operator delete(void* ptr, std::align_val_t) noexcept { free(ptr); }
void operator delete[](void* ptr, std::align_val_t) noexcept { free(ptr); }
void operator delete(void* ptr, size_t, std::align_val_t) noexcept { free(ptr); }
void operator delete[](void* ptr, size_t, std::align_val_t) noexcept { free(ptr); }
#endif
