#pragma once
// Helpers for the units' sanitizeParams: clamp a field of a parameter record in place.

#include <cmath>
#include <cstdint>

namespace kavo::dsp {

// Below the range gives the lower bound, above gives the upper bound. A NaN, which no
// comparison catches, also gives the lower bound: one NaN parameter would otherwise turn
// every later output sample into NaN.
inline void clampField(float& value, float lo, float hi)
{
    if (std::isnan(value) || value < lo)
        value = lo;
    else if (value > hi)
        value = hi;
}

// Switch fields hold 0 or 1; any non-zero value counts as on.
inline bool switchOn(int32_t value) { return value != 0; }
inline void normaliseSwitch(int32_t& value) { value = value != 0 ? 1 : 0; }

}  // namespace kavo::dsp
