#pragma once
// The names and module arguments of the virtual microphone, and how a real microphone's ALSA
// PCM is found among the server's sources: plain text rules, kept apart from libpulse.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kavo::host::pulse {

// "Microphone (Taluma M1)" -> "Taluma M1".
std::string deviceNameOf(const std::string& friendlyName);
// Quotes, backslashes and control characters dropped: a name travels inside module
// arguments, where they would end or escape a value.
std::string cleanDeviceName(const std::string& name);

struct MicrophoneNames {
    std::string source;       // what recorders open: "kavo.mic.<endpoint guid>"
    std::string description;  // what recorders show: "Taluma M1 (Kavo)"
};
// `endpointGuid` as endpointGuidOf gives it ("{3D9B2E41-...}"), `friendlyName` the endpoint's.
// A device the user named (`displayName`, not empty) gives its microphone that name instead.
MicrophoneNames microphoneNamesFor(const std::string& endpointGuid, const std::string& friendlyName,
                                   const std::string& displayName = {});

// The module that offers the microphone: a source fed through a FIFO (`fifo`, which the server
// creates; a path without quotes or backslashes) at the stream's rate and channels, float. There is no sink, so no program's
// playback can ever reach it. It carries "kavo.engine.pid=<pid>" among its properties.
std::string pipeSourceArguments(const MicrophoneNames& names, const std::string& fifo, std::uint32_t rate,
                                std::uint32_t channels, pid_t self);

// A loaded module is ours and left behind when it names this microphone's source and
// carries the mark of this process (a connection that was lost) or of a process that is no
// running engine (a run that crashed). A live engine's modules are never taken.
bool isLeftOver(const std::string& moduleArgument, const MicrophoneNames& names, pid_t self,
                const std::function<bool(pid_t)>& engineRuns);
// Whether `pid` is a running KavoAudioEngine (/proc/<pid>/comm).
bool engineProcessRuns(pid_t pid);

// The sound card (and device) an ALSA PCM name points at: "hw:1,0", "plughw:CARD=M1,DEV=0",
// "sysdefault:M1"... Names without a card ("default", "null") give nothing.
struct AlsaCardRef {
    std::string card;  // index or id
    int device = -1;   // -1: any
};
std::optional<AlsaCardRef> alsaCardOf(const std::string& pcm);
// Whether a server source (its "alsa.card"/"alsa.device" properties) is that card's capture.
bool sourceMatches(int cardIndex, int device, const char* alsaCard, const char* alsaDevice, bool isMonitor);

}  // namespace kavo::host::pulse
