// The queue between the engine's real-time thread and the sound server's thread: frames come
// out in order whatever sizes go in and out, across the ring's end, and a block that does not
// fit is refused whole.

#include "apo/host/FrameRing.h"

#include <gtest/gtest.h>

using kavo::host::FrameRing;

TEST(FrameRing, KeepsFrameOrderAcrossTheEndForAnyReadSize) {
    struct Case {
        std::uint32_t channels, capacity, pushFrames, popFrames;
    };
    // The engine's 480-frame periods read as the server's 1024, 441 or 1-frame requests.
    for (const Case c : {Case{2, 4800, 480, 1024}, Case{1, 1000, 480, 441}, Case{2, 960, 480, 1}, Case{2, 2048, 480, 4096}}) {
        FrameRing ring(c.channels, c.capacity);
        std::vector<float> block(std::size_t(c.pushFrames) * c.channels), out(std::size_t(c.popFrames) * c.channels);
        float next = 0, expected = 0;
        for (int round = 0; round < 50; ++round) {
            for (float& v : block) v = next++;
            ASSERT_TRUE(ring.push(block.data(), c.pushFrames));
            while (ring.available() >= std::min(c.popFrames, c.pushFrames)) {
                const std::uint32_t got = ring.pop(out.data(), c.popFrames);
                for (std::size_t i = 0; i < std::size_t(got) * c.channels; ++i) ASSERT_EQ(out[i], expected++) << c.popFrames;
            }
        }
    }
}

TEST(FrameRing, RefusesABlockThatDoesNotFitAndDiscardsFromTheOldEnd) {
    FrameRing ring(2, 1000);
    std::vector<float> block(2 * 480);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i);
    EXPECT_TRUE(ring.push(block.data(), 480));
    EXPECT_TRUE(ring.push(block.data(), 480));
    EXPECT_FALSE(ring.push(block.data(), 480));  // 1440 > 1000: nothing of it goes in
    EXPECT_EQ(ring.available(), 960u);
    ring.discard(479);
    std::vector<float> out(2 * 2);
    ASSERT_EQ(ring.pop(out.data(), 2), 2u);
    EXPECT_EQ(out, (std::vector<float>{958, 959, 0, 1}));  // last frame of the first block, first of the second
    ring.discard(10000);
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_TRUE(ring.push(block.data(), 480));
}
