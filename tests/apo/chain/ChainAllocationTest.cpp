// The stream effect's voice chain, every stage on, must neither allocate nor free memory nor
// take a blocking lock in its process calls, also while its stages are switched off and back
// on (each one restarting from a clear state): the interposer watches the thread only around
// each stage's call.

#include "RtInterposer.h"

#include "apo/chain/VoiceChain.h"
#include "bench/apo/chain/ChainWorkload.h"
#include "dsp/core/DenormalGuard.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kavo::dsp {
namespace {

struct Format {
    int rate;
    uint32_t channels;
};

class ChainAllocation : public testing::TestWithParam<Format> {};

TEST_P(ChainAllocation, ProcessCallsNeitherAllocateNorFreeNorLock)
{
    const Format f = GetParam();
    const uint32_t frames = static_cast<uint32_t>(f.rate / 100);
    const apo::EffectParams params = bench::everyStageOn(f.rate);
    apo::VoiceChain chain;
    chain.configure({f.rate, static_cast<int>(f.channels)}, params);
    const auto signal = bench::speechLike(f.rate, static_cast<uint32_t>(f.rate) * 3, f.channels);
    std::vector<float> block(static_cast<size_t>(frames) * f.channels);
    std::array<test::RtViolations, kChainStageCount> counts{};

    // What a live switch over the pipe changes, under the effect's state lock.
    const auto switchEveryStage = [&chain](int on) {
        chain.dePopper().enable = chain.eq().enable = chain.deEsser().enable = chain.gate().enable = on;
        chain.autoGain().enable = chain.compressor().enable = chain.reverbCompressor().enable = on;
        chain.irReverb().enable = chain.limiter().enable = chain.rnnoise().on = on;
    };

    DenormalGuard guard;
    const size_t blockFloats = block.size();
    size_t blockIndex = 0;
    for (size_t at = 0; at + blockFloats <= signal.size(); at += blockFloats, ++blockIndex) {
        // Off at 1 s, on again at 1.5 s and at 2 s right after a switch-off (mid-fade).
        if (blockIndex == 100 || blockIndex == 199) switchEveryStage(0);
        if (blockIndex == 150 || blockIndex == 200) switchEveryStage(1);
        std::copy_n(signal.data() + at, blockFloats, block.data());
        chain.process(block.data(), frames, f.channels, static_cast<uint32_t>(f.rate), [&](ChainStage stage, auto&& call) {
            test::WatchRealTimeThread watch;
            call();
            const auto c = watch.counted();
            auto& count = counts[chainPosition(stage)];
            count.allocations += c.allocations;
            count.frees += c.frees;
            count.blockingLocks += c.blockingLocks;
        });
    }
    for (const auto& info : kChainOrder) {
        const auto& count = counts[chainPosition(info.stage)];
        EXPECT_EQ(count.allocations, 0u) << info.unitName;
        EXPECT_EQ(count.frees, 0u) << info.unitName;
        EXPECT_EQ(count.blockingLocks, 0u) << info.unitName;
    }
}

// The interposer itself sees what it must.
TEST(RtInterposer, SeesNewDeleteMallocAndFree)
{
    if (!test::realTimeInterposerActive()) GTEST_SKIP() << "sanitizer build: the interposer is left out";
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
