#pragma once
// Forward and inverse transforms of a real signal of n points (n a power of two, at least 32).
// The forward transform gives bins 0..n/2 with the e^(-i...) kernel; the inverse takes those
// bins, treats bins n/2+1..n-1 as the conjugates of their mirrors (the imaginary parts of bins
// 0 and n/2 are ignored), and returns the real part scaled by 1/n, so inverse(forward(x)) == x.
//
// Our own transform: the n real points are packed as n/2 complex ones and run through a
// Stockham radix-4 complex transform on separate real and imaginary arrays, four or eight
// butterflies at a time, then split into the real signal's bins: a forward and inverse pair of
// 1024 points costs about a sixth of what the scalar library transform it replaced did (no
// permissively licensed vectorised transform is packaged for Debian 12). Twiddles are made in
// double precision in the constructor; the transforms never allocate. One object's
// transforms share its work buffers: an object serves one thread at a time.

#include <complex>
#include <cstddef>
#include <vector>

namespace kavo::dsp {

class RealFft {
public:
    explicit RealFft(int n);
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int size() const { return n_; }
    // time: n samples; bins: n/2 + 1 values.
    void forward(const float* time, std::complex<float>* bins) const;
    // bins: n/2 + 1 values; time: n samples.
    void inverse(const std::complex<float>* bins, float* time) const;

private:
    int n_;
    int half_; // the complex transform's length
    // Per radix-4 stage of the complex transform, W^p, W^2p, W^3p for its p: six arrays
    // (re, im of each) of length/4 values, stage after stage.
    std::vector<float> stageTwiddles_;
    // e^(-2 pi i k / n) for k in 0..n/2-1, real parts then imaginary parts.
    std::vector<float> splitTwiddles_;
    // Two ping-pong buffers of real and imaginary parts, n/2 + 4 values each (the extra
    // values hold the wrap-around point that the split reads).
    mutable std::vector<float> work_;
};

} // namespace kavo::dsp
