// The whole voice chain, every unit on, must neither allocate nor free memory nor take a
// blocking lock in its process calls: the interposer watches the thread only around each
// unit's call.

#include "RtInterposer.h"

#include "bench/apo/chain/VoiceChain.h"
#include "dsp/core/DenormalGuard.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kavo::dsp {
namespace {

constexpr const char* kUnitNames[] = {"DePopper", "RnNoise", "EqChain", "DeEsser", "NoiseGate",
                                      "AutoGain", "Compressor", "ReverbCompressor", "IrReverb", "Limiter"};

struct Format {
    int rate;
    uint32_t channels;
};

class ChainAllocation : public testing::TestWithParam<Format> {};

TEST_P(ChainAllocation, ProcessCallsNeitherAllocateNorFreeNorLock)
{
    const Format f = GetParam();
    const uint32_t frames = static_cast<uint32_t>(f.rate / 100);
    bench::VoiceChain chain(f.rate, static_cast<int>(f.channels), frames);
    const auto signal = bench::speechLike(f.rate, static_cast<uint32_t>(f.rate) * 3, f.channels);
    std::vector<float> block(static_cast<size_t>(frames) * f.channels);
    std::array<test::RtViolations, bench::VoiceChain::kUnits> counts{};

    DenormalGuard guard;
    const size_t blockFloats = block.size();
    for (size_t at = 0; at + blockFloats <= signal.size(); at += blockFloats) {
        std::copy_n(signal.data() + at, blockFloats, block.data());
        chain.process(block.data(), frames, f.channels, [&](int unit, auto&& call) {
            test::WatchRealTimeThread watch;
            call();
            const auto c = watch.counted();
            counts[unit].allocations += c.allocations;
            counts[unit].frees += c.frees;
            counts[unit].blockingLocks += c.blockingLocks;
        });
    }
    for (int u = 0; u < bench::VoiceChain::kUnits; ++u) {
        EXPECT_EQ(counts[u].allocations, 0u) << kUnitNames[u];
        EXPECT_EQ(counts[u].frees, 0u) << kUnitNames[u];
        EXPECT_EQ(counts[u].blockingLocks, 0u) << kUnitNames[u];
    }
}

// The interposer itself sees what it must.
TEST(RtInterposer, SeesNewDeleteMallocAndFree)
{
    test::WatchRealTimeThread watch;
    // Through volatile pointers, so the compiler cannot drop the pairs.
    int* volatile number = new int(3);
    delete number;
    void* volatile raw = std::malloc(16);
    std::free(raw);
    std::string* volatile text = new std::string(100, 'x');
    delete text;
    EXPECT_EQ(watch.counted().allocations, 4u); // the string object and its characters
    EXPECT_EQ(watch.counted().frees, 4u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ChainAllocation,
                         testing::Values(Format{48000, 1}, Format{48000, 2}, Format{44100, 1}, Format{44100, 2}),
                         [](const testing::TestParamInfo<Format>& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

} // namespace
} // namespace kavo::dsp
