#pragma once
// Four- and eight-lane forms of the fast level conversions of DynamicsMath.h (same polynomials, same
// accuracy), for per-bin laws that run four bins at a time, and a fast sine for modulators.

#include "dsp/core/DynamicsMath.h"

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

namespace lanes {

// The bodies of log2 and exp2 for any lane count V (floats) with its mask type M (int32).
template <typename V, typename M>
KAVO_V4_INLINE V log2(V x)
{
    const M bits = reinterpret_cast<M>(x);
    const M e = (bits - 0x3f3504f3) >> 23;
    const V t = reinterpret_cast<V>(bits - (e << 23)) - 1.0f;
    V p = V{} + 0.24327278f;
    p = p * t - 0.39368968f;
    p = p * t + 0.48822570f;
    p = p * t - 0.72021413f;
    p = p * t + 1.44251761f;
    p = p * t - 6.3080528e-6f;
    return __builtin_convertvector(e, V) + p;
}

// x must already be limited to -126 .. 126.
template <typename V, typename M>
KAVO_V4_INLINE V exp2Limited(V x)
{
    const V k = (x + 12582912.0f) - 12582912.0f;
    const V f = x - k;
    V p = V{} + 0.0096663685f;
    p = p * f + 0.055921976f;
    p = p * f + 0.24022349f;
    p = p * f + 0.69312105f;
    p = p * f + 1.0f;
    const M scale = (__builtin_convertvector(k, M) + 127) << 23;
    return p * reinterpret_cast<V>(scale);
}

} // namespace lanes

// log2 of each lane (positive lanes; see the scalar form).
KAVO_V4_INLINE V4 log2(V4 x) { return lanes::log2<V4, M4>(x); }

// 2^x of each lane, limited to 2^-126 (NaN too) .. 2^126 like the scalar form.
KAVO_V4_INLINE V4 exp2(V4 x)
{
    // max gives its second operand for a NaN
    return lanes::exp2Limited<V4, M4>(min(max(x, splat(-126.0f)), splat(126.0f)));
}

// Eight floats, for loops built for AVX2 (KAVO_DSP_HOT); the baseline build runs them as two
// four-lane halves. The same functions as the four-lane ones above.
using V8 = float __attribute__((vector_size(32)));
using M8 = int32_t __attribute__((vector_size(32)));

KAVO_V4_INLINE V8 splat8(float v) { return V8{v, v, v, v, v, v, v, v}; }
KAVO_V4_INLINE V8 load8(const float* p)
{
    V8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
KAVO_V4_INLINE void store(float* p, V8 v) { __builtin_memcpy(p, &v, sizeof v); }
// Written as comparisons, which the compiler turns into max and min instructions: like
// them, a NaN in a gives b.
KAVO_V4_INLINE V8 max(V8 a, V8 b) { return a > b ? a : b; }
KAVO_V4_INLINE V8 min(V8 a, V8 b) { return a < b ? a : b; }
KAVO_V4_INLINE V4 low(V8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
KAVO_V4_INLINE V4 high(V8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
KAVO_V4_INLINE float largest(V8 v) { return largest(max(low(v), high(v))); }
KAVO_V4_INLINE float sum(V8 v) { return sum(low(v) + high(v)); }
KAVO_V4_INLINE V8 log2(V8 x) { return lanes::log2<V8, M8>(x); }
// Eight copies of v (not -0) that the compiler cannot see as a constant: GCC 12 turns max
// and min against a constant vector into a compare and a blend, against a register into one
// vmaxps or vminps (the same result). Hoisted out of loops like any splat.
KAVO_V4_INLINE V8 splat8Held(float v)
{
#if defined(__x86_64__) && defined(__GNUC__)
    asm("" : "+x"(v));
#endif
    return V8{} + v;
}
KAVO_V4_INLINE V8 exp2(V8 x) { return lanes::exp2Limited<V8, M8>(min(max(x, splat8Held(-126.0f)), splat8Held(126.0f))); }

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
