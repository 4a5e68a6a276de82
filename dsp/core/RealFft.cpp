#include "dsp/core/RealFft.h"

#include "dsp/core/FastMath.h"

#include <kiss_fftr.h>

#include <new>

namespace kavo::dsp {

static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx), "bins are handed to kissfft as they are");

void RealFft::Free::operator()(kiss_fftr_state* cfg) const
{
    kiss_fftr_free(cfg);
}

RealFft::RealFft(int n)
    : n_(n)
    , forward_(kiss_fftr_alloc(n, 0, nullptr, nullptr))
    , inverse_(kiss_fftr_alloc(n, 1, nullptr, nullptr))
{
    if (!forward_ || !inverse_)
        throw std::bad_alloc();
}

RealFft::~RealFft() = default;

void RealFft::forward(const float* time, std::complex<float>* bins) const
{
    kiss_fftr(forward_.get(), time, reinterpret_cast<kiss_fft_cpx*>(bins));
}

void RealFft::inverse(const std::complex<float>* bins, float* time) const
{
    kiss_fftri(inverse_.get(), reinterpret_cast<const kiss_fft_cpx*>(bins), time);
    const float scale = 1.0f / static_cast<float>(n_);
    int k = 0;
    for (; k + 4 <= n_; k += 4)
        fast::store(time + k, fast::load(time + k) * scale);
    for (; k < n_; ++k)
        time[k] *= scale;
}

} // namespace kavo::dsp
