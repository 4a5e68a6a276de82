#pragma once
// A bounded ring queue of floats. Storage is allocated once (never on the real-time path);
// push and pop are all or nothing.

#include <cstdint>
#include <memory>

namespace kavo::dsp {

class SampleFifo {
public:
    SampleFifo() = default;
    explicit SampleFifo(uint32_t capacity) { allocate(capacity); }

    // Replaces any old storage with `capacity` zeroed floats; false for 0 or when allocation fails.
    bool allocate(uint32_t capacity);
    void release();

    uint32_t capacity() const { return capacity_; }
    uint32_t size() const { return count_; }
    uint32_t freeSpace() const { return count_ < capacity_ ? capacity_ - count_ : 0; }

    // Takes n floats, or nothing when fewer are queued (or dst is null). n = 0 succeeds.
    bool pop(float* dst, uint32_t n);
    // Stores n floats, or nothing when they do not fit. A null src or n = 0 stores nothing
    // and succeeds.
    bool push(const float* src, uint32_t n);
    // Stores n zeros, all or nothing.
    bool pushZeros(uint32_t n);
    void clear();

private:
    std::unique_ptr<float[]> data_;
    uint32_t capacity_ = 0;
    uint32_t write_ = 0;
    uint32_t read_ = 0;
    uint32_t count_ = 0;
};

}  // namespace kavo::dsp
