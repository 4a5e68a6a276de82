#pragma once
// Four-lane forms of the fast level conversions of DynamicsMath.h (same polynomials, same
// accuracy), for per-bin laws that run four bins at a time, and a fast sine for modulators.

#include "dsp/DynamicsMath.h"

#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kavo::dsp::fast {

// Four floats (SSE2 on x86-64; other targets get the compiler's generic lowering) and the
// lane masks their comparisons give (-1 true, 0 false).
using V4 = float __attribute__((vector_size(16)));
using M4 = int32_t __attribute__((vector_size(16)));

#define KAVO_V4_INLINE inline __attribute__((always_inline))

KAVO_V4_INLINE V4 splat(float v) { return V4{v, v, v, v}; }
KAVO_V4_INLINE V4 load(const float* p)
{
    V4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
KAVO_V4_INLINE void store(float* p, V4 v) { __builtin_memcpy(p, &v, sizeof v); }
// a > b ? a : b and a < b ? a : b, lane by lane (one instruction each where SSE has them).
#if defined(__SSE__)
KAVO_V4_INLINE V4 max(V4 a, V4 b) { return reinterpret_cast<V4>(_mm_max_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b))); }
KAVO_V4_INLINE V4 min(V4 a, V4 b) { return reinterpret_cast<V4>(_mm_min_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b))); }
#else
KAVO_V4_INLINE V4 max(V4 a, V4 b) { return a > b ? a : b; }
KAVO_V4_INLINE V4 min(V4 a, V4 b) { return a < b ? a : b; }
#endif
// True when every lane of the mask is set.
#if defined(__SSE__)
KAVO_V4_INLINE bool all(M4 m) { return _mm_movemask_ps(reinterpret_cast<__m128>(m)) == 0xF; }
#else
KAVO_V4_INLINE bool all(M4 m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }
#endif
KAVO_V4_INLINE float largest(V4 v) { return v[0] > v[1] ? (v[0] > v[2] ? (v[0] > v[3] ? v[0] : v[3]) : (v[2] > v[3] ? v[2] : v[3])) : (v[1] > v[2] ? (v[1] > v[3] ? v[1] : v[3]) : (v[2] > v[3] ? v[2] : v[3])); }
KAVO_V4_INLINE float sum(V4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// log2 of each lane (positive lanes; see the scalar form).
KAVO_V4_INLINE V4 log2(V4 x)
{
    const M4 bits = reinterpret_cast<M4>(x);
    const M4 e = (bits - 0x3f3504f3) >> 23;
    const V4 t = reinterpret_cast<V4>(bits - (e << 23)) - 1.0f;
    V4 p = splat(0.24327278f);
    p = p * t - 0.39368968f;
    p = p * t + 0.48822570f;
    p = p * t - 0.72021413f;
    p = p * t + 1.44251761f;
    p = p * t - 6.3080528e-6f;
    return __builtin_convertvector(e, V4) + p;
}

// 2^x of each lane, limited to 2^-126 (NaN too) .. 2^126 like the scalar form.
KAVO_V4_INLINE V4 exp2(V4 x)
{
    x = min(max(x, splat(-126.0f)), splat(126.0f)); // max gives its second operand for a NaN
    const V4 k = (x + 12582912.0f) - 12582912.0f;
    const V4 f = x - k;
    V4 p = splat(0.0096663685f);
    p = p * f + 0.055921976f;
    p = p * f + 0.24022349f;
    p = p * f + 0.69312105f;
    p = p * f + 1.0f;
    const M4 scale = (__builtin_convertvector(k, M4) + 127) << 23;
    return p * reinterpret_cast<V4>(scale);
}

// sin(phase) for a phase in [0, 2 pi] (a little outside is fine); within 4e-6.
inline float sin(float phase)
{
    constexpr float pi = 3.14159265f;
    float x = phase - pi; // [-pi, pi]; sin(phase) = -sin(x)
    if (x > 0.5f * pi)
        x = pi - x;
    else if (x < -0.5f * pi)
        x = -pi - x;
    const float x2 = x * x;
    return -x * (1.0f - x2 * (1.0f / 6.0f - x2 * (1.0f / 120.0f - x2 * (1.0f / 5040.0f - x2 * (1.0f / 362880.0f)))));
}

} // namespace kavo::dsp::fast
