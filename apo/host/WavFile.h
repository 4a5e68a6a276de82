#pragma once
// WAV files for the engine stand-in's file mode: reads 16/24/32-bit PCM and 32-bit float
// (plain or extensible), any rate and channel count, as interleaved floats; writes 32-bit
// float.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kavo::host {

struct WavAudio {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// A data chunk whose size is still 0 (a file that is being written) holds the rest of the file.
bool readWav(const std::filesystem::path& path, WavAudio& out, std::string* error = nullptr);

// Streams 32-bit float frames into a file; the header is completed by close().
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels);
    bool write(const float* samples, std::size_t frames);
    // Hands what was written to the file, so a reader of the growing file sees it.
    bool flush();
    bool close();

private:
    std::FILE* file_ = nullptr;
    std::uint32_t channels_ = 0;
    std::uint64_t dataBytes_ = 0;
};

}  // namespace kavo::host
