#pragma once
// The desktop's sound server as the engine uses it: a virtual microphone that offers one
// endpoint's processed capture to recording programs, and a real microphone read through the
// server (which holds the sound card while it runs). Without a reachable server neither
// exists and the engine runs on its own.

#include "apo/host/CaptureSource.h"
#include "apo/host/EffectStream.h"
#include "apo/host/ProcessedSink.h"

#include <memory>
#include <string>

namespace kavo::host {

class SoundServer {
public:
    virtual ~SoundServer() = default;
    // A sink offering the endpoint's processed blocks as a microphone named after the device,
    // for as long as the sink lives. It comes and goes with the server on its own.
    virtual std::unique_ptr<ProcessedSink> offerMicrophone(const EndpointInfo& endpoint, std::uint32_t rate,
                                                           std::uint32_t channels, std::uint32_t periodFrames) = 0;
    // The server's source of the sound card behind an ALSA capture PCM, or nullptr when no
    // server is reachable or it has no such source.
    virtual std::unique_ptr<CaptureSource> captureFor(const std::string& alsaPcm) = 0;
};

// The PulseAudio protocol through libpulse: PulseAudio itself, or PipeWire's Pulse interface.
std::unique_ptr<SoundServer> makePulseSoundServer();

}  // namespace kavo::host
