#pragma once
// The mic test's offline render: a recording passed through the effect's own voice chain
// (apo/chain/VoiceChain, the same units, order and 10 ms blocks) with the parameters of
// apo_params.json as they are when the render starts. Runs on a worker thread; std-only.

#include <cstdint>
#include <string>

namespace kavo::mictest {

// Empty on success, else the error text for the page.
std::string renderOffline(const std::string& rawPath, const std::string& paramsPath, uint32_t sampleRate,
                          uint16_t channels, const std::string& outPath);

// Frames per render block: 10 ms, or 480 below 100 Hz.
uint32_t renderBlockFrames(uint32_t sampleRate);

}  // namespace kavo::mictest
