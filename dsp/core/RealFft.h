#pragma once
// Forward and inverse transforms of a real signal of n points (n even), on libkissfft.
// The forward transform gives bins 0..n/2 with the e^(-i...) kernel; the inverse takes those
// bins, treats bins n/2+1..n-1 as the conjugates of their mirrors, and returns the real part
// scaled by 1/n, so inverse(forward(x)) == x. Plans are made in the constructor; the
// transforms themselves never allocate.

#include <complex>
#include <cstddef>
#include <memory>

struct kiss_fftr_state;

namespace kavo::dsp {

class RealFft {
public:
    explicit RealFft(int n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int size() const { return n_; }
    // time: n samples; bins: n/2 + 1 values.
    void forward(const float* time, std::complex<float>* bins) const;
    // bins: n/2 + 1 values; time: n samples.
    void inverse(const std::complex<float>* bins, float* time) const;

private:
    struct Free {
        void operator()(kiss_fftr_state* cfg) const;
    };
    int n_;
    std::unique_ptr<kiss_fftr_state, Free> forward_;
    std::unique_ptr<kiss_fftr_state, Free> inverse_;
};

} // namespace kavo::dsp
