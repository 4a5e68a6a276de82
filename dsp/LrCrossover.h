#pragma once
// A 4th-order Linkwitz–Riley band split: each band is two equal Butterworth sections in
// cascade, so low + high is an all-pass of the input (the recombined bands carry its phase
// shift but no dip at the corner). Used by the de-popper and the de-esser.

#include <cmath>

namespace kavo::dsp {

struct BiquadCoefs {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// Transposed direct form II.
struct BiquadSection {
    float z1 = 0.0f, z2 = 0.0f;

    float run(const BiquadCoefs& c, float x)
    {
        const float y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        return y;
    }
    void clear() { z1 = z2 = 0.0f; }
};

struct LrCrossoverCoefs {
    BiquadCoefs low, high;

    // Corner fc (Hz) at rate fs; rates of 1000 Hz and below are designed as 48000, and the
    // corner is kept between 20 Hz and 0.45 of the rate.
    static LrCrossoverCoefs design(float fc, float fs)
    {
        const float rate = fs > 1000.0f ? fs : 48000.0f;
        const float corner = std::fmin(0.45f * rate, std::fmax(20.0f, fc));
        const float w = 6.2831855f * corner / rate;
        const float cosW = std::cos(w);
        const float alpha = std::sin(w) / 1.4142135f;
        const float a0 = 1.0f + alpha;
        LrCrossoverCoefs c;
        c.low.b0 = c.low.b2 = (1.0f - cosW) / 2.0f / a0;
        c.low.b1 = (1.0f - cosW) / a0;
        c.high.b0 = c.high.b2 = (1.0f + cosW) / 2.0f / a0;
        c.high.b1 = -(1.0f + cosW) / a0;
        c.low.a1 = c.high.a1 = -2.0f * cosW / a0;
        c.low.a2 = c.high.a2 = (1.0f - alpha) / a0;
        return c;
    }
};

// The run state of one channel's split.
struct LrCrossoverState {
    BiquadSection low1, low2, high1, high2;

    void split(const LrCrossoverCoefs& c, float x, float& low, float& high)
    {
        low = low2.run(c.low, low1.run(c.low, x));
        high = high2.run(c.high, high1.run(c.high, x));
    }
    void clear() { low1.clear(), low2.clear(), high1.clear(), high2.clear(); }
};

} // namespace kavo::dsp
