#pragma once
// One effect of KavoAPO on one capture endpoint, driven the way the audio engine drives it:
// created through the COM runtime (the library found in the registry stand-in), initialised
// with the endpoint's property stores, its formats negotiated, locked for a period size,
// then given one block per period, unlocked and released. The engine runs the mode effect
// ahead of the stream effect on each stream.

#include "apo/platform/AudioApo.h"
#include "apo/platform/ComPtr.h"
#include "apo/platform/Endpoint.h"

#include <string>
#include <vector>

namespace kavo::host {

struct EndpointInfo {
    std::string id;           // "{0.0.1.00000000}.{GUID}"
    std::string containerId;  // braced GUID, may be empty
    std::string friendlyName;
    std::string alsaDevice;   // empty for a simulated endpoint
    bool modeEffectEnabled = false;  // the endpoint's switch for the mode effect (one-second delay)
};

enum class EffectKind { Stream, Mode };

class EffectStream {
public:
    // `enumerator` is the process's device enumerator; the endpoint's device joins it. `enabled`
    // is the endpoint's enable switch for this effect.
    EffectStream(EndpointInfo endpoint, com::DeviceEnumerator* enumerator, EffectKind kind = EffectKind::Stream,
                 bool enabled = true);
    ~EffectStream();
    EffectStream(const EffectStream&) = delete;
    EffectStream& operator=(const EffectStream&) = delete;

    bool create(std::string* error);
    bool initialize(std::string* error);
    // Negotiates a float format of `channels` at `rate` and locks for blocks of up to `maxFrames`.
    bool lock(std::uint32_t rate, std::uint32_t channels, std::uint32_t maxFrames, std::string* error);
    // One block through the effect (frames <= maxFrames); `out` receives the processed block.
    void process(const float* in, float* out, std::uint32_t frames);
    void unlock();
    void release();

    const EndpointInfo& endpoint() const { return endpoint_; }

private:
    EndpointInfo endpoint_;
    com::DeviceEnumerator* enumerator_;
    const CLSID& clsid_;
    com::ComPtr<com::MemoryPropertyStore> fxProperties_;
    com::ComPtr<com::MemoryPropertyStore> deviceProperties_;
    com::ComPtr<com::EndpointDevice> device_;
    com::ComPtr<IAudioProcessingObject> apo_;
    com::ComPtr<IAudioProcessingObjectRT> rt_;
    com::ComPtr<IAudioProcessingObjectConfiguration> config_;
    com::ComPtr<IAudioMediaType> format_;
    std::vector<float> inBuffer_, outBuffer_;
    std::uint32_t channels_ = 0;
    bool locked_ = false;
};

// The effects of one capture stream as the engine chains them: the mode effect, then the
// stream effect.
class EndpointEffects {
public:
    EndpointEffects(const EndpointInfo& endpoint, com::DeviceEnumerator* enumerator);
    // Creates, initialises and locks both effects for blocks of up to `maxFrames`.
    bool open(std::uint32_t rate, std::uint32_t channels, std::uint32_t maxFrames, std::string* error);
    void process(const float* in, float* out, std::uint32_t frames);
    void release();

private:
    EffectStream mode_;
    EffectStream stream_;
    std::vector<float> between_;
};

// The GUID part of an endpoint id ("{0.0.1.00000000}.{guid}" -> "{GUID}"), upper case.
std::string endpointGuidOf(const std::string& endpointId);

}  // namespace kavo::host
