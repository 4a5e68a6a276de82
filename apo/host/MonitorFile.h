#pragma once
// A monitor file the engine writes period by period for as long as a stream runs (the demo's
// build/demo-processed.wav). Without a bound it grows with the stream; with one it keeps the
// latest stretch: once the file would hold more than the bound, it is completed and moved
// aside to "<name>.previous.wav" (replacing the one before), and the file starts again. So at
// most two bounds' worth lie on disk, and the last bound's worth (at least) is always there.

#include "apo/host/WavFile.h"

#include <cstdint>
#include <filesystem>

namespace kavo::host {

class MonitorFile {
public:
    // `maxFrames` 0: no bound. A bound below one block still holds one block per file.
    bool open(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels, std::uint64_t maxFrames);
    bool write(const float* samples, std::uint32_t frames);
    bool flush() { return writer_.flush(); }

    static std::filesystem::path previousPath(const std::filesystem::path& path);

private:
    WavWriter writer_;
    std::filesystem::path path_;
    std::uint32_t rate_ = 0, channels_ = 0;
    std::uint64_t maxFrames_ = 0, frames_ = 0;
    bool open_ = false;
};

}  // namespace kavo::host
