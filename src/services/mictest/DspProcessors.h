#pragma once
// The agent's thin layer over the DSP units for in-place use outside the effect: one wrapper
// per unit behind `PluginProcessor`, built from a processor name and the unit's JSON section,
// and a flat handle interface that takes the section as text. The wrappers own the same unit
// classes the effect's voice chain runs; nothing of a unit is copied here.

#include "services/mictest/DspParams.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kavo::mictest {

class PluginProcessor {
public:
    virtual ~PluginProcessor() = default;
    virtual void process(float* interleaved, uint32_t frames, uint32_t channels) = 0;
    virtual Json metrics() const = 0;
    // Whether `update` can apply these parameters to the running unit.
    virtual bool canUpdate(const Json&) const { return true; }
    // False: the caller builds a new processor instead.
    virtual bool update(const Json& params) = 0;
};

// Null for an unknown name (matched exactly).
std::unique_ptr<PluginProcessor> createPluginProcessor(const std::string& name, const Json& params, int sampleRate,
                                                       int channels);

struct DspPluginHandle {
    std::string name;
    std::unique_ptr<PluginProcessor> processor;
};

DspPluginHandle* dspPluginCreate(const char* name, const char* paramsJson, int sampleRate, int channels);
// Leaves the calling thread flushing denormals to zero (results and inputs).
void dspPluginProcess(DspPluginHandle* handle, float* data, uint32_t frames, uint32_t channels);
void dspPluginDestroy(DspPluginHandle* handle);

}  // namespace kavo::mictest
