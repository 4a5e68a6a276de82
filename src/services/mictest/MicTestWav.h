#pragma once
// The mic test's WAV files: 32-bit float, interleaved, a 44-byte header and nothing else.
// Every write is checked: a short write (a full disk) is a failure, not a short file.

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::mictest {

// The raw file's bytes unchanged as the data chunk.
bool writeWavFromRawF32(const std::string& rawPath, const std::string& wavPath, int sampleRate, uint16_t channels);
bool writeWavF32(const std::string& wavPath, const std::vector<float>& samples, int sampleRate, uint16_t channels);

}  // namespace kavo::mictest
