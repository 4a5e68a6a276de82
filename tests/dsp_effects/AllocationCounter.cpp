/*
 * Puts its own malloc family and operator new/delete in front of glibc's __libc_ functions, adding
 * to two process-wide counters on the way. A CountAllocations object zeroes and arms those
 * counters, counted() reads them, and the destructor disarms them. Since all objects share the one
 * state, a second object alive at the same time would restart the first one's count.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
}

namespace {

// Constant-initialised, so the flag and counters are valid even for allocations made before
// dynamic initialisation.
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_frees{0};

void noteAllocation()
{
    if (g_armed.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void noteFree(void* ptr)
{
    // Freeing null releases nothing and is not counted.
    if (ptr && g_armed.load(std::memory_order_relaxed))
        g_frees.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(size_t size)
{
    noteAllocation();
    // Calls glibc directly: going through malloc below would count the request twice. A zero size
    // asks for one byte, so null means failure only.
    if (void* p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(size_t size, std::align_val_t align)
{
    noteAllocation();
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(align), size ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}

} // namespace

namespace kavo::test {

CountAllocations::CountAllocations()
{
    // Zeroed before arming, so no allocation noted by another thread after arming is wiped.
    g_allocations = 0;
    g_frees = 0;
    g_armed = true;
}

CountAllocations::~CountAllocations() { g_armed = false; }

AllocationCount CountAllocations::counted() const { return {g_allocations.load(), g_frees.load()}; }

} // namespace kavo::test

extern "C" {
void* malloc(size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size)
{
    // A realloc counts as one allocation and no free, even when it moves a block.
    noteAllocation();
    return __libc_realloc(ptr, size);
}
void free(void* ptr)
{
    noteFree(ptr);
    __libc_free(ptr);
}
}

// posix_memalign goes through glibc's own allocator and is counted as one allocation in
// allocateAligned; its memory is freed with free, which is counted there.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return allocateAligned(size, align); }
// The deletes go through the replaced free, which does their counting.
void operator delete(void* ptr) noexcept { free(ptr); }
void operator delete[](void* ptr) noexcept { free(ptr); }
void operator delete(void* ptr, size_t) noexcept { free(ptr); }
void operator delete[](void* ptr, size_t) noexcept { free(ptr); }
void operator delete(void* ptr, std::align_val_t) noexcept { free(ptr); }
void operator delete[](void* ptr, std::align_val_t) noexcept { free(ptr); }
void operator delete(void* ptr, size_t, std::align_val_t) noexcept { free(ptr); }
void operator delete[](void* ptr, size_t, std::align_val_t) noexcept { free(ptr); }
