#pragma once
// Counts heap allocations and frees (operator new/delete and malloc/calloc/realloc/free)
// made while armed, on any thread. Linked into one test program, it replaces the global
// allocation functions of that program only.

#include <cstddef>

namespace kavo::test {

struct AllocationCount {
    size_t allocations = 0;
    size_t frees = 0;
};

// Arms the counter for the lifetime of the object and reads what it counted.
class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
    AllocationCount counted() const;
};

} // namespace kavo::test
