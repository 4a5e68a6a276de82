/*
 * Moves blocks of floats through a fixed ring, splitting a copy in two where it wraps past the
 * end. push(), pushZeros() and pop() share one fill count, which tells a full ring from an empty
 * one, as the read and write positions are equal in both.
 */
#include "dsp/core/SampleFifo.h"

#include <algorithm>
#include <new>

namespace kavo::dsp {

bool SampleFifo::allocate(uint32_t capacity)
{
    release();
    if (capacity == 0)
        return false;
    data_.reset(new (std::nothrow) float[capacity]());
    if (!data_)
        return false;
    capacity_ = capacity;
    return true;
}

void SampleFifo::release()
{
    data_.reset();
    capacity_ = 0;
    clear();
}

bool SampleFifo::pop(float* dst, uint32_t n)
{
    if (n == 0)
        return true;
    if (!data_ || !dst || count_ < n)
        return false;
    // With capacity_ 8, read_ 6 and n 5, two floats come from the end and three from the start,
    // and read_ becomes 3.
    const uint32_t first = std::min(n, capacity_ - read_);
    std::copy_n(&data_[read_], first, dst);
    std::copy_n(&data_[0], n - first, dst + first);
    read_ = (read_ + n) % capacity_;
    count_ -= n;
    return true;
}

bool SampleFifo::push(const float* src, uint32_t n)
{
    if (!src || n == 0)
        return true;
    // Without storage freeSpace() is 0, so the modulo below never divides by zero.
    if (freeSpace() < n)
        return false;
    const uint32_t first = std::min(n, capacity_ - write_);
    std::copy_n(src, first, &data_[write_]);
    std::copy_n(src + first, n - first, &data_[0]);
    write_ = (write_ + n) % capacity_;
    count_ += n;
    return true;
}

bool SampleFifo::pushZeros(uint32_t n)
{
    if (n == 0)
        return true;
    if (freeSpace() < n)
        return false;
    const uint32_t first = std::min(n, capacity_ - write_);
    std::fill_n(&data_[write_], first, 0.0f);
    std::fill_n(&data_[0], n - first, 0.0f);
    write_ = (write_ + n) % capacity_;
    count_ += n;
    return true;
}

void SampleFifo::clear()
{
    write_ = read_ = count_ = 0;
}

}  // namespace kavo::dsp
