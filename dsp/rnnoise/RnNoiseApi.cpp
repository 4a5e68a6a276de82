/*
 * Binds the real library functions into two constant tables that last the whole program.
 */
#include "dsp/rnnoise/RnNoiseApi.h"

namespace kavo::dsp {

const RnNoiseApi& systemRnNoise()
{
    static const RnNoiseApi api{&rnnoise_create, &rnnoise_destroy, &rnnoise_process_frame, &rnnoise_init};
    return api;
}

const SampleRateApi& systemSampleRate()
{
    // Filled by position, so the order must match SampleRateApi's members.
    static const SampleRateApi api{&src_new, &src_process, &src_reset, &src_delete, &src_strerror};
    return api;
}

}  // namespace kavo::dsp
