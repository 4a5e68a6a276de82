#pragma once
// The input level of the processed stream as a 0..100 percentage (RMS between two dBFS
// bounds, smoothed with attack and release), with peak, RMS and clipping. Measured on the
// real-time thread; the published cells are read by any thread. configure and reset run on
// configuration threads under the effect's exclusive lock and may meet a block being
// metered (the meter runs outside that lock): every field they write is atomic, so a block
// sees each one whole, old or new.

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

    std::atomic<bool> enabled_{false};
    std::atomic<uint32_t> logIntervalMs_{200};
    std::atomic<float> rmsMinDb_{-60.0f};
    std::atomic<float> rmsMaxDb_{-3.0f};
    const float attackMs_ = 30.0f;
    const float releaseMs_ = 450.0f;
    const float clipDbfs_ = -1.0f;
    std::atomic<uint32_t> rate_{0};
    std::atomic<uint32_t> framesSinceLog_{0};
    std::atomic<float> smoothedPercent_{0.0f};
    std::atomic<int32_t> meter_{0};
    std::atomic<float> peakDbfs_{-120.0f};
    std::atomic<float> rmsDbfs_{-120.0f};
    std::atomic<bool> clipping_{false};
    std::atomic<uint32_t> publishedRate_{0};
    std::atomic<uint32_t> publishedChannels_{0};
};

}  // namespace kavo::apo
