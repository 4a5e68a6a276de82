/*
 * Creates and destroys the noise-suppression unit on the heap, releasing the bridge before the
 * engine it points to goes away.
 */
#include "dsp/rnnoise/RnNoiseUnit.h"

#include <new>

namespace kavo::dsp {

RnNoiseUnit* makeRnNoiseUnit(const RnNoiseApi& rnnoise, const SampleRateApi& src)
{
    return new (std::nothrow) RnNoiseUnit(rnnoise, src);
}

void destroyRnNoiseUnit(RnNoiseUnit* unit)
{
    if (!unit)
        return;
    unit->bridge.Release();
    delete unit;
}

}  // namespace kavo::dsp
