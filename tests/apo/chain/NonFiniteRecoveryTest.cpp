// Each of the ten units, alone in the voice chain, fed input no microphone gives (NaN,
// infinity, 1e30, denormals) or configured with extreme values in every field, then normal
// audio: from the bad block on the output is finite, the unit works again (its output over
// the last half second is within 6 dB of a unit that only ever heard the normal audio), and
// the recovery neither allocates nor locks (the interposer watches every stage's call).

#include "RtInterposer.h"

#include "apo/chain/VoiceChain.h"
#include "bench/apo/chain/ChainWorkload.h"
#include "dsp/core/DenormalGuard.h"
#include "dsp/core/NonFinite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kavo::apo {
namespace {

constexpr int kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 480;

// One stage switched on, with the records of the allocation test's workload.
EffectParams only(dsp::ChainStage stage)
{
    EffectParams p = bench::everyStageOn(kRate);
    int* switches[] = {&p.dePopperEnable, &p.rnnoiseEnable, &p.eqEnable, &p.deEsserEnable, &p.gateEnable,
                       &p.autoGainEnable, &p.compressorEnable, &p.reverbCompressorEnable, &p.irReverbEnable,
                       &p.limiterEnable};
    for (int* s : switches) *s = 0;
    using S = dsp::ChainStage;
    switch (stage) {
    case S::DePopper: p.dePopperEnable = 1; break;
    case S::RnNoise: p.rnnoiseEnable = 1; break;
    case S::Eq: p.eqEnable = 1; break;
    case S::DeEsser: p.deEsserEnable = 1; break;
    case S::NoiseGate: p.gateEnable = 1; break;
    case S::AutoGain: p.autoGainEnable = 1; break;
    case S::Compressor: p.compressorEnable = 1; break;
    case S::ReverbCompressor: p.reverbCompressorEnable = 1; break;
    case S::IrReverb: p.irReverbEnable = 1; break;
    case S::Limiter: p.limiterEnable = 1; break;
    }
    return p;
}

template <class Record>
void everyRealField(dsp::ParamTable<Record> table, Record& r, float value)
{
    for (const auto& f : table)
        if (f.kind == dsp::ParamField<Record>::Kind::Real) r.*f.real = value;
}

// Every float field of the stage's record (the EQ: of every band) set to `value`.
void extreme(EffectParams& p, dsp::ChainStage stage, float value)
{
    using S = dsp::ChainStage;
    switch (stage) {
    case S::DePopper: everyRealField(dsp::kDePopperFields, p.dePopper, value); break;
    case S::RnNoise: break;  // no record
    case S::Eq:
        for (auto& band : p.eqBands) everyRealField(dsp::kEqBandFields, band, value);
        break;
    case S::DeEsser: everyRealField(dsp::kDeEsserFields, p.deEsser, value); break;
    case S::NoiseGate: everyRealField(dsp::kNoiseGateFields, p.gate, value); break;
    case S::AutoGain: everyRealField(dsp::kAutoGainFields, p.autoGain, value); break;
    case S::Compressor: everyRealField(dsp::kCompressorFields, p.compressor, value); break;
    case S::ReverbCompressor: everyRealField(dsp::kReverbCompressorFields, p.reverbCompressor, value); break;
    case S::IrReverb: everyRealField(dsp::kIrReverbFields, p.irReverb, value); break;
    case S::Limiter: everyRealField(dsp::kLimiterFields, p.limiter, value); break;
    }
}

struct Fault {
    const char* name;
    float input;      // the bad block's samples, or 0: normal audio
    float parameter;  // every float field during the bad block, or 0: the normal records
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const Fault kFaults[] = {
    {"NaN", kNaN, 0.0f},
    {"Infinity", kInf, 0.0f},
    {"MinusInfinity", -kInf, 0.0f},
    {"Huge", 1e30f, 0.0f},
    {"Denormal", 1e-40f, 0.0f},
    {"HugeParameters", 0.0f, 1e30f},
    {"MinusHugeParameters", 0.0f, -1e30f},
    {"NaNParameters", 0.0f, kNaN},
    // The band gain alone, as a pipe set or a parameter file could give it.
    {"HugeEqGain", 0.0f, 1e6f},
};

struct Case {
    dsp::ChainStage stage;
    Fault fault;
};

class NonFiniteRecovery : public testing::TestWithParam<Case> {};

double rms(const std::vector<float>& v)
{
    double sum = 0.0;
    for (float x : v) sum += double(x) * x;
    return std::sqrt(sum / double(v.size()));
}

TEST_P(NonFiniteRecovery, OutputIsFiniteFromTheBadBlockOnAndTheUnitWorksAgain)
{
    const Case c = GetParam();
    const EffectParams normal = only(c.stage);
    EffectParams bad = normal;
    if (c.fault.parameter != 0.0f) {
        if (std::string(c.fault.name) == "HugeEqGain")
            for (auto& band : bad.eqBands) band.gainDb = c.fault.parameter;
        else
            extreme(bad, c.stage, c.fault.parameter);
    }
    VoiceChain chain, reference;
    chain.configure({kRate, int(kChannels)}, normal);
    reference.configure({kRate, int(kChannels)}, normal);

    const uint32_t blocks = 250;  // 2.5 s
    const auto signal = bench::speechLike(kRate, kFrames * blocks, kChannels);
    const std::size_t floats = std::size_t(kFrames) * kChannels;
    const uint32_t badBlock = 50, lastHalfSecond = blocks - 50;
    std::vector<float> block(floats), ref(floats), tail, refTail;
    test::RtViolations seen;
    dsp::DenormalGuard guard;
    for (uint32_t k = 0; k < blocks; ++k) {
        std::copy_n(signal.data() + k * floats, floats, block.data());
        std::copy_n(signal.data() + k * floats, floats, ref.data());
        if (k == badBlock && c.fault.input != 0.0f) std::fill(block.begin(), block.end(), c.fault.input);
        if (k == badBlock && c.fault.parameter != 0.0f) chain.configure({kRate, int(kChannels)}, bad);
        if (k == badBlock + 1 && c.fault.parameter != 0.0f) chain.configure({kRate, int(kChannels)}, normal);
        chain.process(block.data(), kFrames, kChannels, kRate, [&](dsp::ChainStage, auto&& call) {
            test::WatchRealTimeThread watch;
            call();
            const auto n = watch.counted();
            seen.allocations += n.allocations;
            seen.frees += n.frees;
            seen.blockingLocks += n.blockingLocks;
        });
        reference.process(ref.data(), kFrames, kChannels, kRate);
        if (k >= badBlock) {
            ASSERT_TRUE(dsp::allFinite(block.data(), floats)) << "block " << k;
        }
        if (k >= lastHalfSecond) {
            tail.insert(tail.end(), block.begin(), block.end());
            refTail.insert(refTail.end(), ref.begin(), ref.end());
        }
    }
    const double level = rms(tail), expected = rms(refTail);
    ASSERT_GT(expected, 1e-4);
    EXPECT_NEAR(20.0 * std::log10(level / expected), 0.0, 6.0) << "rms " << level << " vs " << expected;
    EXPECT_EQ(seen.allocations, 0u);
    EXPECT_EQ(seen.frees, 0u);
    EXPECT_EQ(seen.blockingLocks, 0u);
}

std::vector<Case> everyStageAndFault()
{
    std::vector<Case> cases;
    for (const auto& info : dsp::kChainOrder)
        for (const Fault& f : kFaults) {
            if (f.parameter != 0.0f && info.stage == dsp::ChainStage::RnNoise) continue;
            if (std::string(f.name) == "HugeEqGain" && info.stage != dsp::ChainStage::Eq) continue;
            cases.push_back({info.stage, f});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(TenUnits, NonFiniteRecovery, testing::ValuesIn(everyStageAndFault()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(dsp::kChainOrder[dsp::chainPosition(info.param.stage)].unitName) + "_" +
                                    info.param.fault.name;
                         });

}  // namespace
}  // namespace kavo::apo
