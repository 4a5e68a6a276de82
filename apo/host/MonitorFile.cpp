/*
 * Counts the frames handed to a WAV writer and rolls over between blocks, so no block is split
 * across two files.
 */
#include "apo/host/MonitorFile.h"

#include "apo/host/HostLog.h"

namespace kavo::host {

std::filesystem::path MonitorFile::previousPath(const std::filesystem::path& path) {
    std::filesystem::path previous = path;
    return previous.replace_extension(".previous" + path.extension().string());
}

bool MonitorFile::open(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels,
                       std::uint64_t maxFrames) {
    path_ = path;
    rate_ = rate;
    channels_ = channels;
    maxFrames_ = maxFrames;
    frames_ = 0;
    open_ = writer_.open(path, rate, channels);
    return open_;
}

bool MonitorFile::write(const float* samples, std::uint32_t frames) {
    if (!open_) return false;
    // With a bound of 1000 and 960 frames held, a block of 480 would make 1440, so it opens the
    // new file. The frames_ > 0 test keeps a block larger than the bound from moving an empty file
    // aside.
    if (maxFrames_ > 0 && frames_ > 0 && frames_ + frames > maxFrames_) {
        writer_.close();
        std::error_code ec;
        std::filesystem::rename(path_, previousPath(path_), ec);
        KAVO_HOST_LOG("monitor file %s reached its bound of %.0f s; it starts again, the stretch before is in %s",
                      path_.c_str(), double(maxFrames_) / rate_, previousPath(path_).c_str());
        frames_ = 0;
        open_ = writer_.open(path_, rate_, channels_);
        if (!open_) return false;
    }
    frames_ += frames;
    return writer_.write(samples, frames);
}

}  // namespace kavo::host
