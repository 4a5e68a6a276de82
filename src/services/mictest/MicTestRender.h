#pragma once
// The mic test's offline render: a recording passed through the effect's own voice chain
// (apo/chain/VoiceChain, the same units, order and 10 ms blocks) with the parameters of
// apo_params.json as they are when the render starts, its units settled on the take's opening
// first. Runs on a worker thread; std-only.

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::mictest {

// Empty on success, else the error text for the page.
std::string renderOffline(const std::string& rawPath, const std::string& paramsPath, uint32_t sampleRate,
                          uint16_t channels, const std::string& outPath);

// Frames per render block: 10 ms, or 480 below 100 Hz.
uint32_t renderBlockFrames(uint32_t sampleRate);

// What the chain runs before the take, its output dropped, so the take starts on settled units as
// the live chain's does: about kRenderLeadInSeconds (whole blocks) of the take's opening played
// back and forth, ending next to the take's first frame. Empty for an empty take.
constexpr double kRenderLeadInSeconds = 2.0;
std::vector<float> renderLeadIn(const std::vector<float>& samples, uint16_t channels, uint32_t sampleRate);

}  // namespace kavo::mictest
