#pragma once
// One endpoint's processed capture offered as a microphone of the sound server: a null sink
// that the engine plays the processed blocks into, and a source remapped from its monitor,
// named after the device, that recorders choose. Both modules are loaded on each ready
// connection (after unloading left-overs of ours, see isLeftOver) and unloaded when the
// microphone goes.
// The stream's real-time thread only pushes into a lock-free ring and wakes the mainloop
// through an eventfd; the mainloop thread moves frames to the server in whatever sizes it
// asks for, and keeps the queue short when the server's clock runs slower than the source's.

#include "apo/host/EffectStream.h"
#include "apo/host/FrameRing.h"
#include "apo/host/ProcessedSink.h"
#include "apo/host/PulseConnection.h"
#include "apo/host/PulseNames.h"

#include <string>
#include <vector>

namespace kavo::host::pulse {

class PulseVirtualMicrophone final : public ProcessedSink, PulseConnection::Listener {
public:
    PulseVirtualMicrophone(PulseConnection& connection, const EndpointInfo& endpoint, std::uint32_t rate,
                           std::uint32_t channels, std::uint32_t periodFrames);
    ~PulseVirtualMicrophone() override;

    void write(const float* block, std::uint32_t frames) override;

private:
    void serverReady(pa_context* context) override;
    void serverLost() override;
    void onModules(const pa_module_info* info, int eol);
    void onLoaded(std::uint32_t index, bool sink);
    void openStream();
    void drain();
    void dropStream();
    void follow(pa_operation* op);
    void cancelPending();

    PulseConnection& connection_;
    const MicrophoneNames names_;
    const std::uint32_t rate_, channels_, periodFrames_;
    FrameRing ring_;
    int wake_ = -1;  // eventfd: the stream thread has pushed
    pa_io_event* wakeEvent_ = nullptr;
    pa_context* context_ = nullptr;  // the ready connection being set up or served
    pa_operation* pending_ = nullptr;
    std::vector<std::uint32_t> leftOvers_;
    std::uint32_t sinkModule_ = PA_INVALID_INDEX, sourceModule_ = PA_INVALID_INDEX;
    pa_stream* stream_ = nullptr;
    bool failureLogged_ = false;
};

}  // namespace kavo::host::pulse
