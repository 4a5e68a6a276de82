#pragma once
// Where an endpoint's captured blocks come from: the microphone's ALSA capture PCM, or a
// generated voice-like signal for a simulated endpoint. read() blocks until one period is
// there, so the caller runs at the device's pace.

#include <cstdint>
#include <memory>
#include <string>

namespace kavo::host {

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Opens at (close to) the asked format; rate and channels report what was granted.
    virtual bool open(std::uint32_t& rate, std::uint32_t& channels, std::uint32_t periodFrames, std::string* error) = 0;
    // Fills `frames` interleaved frames; false when the source has ended or failed.
    virtual bool read(float* out, std::uint32_t frames) = 0;
};

// The simulated voice repeats after this long (whole cycles of all its modulations).
inline constexpr double kSimulatedVoiceLoopSeconds = 10.0;
std::unique_ptr<CaptureSource> makeSimulatedVoiceSource();
std::unique_ptr<CaptureSource> makeAlsaCaptureSource(const std::string& pcmName);

}  // namespace kavo::host
