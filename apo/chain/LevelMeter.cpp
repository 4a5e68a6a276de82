/*
 * Meters interleaved blocks in one pass over the samples: peak and mean square become dBFS
 * figures, and the RMS is mapped between two bounds to a percentage that is then smoothed. The
 * smoothed value and the log frame counter carry over from block to block, whether a block has
 * sound or is silent, and a new rate in a sounding block goes through a full reset first. Results
 * leave through separate atomics that reading() collects.
 */
#include "apo/chain/LevelMeter.h"

#include "apo/rtlog/ApoLog.h"

#include <algorithm>
#include <cmath>

namespace kavo::apo {

void LevelMeter::configure(bool enabled, uint32_t logIntervalMs, float rmsMinDb, float rmsMaxDb) {
    enabled_ = enabled;
    logIntervalMs_ = std::clamp<uint32_t>(logIntervalMs, 20, 5000);
    rmsMinDb = std::clamp(rmsMinDb, -120.0f, 0.0f);
    rmsMaxDb = std::clamp(rmsMaxDb, -120.0f, 0.0f);
    // Written as a negation so that a NaN bound falls back to the default pair too, as equal or
    // reversed bounds do.
    if (!(rmsMinDb < rmsMaxDb)) {
        rmsMinDb = -60.0f;
        rmsMaxDb = -3.0f;
    }
    rmsMinDb_ = rmsMinDb;
    rmsMaxDb_ = rmsMaxDb;
    if (!enabled) apoLog(2, "Level", "detector disabled by config\n");
}

void LevelMeter::reset(uint32_t rate) {
    rate_ = rate;
    framesSinceLog_ = 0;
    smoothedPercent_ = 0.0f;
    publishedRate_.exchange(rate);
    publishedChannels_.exchange(0);
    meter_.exchange(0);
    peakDbfs_.exchange(-120.0f);
    rmsDbfs_.exchange(-120.0f);
    clipping_.exchange(false);
    if (!enabled_) return;
    apoLog(2, "Level",
           "reset fsIn=%u logInterval=%ums rmsMeter=[%.1f, %.1f]dBFS attack=%.1fms release=%.1fms clip=%.1fdBFS\n", rate_,
           logIntervalMs_, rmsMinDb_, rmsMaxDb_, attackMs_, releaseMs_, clipDbfs_);
}

uint32_t LevelMeter::logLimit(uint32_t rate) const {
    // The product is taken in 64 bits; 48000 Hz and 200 ms give 9600 frames. The rate must not be
    // 0, or the upper bound would fall below the lower one; both callers turn that away first.
    const uint64_t limit = uint64_t(rate) * logIntervalMs_ / 1000;
    return static_cast<uint32_t>(std::clamp<uint64_t>(limit, 1, uint64_t(rate) * 5));
}

int LevelMeter::smoothPercent(int target, uint32_t frames, uint32_t rate) {
    const float t = static_cast<float>(std::clamp(target, 0, 100));
    if (rate != 0 && frames != 0) {
        const float dt = static_cast<float>(frames) * 1000.0f / static_cast<float>(rate);
        // One-pole smoothing whose weight follows the block's length. 480 frames at 48000 Hz last
        // 10 ms, so a rise with 30 ms attack moves 10 / 40 of the way: from 0 towards 80 it
        // reaches 20.
        const float tau = smoothedPercent_ < t ? attackMs_ : releaseMs_;
        const float alpha = std::clamp(dt / (dt + tau), 0.0f, 1.0f);
        smoothedPercent_ = std::clamp(smoothedPercent_ + (t - smoothedPercent_) * alpha, 0.0f, 100.0f);
    } else {
        // With no duration to smooth over, the value jumps to the target.
        smoothedPercent_ = t;
    }
    return static_cast<int>(smoothedPercent_ + 0.5f);
}

void LevelMeter::processBlock(const float* samples, uint32_t frames, uint32_t channels, uint32_t rate) {
    if (!enabled_ || !samples || frames == 0 || channels == 0 || rate == 0) return;
    if (rate != rate_) {
        apoLog(2, "Level", "input format change/reset oldFs=%u newFs=%u\n", rate_, rate);
        reset(rate);
    }
    const std::size_t count = std::size_t(frames) * channels;
    double sum = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        sum += double(v) * v;
        peak = std::max(peak, std::fabs(v));
    }
    const double rms = std::sqrt(sum / double(count));
    // The floor of 1e-6 keeps the logarithm finite on digital silence and makes -120 dBFS the
    // lowest figure.
    const float peakDbfs = 20.0f * std::log10(std::max(peak, 1e-6f));
    const float rmsDbfs = static_cast<float>(20.0 * std::log10(std::max(rms, 1e-6)));

    // Ordering the bounds here keeps the range from being negative whichever pair is read.
    const float lo = std::min(rmsMinDb_, rmsMaxDb_);
    const float range = std::max(rmsMinDb_, rmsMaxDb_) - lo;
    // With bounds of -60 and -3, an RMS of -31.5 dBFS lies halfway and gives 50.
    const int rmsPct =
        range < 1e-6f ? 0 : static_cast<int>(std::clamp((rmsDbfs - lo) / range, 0.0f, 1.0f) * 100.0f + 0.5f);
    const int meter = smoothPercent(rmsPct, frames, rate);
    const bool clipping = peakDbfs >= clipDbfs_ || peak >= 0.98f;

    meter_.exchange(meter);
    peakDbfs_.exchange(peakDbfs);
    rmsDbfs_.exchange(rmsDbfs);
    clipping_.exchange(clipping);
    publishedRate_.exchange(rate);
    publishedChannels_.exchange(channels);

    framesSinceLog_ += frames;
    if (framesSinceLog_ >= logLimit(rate)) {
        // The interval restarts even when the meter is too low to log.
        framesSinceLog_ = 0;
        if (meter > 5 || clipping)
            apoLog(3, "Level",
                   "meter=%d rms_pct=%d peak=%.4f peak_dbfs=%.2f rms_dbfs=%.2f clipping=%d meter=[%.1f, %.1f]dBFS\n", meter,
                   rmsPct, peak, peakDbfs, rmsDbfs, clipping ? 1 : 0, rmsMinDb_, rmsMaxDb_);
    }
}

void LevelMeter::silentBlock(uint32_t frames, uint32_t channels, uint32_t rate) {
    if (!enabled_ || channels == 0 || rate == 0) return;
    framesSinceLog_ += frames;
    // A target of 0 lets the meter fall at the release speed instead of dropping at once.
    meter_.exchange(smoothPercent(0, frames, rate));
    peakDbfs_.exchange(-120.0f);
    rmsDbfs_.exchange(-120.0f);
    clipping_.exchange(false);
    publishedRate_.exchange(rate);
    publishedChannels_.exchange(channels);
    if (framesSinceLog_ >= logLimit(rate)) framesSinceLog_ = 0;
}

LevelReading LevelMeter::reading() const {
    return {meter_.load(), peakDbfs_.load(), rmsDbfs_.load(), clipping_.load(), publishedRate_.load(),
            publishedChannels_.load()};
}

}  // namespace kavo::apo
