// What the four effect units share: untouched memory for empty calls, channels beyond the
// first two left alone, fallback rates, and a switch of 2 counting as on.

#include "dsp/effects/DeEsser.h"
#include "dsp/effects/DePopper.h"
#include "dsp/effects/IrReverb.h"
#include "dsp/effects/ReverbCompressor.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace kavo::dsp {
namespace {

// Hides the concrete unit and its parameter type behind InterleavedProcessor, so one test body
// runs on every entry of units(). Pass rate only a unit built by the same case's make: it casts
// down with static_cast, which does not check the type.
struct UnitCase {
    std::string name;
    // Builds the unit configured at `rate` with `channels`, its enable switch set to `enable`.
    std::function<std::unique_ptr<InterleavedProcessor>(int rate, int channels, int enable)> make;
    std::function<float(const InterleavedProcessor&)> rate;
    float fallbackRate;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnitCase. Failure messages then show the name instead of the object's bytes.
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

template <typename Unit, typename Params>
UnitCase unitCase(std::string name, float fallbackRate, std::function<void(Params&)> tweak = {})
{
    return {name,
            [tweak](int rate, int channels, int enable) {
                auto unit = std::make_unique<Unit>();
                Params p;
                p.enable = enable;
                // An entry without a tweak leaves this function empty, and calling an empty
                // std::function throws.
                if (tweak)
                    tweak(p);
                unit->configure(rate, channels, p);
                return std::unique_ptr<InterleavedProcessor>(std::move(unit));
            },
            [](const InterleavedProcessor& u) { return static_cast<const Unit&>(u).sampleRate(); }, fallbackRate};
}

std::vector<UnitCase> units()
{
    // Two tests below need an enabled unit to alter noise made at 0.5, so a new entry must carry
    // settings under which it does.
    return {
        unitCase<DePopper, DePopperParams>("DePopper", 48000.0f, [](DePopperParams& p) { p.trigger_db = -36.0f; }),
        unitCase<DeEsser, DeEsserParams>("DeEsser", 48000.0f, [](DeEsserParams& p) { p.threshold_db = -48.0f; }),
        unitCase<IrReverb, IrReverbParams>("IrReverb", 8000.0f, [](IrReverbParams& p) { p.mix = 0.5f; }),
        unitCase<ReverbCompressor, ReverbCompressorParams>("ReverbCompressor", 48000.0f),
    };
}

class EffectsContract : public testing::TestWithParam<UnitCase> {};

TEST_P(EffectsContract, NullBufferAndZeroFramesLeaveMemoryUntouched)
{
    auto unit = GetParam().make(48000, 2, 1);
    std::vector<float> canary(64, 0.123f);
    const auto before = canary;
    // Each call lacks one thing: the buffer, the frames or the channels. The canary is as long as
    // 32 stereo frames, so a stray write to that block shows in the comparison.
    unit->process(nullptr, 32, 2);
    unit->process(canary.data(), 0, 2);
    unit->process(canary.data(), 32, 0);
    EXPECT_EQ(0, std::memcmp(before.data(), canary.data(), canary.size() * sizeof(float)));
}

TEST_P(EffectsContract, ChannelsBeyondTheFirstTwoAreUntouched)
{
    auto unit = GetParam().make(48000, 4, 1);
    const size_t frames = 4800;
    auto block = test::interleave({test::noise(frames, 0.5, 1), test::noise(frames, 0.5, 2),
                                   test::noise(frames, 0.5, 3), test::noise(frames, 0.5, 4)});
    const auto input = block;
    test::runBlocks(*unit, block, 4);
    bool firstTwoChanged = false;
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(block[i * 4 + 2], input[i * 4 + 2]) << i;
        ASSERT_EQ(block[i * 4 + 3], input[i * 4 + 3]) << i;
        firstTwoChanged |= block[i * 4] != input[i * 4] || block[i * 4 + 1] != input[i * 4 + 1];
    }
    // A unit that did nothing would pass the loop above, so at least one sample of the first two
    // channels has to change.
    EXPECT_TRUE(firstTwoChanged);
}

TEST_P(EffectsContract, RateZeroGivesTheFallbackRate)
{
    auto unit = GetParam().make(0, 2, 1);
    EXPECT_EQ(GetParam().rate(*unit), GetParam().fallbackRate);
}

TEST_P(EffectsContract, EnableOfTwoCountsAsOnAndZeroPassesBitIdentical)
{
    for (int enable : {0, 2}) {
        auto unit = GetParam().make(48000, 1, enable);
        auto x = test::noise(9600, 0.5, 5);
        const auto input = x;
        test::runBlocks(*unit, x, 1);
        const bool identical = std::memcmp(x.data(), input.data(), x.size() * sizeof(float)) == 0;
        // For 0 the bytes must match and for 2 they must not, so one comparison checks both
        // directions.
        EXPECT_EQ(identical, enable == 0) << "enable " << enable;
    }
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Units, EffectsContract, testing::ValuesIn(units()),
                         [](const testing::TestParamInfo<UnitCase>& info) { return info.param.name; });

} // namespace
} // namespace kavo::dsp
