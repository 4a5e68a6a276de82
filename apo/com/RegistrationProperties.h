#pragma once
// The registration properties each effect class reports to the engine (flags 14: channel
// count, rate and sample format must match between input and output; one input and one
// output connection; unlimited instances; one interface, the class's own).

#include "apo/platform/AudioApo.h"

namespace kavo::apo {

extern const APO_REG_PROPERTIES KavoApoMfxRegProperties;
extern const APO_REG_PROPERTIES KavoApoSfxRegProperties;

}  // namespace kavo::apo
