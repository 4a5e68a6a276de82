#pragma once
// The input level of the processed stream as a 0..100 percentage (RMS between two dBFS
// bounds, smoothed with attack and release), with peak, RMS and clipping. Measured on the
// real-time thread; the published cells are read by any thread. configure and reset run on
// configuration threads under the effect's exclusive lock and may meet a block being
// metered: every field is a plain number, and the published cells are atomic.

#include <atomic>
#include <cstdint>

namespace kavo::apo {

struct LevelReading {
    int32_t meter;
    float peakDbfs;
    float rmsDbfs;
    bool clipping;
    uint32_t rate;
    uint32_t channels;
};

class LevelMeter {
public:
    void configure(bool enabled, uint32_t logIntervalMs, float rmsMinDb, float rmsMaxDb);
    void reset(uint32_t rate);
    void processBlock(const float* samples, uint32_t frames, uint32_t channels, uint32_t rate);
    void silentBlock(uint32_t frames, uint32_t channels, uint32_t rate);

    bool enabled() const { return enabled_; }
    uint32_t logIntervalMs() const { return logIntervalMs_; }
    float rmsMinDb() const { return rmsMinDb_; }
    float rmsMaxDb() const { return rmsMaxDb_; }
    LevelReading reading() const;

private:
    int smoothPercent(int target, uint32_t frames, uint32_t rate);
    uint32_t logLimit(uint32_t rate) const;

    bool enabled_ = false;
    uint32_t logIntervalMs_ = 200;
    float rmsMinDb_ = -60.0f;
    float rmsMaxDb_ = -3.0f;
    float attackMs_ = 30.0f;
    float releaseMs_ = 450.0f;
    float clipDbfs_ = -1.0f;
    uint32_t rate_ = 0;
    uint32_t framesSinceLog_ = 0;
    float smoothedPercent_ = 0.0f;
    std::atomic<int32_t> meter_{0};
    std::atomic<float> peakDbfs_{-120.0f};
    std::atomic<float> rmsDbfs_{-120.0f};
    std::atomic<bool> clipping_{false};
    std::atomic<uint32_t> publishedRate_{0};
    std::atomic<uint32_t> publishedChannels_{0};
};

}  // namespace kavo::apo
