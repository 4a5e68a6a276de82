// The real-time path under an allocation and lock interposer: over 10 000 periods of the
// full chain, with reloads (custom order and back), snapshots and silent blocks happening
// meanwhile, APOProcess neither allocates, frees nor takes a blocking lock.

#include "ChainHarness.h"
#include "RtInterposer.h"

#include "apo/control/JsonLineWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kavo;

TEST(RealTime, ApoProcessNeverAllocatesFreesOrBlocks) {
    struct Case {
        UINT32 rate, channels;
        int periods;
    };
    for (const Case c : {Case{48000, 2, 10000}, Case{44100, 1, 3000}}) {
        test::ChainHarness h;
        h.writeParams(test::chainParams(true, true));
        ASSERT_TRUE(h.start(c.rate, c.channels));
        const auto signal = test::voiceLike(c.rate, c.rate, c.channels);
        const std::size_t block = std::size_t(h.frames) * c.channels;
        std::vector<float> output(block);

        std::atomic<int> done{0};
        std::thread configuration([&] {
            auto custom = test::chainParams(true, true);
            custom["processing_order"] = {"limiter", "rnnoise", "eq"};
            const auto waitFor = [&](int period) {
                while (done.load() < period) std::this_thread::yield();
            };
            waitFor(c.periods / 4);
            h.writeParams(custom);
            h.effect()->LoadParams();
            while (done.load() < c.periods / 2) h.effect()->BuildRuntimeSnapshot();
            h.writeParams(test::chainParams(true, true));
            h.effect()->LoadParams();
            waitFor(3 * c.periods / 4);
            h.effect()->LoadParams();
        });

        test::RtViolations seen;
        {
            test::WatchRealTimeThread watch;
            for (int period = 0; period < c.periods; ++period) {
                const std::size_t at = (std::size_t(period) * block) % (signal.size() - block);
                h.process(&signal[at], output.data(), period % 97 == 0 ? BUFFER_SILENT : BUFFER_VALID);
                done.store(period + 1);
            }
            seen = watch.counted();
        }
        configuration.join();
        EXPECT_EQ(seen.allocations, 0u) << c.rate << "/" << c.channels;
        EXPECT_EQ(seen.frees, 0u) << c.rate << "/" << c.channels;
        EXPECT_EQ(seen.blockingLocks, 0u) << c.rate << "/" << c.channels;
    }
}

// The control-pipe server writes the snapshot for every runtimeParams event: once its line
// buffer has grown, writing the snapshot again and reading the levels allocate nothing.
TEST(RealTime, SnapshotWrittenAgainAllocatesNothing) {
    test::ChainHarness h;
    h.writeParams(test::chainParams(true, true));
    ASSERT_TRUE(h.start(48000, 2));
    h.run(test::voiceLike(48000, 48000, 2));
    apo::JsonLineWriter out;
    const auto write = [&] {
        out.clear();
        out.beginObject();
        const apo::RuntimeLevels written = h.effect()->WriteRuntimeSnapshot(out);
        out.endObject();
        return written;
    };
    write();
    const std::string first = out.text();
    test::RtViolations seen;
    apo::RuntimeLevels levels, written;
    {
        test::WatchRealTimeThread watch;
        levels = h.effect()->RuntimeLevelsNow();
        written = write();
        seen = watch.counted();
    }
    EXPECT_EQ(seen.allocations, 0u);
    EXPECT_EQ(seen.frees, 0u);
    EXPECT_EQ(out.text(), first);  // no block between: the same values
    EXPECT_EQ(written.inputPeak, levels.inputPeak);
    EXPECT_EQ(written.totalDelayMs, levels.totalDelayMs);
    EXPECT_GT(written.inputPeak, 0.0);
}
