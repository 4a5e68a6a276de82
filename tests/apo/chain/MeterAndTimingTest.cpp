// The level meter's percentage, clipping and smoothing, and the stage statistics'
// once-a-second publication, with a clock the test moves.

#include "apo/chain/LevelMeter.h"
#include "apo/chain/StageStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace kavo::apo;
using UINT32 = unsigned;

namespace {

// 10 ms blocks of a constant level until the smoothed percentage has settled.
LevelReading settle(LevelMeter& meter, float value, UINT32 blocks = 300) {
    const std::vector<float> block(480 * 2, value);
    for (UINT32 i = 0; i < blocks; ++i) meter.processBlock(block.data(), 480, 2, 48000);
    return meter.reading();
}

float fromDb(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// As the parameter load leaves it.
void configure(LevelMeter& m) {
    m.configure(true, 2000, -60.0f, -3.0f);
    m.reset(48000);
}



}  // namespace

TEST(LevelMeter, PercentageAndClippingFollowTheLevel) {
    struct Case {
        double db;
        int percent;
        bool clipping;
    };
    const Case cases[] = {
        {-31.5, 50, false}, {-75.0, 0, false}, {-2.0, 100, false},
        {-0.5, 100, true},  // at or above the clip level
        {20 * std::log10(0.985), 100, true},
    };
    for (const auto& c : cases) {
        LevelMeter m;
    configure(m);
        const auto r = settle(m, fromDb(c.db));
        EXPECT_EQ(r.meter, c.percent) << c.db;
        EXPECT_EQ(r.clipping, c.clipping) << c.db;
        EXPECT_NEAR(r.rmsDbfs, std::max(c.db, -120.0), 0.01) << c.db;
        EXPECT_EQ(r.channels, 2u);
    }
}

TEST(LevelMeter, ConfigureClampsTheIntervalAndRepairsAnInvertedRange) {
    LevelMeter m;
    m.configure(true, 10, -3.0f, -60.0f);
    EXPECT_EQ(m.logIntervalMs(), 20u);
    EXPECT_EQ(m.rmsMinDb(), -60.0f);
    EXPECT_EQ(m.rmsMaxDb(), -3.0f);
    m.configure(true, 9000, -200.0f, 10.0f);
    EXPECT_EQ(m.logIntervalMs(), 5000u);
    EXPECT_EQ(m.rmsMinDb(), -120.0f);
    EXPECT_EQ(m.rmsMaxDb(), 0.0f);
}

TEST(LevelMeter, SilenceDecaysWithTheReleaseAndARateChangeResets) {
    LevelMeter m;
    configure(m);
    ASSERT_EQ(settle(m, fromDb(-2.0)).meter, 100);
    for (int i = 0; i < 45; ++i) m.silentBlock(480, 2, 48000);  // one release time
    const auto r = m.reading();
    EXPECT_GT(r.meter, 30);
    EXPECT_LT(r.meter, 45);
    EXPECT_EQ(r.peakDbfs, -120.0f);

    const std::vector<float> block(441, fromDb(-31.5));
    m.processBlock(block.data(), 441, 1, 44100);
    EXPECT_EQ(m.reading().rate, 44100u);
    EXPECT_LE(m.reading().meter, 13);  // started again from 0, one attack step
}

TEST(LevelMeter, DisabledMeterPublishesNothing) {
    LevelMeter m;
    const std::vector<float> block(480, 0.5f);
    m.processBlock(block.data(), 480, 1, 48000);
    EXPECT_EQ(m.reading().meter, 0);
    EXPECT_EQ(m.reading().peakDbfs, -120.0f);
}

namespace {

struct TestClock {
    static inline int64_t now = 1;  // µs
    static int64_t counter() { return now; }
    static uint64_t tickMs() { return static_cast<uint64_t>(now / 1000); }
    static const ApoClock* clock() {
        static const ApoClock c{&counter, 1'000'000, &tickMs};
        return &c;
    }
};

// One block whose chain takes `chainUs` and whose stage 1 takes `stageUs`.
void block(StageStats& stats, int64_t chainUs, int64_t stageUs) {
    StageTimer chain(&stats, kChainTimingSlot);
    {
        StageTimer stage(&stats, timingSlot(kavo::dsp::ChainStage::RnNoise));
        TestClock::now += stageUs;
    }
    {
        StageTimer beyond(&stats, kTimingSlots);  // not a timing slot: adds nothing
        TestClock::now += 1000;
    }
    TestClock::now += chainUs - stageUs - 1000;
    chain.end();
    stats.endBlock(48000, 480);
    TestClock::now += 10'000 - chainUs;
}

}  // namespace

TEST(StageStats, PublishesFlooredAveragesOnceASecondAndOnlyOnChange) {
    StageStats stats(TestClock::clock());
    for (int i = 0; i < 50; ++i) block(stats, 2000, i % 2 ? 25 : 38);  // 0.5 s
    EXPECT_FALSE(stats.readSnapshot().valid);
    for (int i = 0; i < 60; ++i) block(stats, 2000, i % 2 ? 25 : 38);
    auto s = stats.readSnapshot();
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.sequence, 1);
    EXPECT_EQ(s.rate, 48000u);
    EXPECT_EQ(s.frames, 480u);
    EXPECT_EQ(s.bufferUs, 10000);
    EXPECT_EQ(s.avgUs[timingSlot(kavo::dsp::ChainStage::RnNoise)], 30);  // 31.5 floored to a multiple of 10
    EXPECT_EQ(s.maxUs[timingSlot(kavo::dsp::ChainStage::RnNoise)], 30);  // 38
    EXPECT_EQ(s.avgUs[kChainTimingSlot], 2000);
    for (uint32_t k = kChainTimingSlot + 1; k < kTimingSlots; ++k) {
        if (k == timingSlot(kavo::dsp::ChainStage::RnNoise)) continue;
        EXPECT_EQ(s.avgUs[k], 0) << k;  // did not run
        EXPECT_EQ(s.maxUs[k], 0) << k;
    }

    for (int i = 0; i < 110; ++i) block(stats, 2000, i % 2 ? 25 : 38);  // the same values again
    EXPECT_EQ(stats.readSnapshot().sequence, 1);
    for (int i = 0; i < 210; ++i) block(stats, 3000, 25);  // a mixed second, then a pure one
    s = stats.readSnapshot();
    EXPECT_EQ(s.sequence, 3);
    EXPECT_EQ(s.avgUs[kChainTimingSlot], 3000);
    EXPECT_EQ(s.avgUs[timingSlot(kavo::dsp::ChainStage::RnNoise)], 20);
}

TEST(StageStats, NullStatsTimeNothingAndAStoppedCounterGivesZero) {
    { StageTimer nothing(nullptr, kChainTimingSlot); }
    static const ApoClock frozen{&TestClock::counter, 0, &TestClock::tickMs};
    StageStats stats(&frozen);
    block(stats, 2000, 30);
    EXPECT_FALSE(stats.readSnapshot().valid);  // without a frequency nothing is published
}
