#pragma once
// A 4th-order Linkwitz–Riley band split: each band is two equal Butterworth sections in
// cascade, so low + high is an all-pass of the input (the recombined bands carry its phase
// shift but no dip at the corner). Used by the de-popper and the de-esser.

#include "dsp/core/FastMath.h"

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

// Both channels' splits at once: the four sections of a channel run as two four-lane
// sections with lanes {low 0, high 0, low 1, high 1}; every lane computes what a scalar
// section would. Each of the two sections has its own lane coefficients, so in mono the
// absent channel's lanes can carry another filter instead.
struct LrCrossoverLanes {
    fast::V4 b0[2], b1[2], b2[2], a1[2], a2[2];

    explicit LrCrossoverLanes(const LrCrossoverCoefs& c)
        : LrCrossoverLanes(c, c.low, c.high, c.low, c.high)
    {
    }
    // Mono: lane 2 runs `other` on channel 0 (as its first section, its second passes it
    // through unchanged); lane 3 passes channel 0 through.
    static LrCrossoverLanes withMonoSideFilter(const LrCrossoverCoefs& c, const BiquadCoefs& other)
    {
        const BiquadCoefs identity;
        return LrCrossoverLanes(c, other, identity, identity, identity);
    }

private:
    LrCrossoverLanes(const LrCrossoverCoefs& c, const BiquadCoefs& lane2First, const BiquadCoefs& lane3First,
        const BiquadCoefs& lane2Second, const BiquadCoefs& lane3Second)
    {
        const BiquadCoefs* lanes[2][4] = {
            {&c.low, &c.high, &lane2First, &lane3First},
            {&c.low, &c.high, &lane2Second, &lane3Second},
        };
        for (int stage = 0; stage < 2; ++stage) {
            const auto& l = lanes[stage];
            b0[stage] = fast::V4{l[0]->b0, l[1]->b0, l[2]->b0, l[3]->b0};
            b1[stage] = fast::V4{l[0]->b1, l[1]->b1, l[2]->b1, l[3]->b1};
            b2[stage] = fast::V4{l[0]->b2, l[1]->b2, l[2]->b2, l[3]->b2};
            a1[stage] = fast::V4{l[0]->a1, l[1]->a1, l[2]->a1, l[3]->a1};
            a2[stage] = fast::V4{l[0]->a2, l[1]->a2, l[2]->a2, l[3]->a2};
        }
    }
};

struct LrCrossoverPair {
    fast::V4 z1[2] = {}, z2[2] = {}; // the two cascaded sections' memories

    // Splits x (channel 0) and y (channel 1): {low 0, high 0, low 1, high 1}.
    fast::V4 split(const LrCrossoverLanes& c, float x, float y)
    {
        fast::V4 v = {x, x, y, y};
        for (int stage = 0; stage < 2; ++stage) {
            const fast::V4 out = c.b0[stage] * v + z1[stage];
            z1[stage] = c.b1[stage] * v - c.a1[stage] * out + z2[stage];
            z2[stage] = c.b2[stage] * v - c.a2[stage] * out;
            v = out;
        }
        return v;
    }

    // Takes channel 1's memories from `other` (a mono block leaves them as they were).
    void keepChannel1(const LrCrossoverPair& other)
    {
        for (int stage = 0; stage < 2; ++stage) {
            z1[stage] = fast::V4{z1[stage][0], z1[stage][1], other.z1[stage][2], other.z1[stage][3]};
            z2[stage] = fast::V4{z2[stage][0], z2[stage][1], other.z2[stage][2], other.z2[stage][3]};
        }
    }
    void clear() { *this = LrCrossoverPair{}; }
};

} // namespace kavo::dsp
