#include "dsp/core/RealFft.h"

#include "dsp/core/CpuDispatch.h"
#include "dsp/core/FastMath.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace kavo::dsp {

namespace {

using fast::V4;
using fast::V8;
using fast::load;
using fast::store;

template <typename V>
KAVO_V4_INLINE V loadLanes(const float* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

KAVO_V4_INLINE V4 reversed(V4 v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }
KAVO_V4_INLINE V4 evens(V4 a, V4 b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6); }
KAVO_V4_INLINE V4 odds(V4 a, V4 b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7); }
KAVO_V4_INLINE V4 interleaveLow(V4 a, V4 b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
KAVO_V4_INLINE V4 interleaveHigh(V4 a, V4 b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }

// One radix-4 butterfly of a forward stage on any lane count: inputs a..d at p, p + L/4,
// p + L/2, p + 3L/4; outputs y0..y3 (y1..y3 times W^p, W^2p, W^3p).
template <typename V>
struct Butterfly {
    V r[4], i[4];
    KAVO_V4_INLINE Butterfly(const V (&xr)[4], const V (&xi)[4], const V (&wr)[3], const V (&wi)[3])
    {
        const V apcR = xr[0] + xr[2], apcI = xi[0] + xi[2];
        const V amcR = xr[0] - xr[2], amcI = xi[0] - xi[2];
        const V bpdR = xr[1] + xr[3], bpdI = xi[1] + xi[3];
        const V bmdR = xr[1] - xr[3], bmdI = xi[1] - xi[3];
        r[0] = apcR + bpdR;
        i[0] = apcI + bpdI;
        // (a - c) - i (b - d), (a + c) - (b + d), (a - c) + i (b - d), each turned by its twiddle.
        const V tr[3] = {amcR + bmdI, apcR - bpdR, amcR - bmdI};
        const V ti[3] = {amcI - bmdR, apcI - bpdI, amcI + bmdR};
        for (int k = 0; k < 3; ++k) {
            r[k + 1] = tr[k] * wr[k] - ti[k] * wi[k];
            i[k + 1] = tr[k] * wi[k] + ti[k] * wr[k];
        }
    }
};

// The first stage (stride 1): four butterflies p..p+3 at a time, their outputs y[4p + k]
// transposed into place.
KAVO_V4_INLINE void firstStage(int quarter, const float* tw, const float* xr, const float* xi, float* yr, float* yi)
{
    for (int p = 0; p < quarter; p += 4) {
        const V4 ar[4] = {load(xr + p), load(xr + p + quarter), load(xr + p + 2 * quarter), load(xr + p + 3 * quarter)};
        const V4 ai[4] = {load(xi + p), load(xi + p + quarter), load(xi + p + 2 * quarter), load(xi + p + 3 * quarter)};
        const V4 wr[3] = {load(tw + p), load(tw + 2 * quarter + p), load(tw + 4 * quarter + p)};
        const V4 wi[3] = {load(tw + quarter + p), load(tw + 3 * quarter + p), load(tw + 5 * quarter + p)};
        const Butterfly<V4> y(ar, ai, wr, wi);
        for (auto [src, dst] : {std::pair{y.r, yr}, std::pair{y.i, yi}}) {
            const V4 t0 = interleaveLow(src[0], src[1]), t1 = interleaveLow(src[2], src[3]);
            const V4 t2 = interleaveHigh(src[0], src[1]), t3 = interleaveHigh(src[2], src[3]);
            float* out = dst + 4 * p;
            store(out, __builtin_shufflevector(t0, t1, 0, 1, 4, 5));
            store(out + 4, __builtin_shufflevector(t0, t1, 2, 3, 6, 7));
            store(out + 8, __builtin_shufflevector(t2, t3, 0, 1, 4, 5));
            store(out + 12, __builtin_shufflevector(t2, t3, 2, 3, 6, 7));
        }
    }
}

// A later stage (stride s, a multiple of the lane count): the s points of each butterfly
// position are contiguous.
template <typename V>
KAVO_V4_INLINE void stridedStage(int quarter, int s, const float* tw, const float* xr, const float* xi, float* yr, float* yi)
{
    constexpr int kLanes = sizeof(V) / sizeof(float);
    for (int p = 0; p < quarter; ++p) {
        const V wr[3] = {V{} + tw[p], V{} + tw[2 * quarter + p], V{} + tw[4 * quarter + p]};
        const V wi[3] = {V{} + tw[quarter + p], V{} + tw[3 * quarter + p], V{} + tw[5 * quarter + p]};
        const int in = s * p, step = s * quarter, out = 4 * s * p;
        for (int q = 0; q < s; q += kLanes) {
            const V ar[4] = {loadLanes<V>(xr + in + q), loadLanes<V>(xr + in + step + q), loadLanes<V>(xr + in + 2 * step + q),
                             loadLanes<V>(xr + in + 3 * step + q)};
            const V ai[4] = {loadLanes<V>(xi + in + q), loadLanes<V>(xi + in + step + q), loadLanes<V>(xi + in + 2 * step + q),
                             loadLanes<V>(xi + in + 3 * step + q)};
            const Butterfly<V> y(ar, ai, wr, wi);
            for (int k = 0; k < 4; ++k) {
                store(yr + out + k * s + q, y.r[k]);
                store(yi + out + k * s + q, y.i[k]);
            }
        }
    }
}

// The last stage of a length that is not a power of four: radix 2 with unit twiddles.
KAVO_V4_INLINE void lastRadix2(int s, const float* xr, const float* xi, float* yr, float* yi)
{
    for (int q = 0; q < s; q += 8) {
        const V8 ar = fast::load8(xr + q), br = fast::load8(xr + s + q);
        const V8 ai = fast::load8(xi + q), bi = fast::load8(xi + s + q);
        store(yr + q, ar + br);
        store(yi + q, ai + bi);
        store(yr + s + q, ar - br);
        store(yi + s + q, ai - bi);
    }
}

// The forward complex transform of m points in (re, im), using (re2, im2) as the second
// buffer; re and im are left pointing at the result (in order: Stockham needs no reordering).
KAVO_V4_INLINE void complexForward(int m, const float* tw, float*& re, float*& im, float* re2, float* im2)
{
    int length = m, s = 1;
    while (length >= 4) {
        const int quarter = length / 4;
        if (s == 1)
            firstStage(quarter, tw, re, im, re2, im2);
        else if (s == 4)
            stridedStage<V4>(quarter, s, tw, re, im, re2, im2);
        else
            stridedStage<V8>(quarter, s, tw, re, im, re2, im2);
        tw += 6 * quarter;
        std::swap(re, re2);
        std::swap(im, im2);
        length = quarter;
        s *= 4;
    }
    if (length == 2) {
        lastRadix2(s, re, im, re2, im2);
        std::swap(re, re2);
        std::swap(im, im2);
    }
}

} // namespace

RealFft::RealFft(int n)
    : n_(n)
    , half_(n / 2)
{
    if (n < 32 || (n & (n - 1)) != 0)
        throw std::invalid_argument("RealFft: the length must be a power of two of at least 32");
    const double twoPi = 2.0 * std::acos(-1.0);
    for (int length = half_; length >= 4; length /= 4) {
        const int quarter = length / 4;
        for (int k = 1; k <= 3; ++k) {
            for (int p = 0; p < quarter; ++p)
                stageTwiddles_.push_back(static_cast<float>(std::cos(twoPi * k * p / length)));
            for (int p = 0; p < quarter; ++p)
                stageTwiddles_.push_back(static_cast<float>(-std::sin(twoPi * k * p / length)));
        }
    }
    splitTwiddles_.resize(static_cast<size_t>(n_));
    for (int k = 0; k < half_; ++k) {
        splitTwiddles_[k] = static_cast<float>(std::cos(twoPi * k / n_));
        splitTwiddles_[half_ + k] = static_cast<float>(-std::sin(twoPi * k / n_));
    }
    work_.assign(4 * static_cast<size_t>(half_ + 4), 0.0f);
}

KAVO_DSP_HOT void RealFft::forward(const float* time, std::complex<float>* bins) const
{
    const int m = half_;
    const size_t stride = static_cast<size_t>(m) + 4;
    float* re = work_.data();
    float* im = re + stride;
    // Even samples as the real parts, odd ones as the imaginary parts.
    for (int j = 0; j < m; j += 4) {
        const V4 a = load(time + 2 * j), b = load(time + 2 * j + 4);
        store(re + j, evens(a, b));
        store(im + j, odds(a, b));
    }
    complexForward(m, stageTwiddles_.data(), re, im, im + stride, im + 2 * stride);
    // The split: X[k] = (Z[k] + Z*[m-k]) / 2 - i W^k (Z[k] - Z*[m-k]) / 2, with Z[m] = Z[0].
    re[m] = re[0];
    im[m] = im[0];
    const float* wr = splitTwiddles_.data();
    const float* wi = wr + m;
    float* out = reinterpret_cast<float*>(bins);
    for (int k = 0; k < m; k += 4) {
        const V4 ar = load(re + k), ai = load(im + k);
        const V4 br = reversed(load(re + m - k - 3)), bi = -reversed(load(im + m - k - 3));
        const V4 sr = ar + br, si = ai + bi, dr = ar - br, di = ai - bi;
        const V4 twr = load(wr + k), twi = load(wi + k);
        // -i D = (di, -dr)
        const V4 xr = 0.5f * (sr + twr * di + twi * dr);
        const V4 xi = 0.5f * (si - twr * dr + twi * di);
        store(out + 2 * k, interleaveLow(xr, xi));
        store(out + 2 * k + 4, interleaveHigh(xr, xi));
    }
    bins[m] = {re[0] - im[0], 0.0f};
}

KAVO_DSP_HOT void RealFft::inverse(const std::complex<float>* bins, float* time) const
{
    const int m = half_;
    const size_t stride = static_cast<size_t>(m) + 4;
    float* re = work_.data();
    float* im = re + stride;
    const float* in = reinterpret_cast<const float*>(bins);
    const float scale = 1.0f / static_cast<float>(n_);
    const float* wr = splitTwiddles_.data();
    const float* wi = wr + m;
    // Back to the packed spectrum, scaled by 1/n: Z[k] = (X[k] + X*[m-k]) + i conj(W^k) (X[k] - X*[m-k]).
    for (int k = 0; k < m; k += 4) {
        const V4 a0 = load(in + 2 * k), a1 = load(in + 2 * k + 4);
        const V4 b0 = load(in + 2 * (m - k - 3)), b1 = load(in + 2 * (m - k - 3) + 4);
        const V4 ar = evens(a0, a1), ai = odds(a0, a1);
        const V4 br = reversed(evens(b0, b1)), bi = -reversed(odds(b0, b1));
        const V4 sr = ar + br, si = ai + bi, dr = ar - br, di = ai - bi;
        const V4 twr = load(wr + k), twi = load(wi + k);
        const V4 odr = dr * twr + di * twi, odi = di * twr - dr * twi;
        store(re + k, scale * (sr - odi));
        store(im + k, scale * (si + odr));
    }
    // Bins 0 and m are real whatever their imaginary parts say.
    re[0] = scale * (bins[0].real() + bins[m].real());
    im[0] = scale * (bins[0].real() - bins[m].real());
    // The inverse through the forward transform: swapping real and imaginary parts on the way
    // in and out conjugates both sides.
    complexForward(m, stageTwiddles_.data(), im, re, im + stride, im + 2 * stride);
    for (int j = 0; j < m; j += 4) {
        const V4 r = load(re + j), i = load(im + j);
        store(time + 2 * j, interleaveLow(r, i));
        store(time + 2 * j + 4, interleaveHigh(r, i));
    }
}

} // namespace kavo::dsp
