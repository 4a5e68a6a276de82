#pragma once
// One endpoint's processed capture offered as a microphone of the sound server: a source fed
// through a FIFO (module-pipe-source), named after the device, that recorders choose. There is
// no sink in the plumbing, so the server's default sink stays what it was and no program's
// playback can reach the microphone. The module is loaded on each ready connection (after
// unloading left-overs of ours, see isLeftOver) and unloaded when the microphone goes; a rename
// of the device in the agent's route file offers it again under the new name, its recorders
// moved over.
// The stream's real-time thread only pushes into a lock-free ring and wakes the mainloop
// through an eventfd, and only while the microphone is offered: without a server the mainloop
// thread sleeps. The mainloop thread moves the frames into the FIFO; what does not fit (no
// recorder reads, the server stalls) is dropped, so nothing old piles up.

#include "apo/host/EffectStream.h"
#include "apo/host/FrameRing.h"
#include "apo/host/ProcessedSink.h"
#include "apo/host/PulseConnection.h"
#include "apo/host/PulseNames.h"
#include "apo/host/RouteNames.h"

#include <atomic>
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
    void loadSource();
    void onLoaded(std::uint32_t index);
    void drain();
    bool writeFifo(const char* bytes, std::size_t& size);
    void closeFifo();
    void onRoutesChanged();
    void offerAgain();
    void listRecorders(std::uint32_t sourceIndex);
    void reloadSource();
    void follow(pa_operation* op);
    void cancelPending();

    PulseConnection& connection_;
    const EndpointInfo endpoint_;
    MicrophoneNames names_;  // mainloop thread (or under its lock)
    std::string loadingDescription_;  // the name the module being loaded (or loaded) carries
    const std::string fifoPath_;
    const std::uint32_t rate_, channels_, periodFrames_;
    FrameRing ring_;
    std::vector<float> staging_;
    std::vector<char> carry_;  // the rest of a frame the FIFO took only in part
    std::atomic<bool> offered_{false};
    int wake_ = -1;  // eventfd: the stream thread has pushed
    int fifo_ = -1;
    pa_io_event* wakeEvent_ = nullptr;
    RoutesFileWatch routesWatch_;
    pa_io_event* routesEvent_ = nullptr;
    pa_context* context_ = nullptr;  // the ready connection being set up or served
    pa_operation* pending_ = nullptr;
    std::vector<std::uint32_t> leftOvers_;
    std::uint32_t renamedSource_ = PA_INVALID_INDEX;  // the source offered again, while its recorders are listed
    std::vector<std::uint32_t> recorders_;            // its recorders, moved to the new source once it is there
    std::uint32_t sourceModule_ = PA_INVALID_INDEX;
    bool failureLogged_ = false;
};

}  // namespace kavo::host::pulse
