// The chain's table of stages with mock stages standing in for the units: the order, the
// bypass of inactive stages, the order flag the stages see, timing into each stage's own slot
// and reset reach every stage. Then the real chain: with every stage off a block passes
// untouched.

#include "apo/chain/StagePipeline.h"
#include "apo/chain/VoiceChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kavo::apo {
namespace {

using dsp::ChainStage;

// Drives the stage pipeline and the full voice chain with small synthetic blocks and compares
// samples, stage order, timings and restarts with worked-out values. The mock tests build a
// Journal, then a MockTable whose stages write to it, then a pipeline that holds pointers to those
// stages, so the declarations must keep that order. Running a block sends it through the active
// stages, which change it in place and append to the Journal. The mocks also share one static
// clock, which the timing test reads through a hand-made ApoClock. The later tests configure a
// real VoiceChain and check its output or the stages its callback reports.
struct Journal {
    std::vector<ChainStage> processed;
    std::vector<bool> sawDefaultOrder;
    // Kept apart from the processed list, because a reset must also reach stages that a block
    // skips.
    std::vector<ChainStage> reset;
};

// Adds its stage's number to every sample, so the output also shows which stages ran.
class MockStage final : public IChainStage {
public:
    MockStage(ChainStage stage, Journal& journal) : stage_(stage), journal_(journal) {}
    bool active(const ChainBlock&) const override { return on; }
    void process(ChainBlock& b) override {
        journal_.processed.push_back(stage_);
        journal_.sawDefaultOrder.push_back(b.defaultOrder);
        // Multiplying by ten before adding makes the result depend on the order, which plain sums
        // would hide: from 0, stage 2 then stage 6 gives 26, while 6 then 2 gives 62.
        for (uint32_t i = 0; i < b.frames * b.channels; ++i) b.samples[i] = b.samples[i] * 10.0f + float(stage_);
        clockUs += 10 * (int(stage_) + 1);  // each stage takes (position + 1) × 10 µs
    }
    void reset() override { journal_.reset.push_back(stage_); }
    void recover() override {}

    bool on = true;
    // Static because the clock below takes plain function pointers, which cannot carry an
    // instance. The value therefore carries over from one test to the next, and a test that
    // depends on it must set it first.
    static inline int64_t clockUs = 0;

private:
    ChainStage stage_;
    // Held by reference, so the Journal must outlive the stage.
    Journal& journal_;
};

// Owns one mock for each chain position and the pointer table a pipeline takes. The pointers lead
// into this object's own vector, so a copy's table would still point at the original's stages.
struct MockTable {
    explicit MockTable(Journal& j) {
        for (std::size_t i = 0; i < dsp::kChainStageCount; ++i) {
            stages.emplace_back(dsp::kChainOrder[i].stage, j);
        }
        // The addresses are taken in a second loop, once the vector has stopped growing. Taken
        // during the first loop, they would dangle as soon as emplace_back reallocated.
        for (std::size_t i = 0; i < dsp::kChainStageCount; ++i) table[i] = &stages[i];
    }
    // Filled in kChainOrder order, so dsp::chainPosition(stage) is the index of that stage's mock.
    std::vector<MockStage> stages;
    StagePipeline::Table table{};
};

int64_t mockCounter() { return MockStage::clockUs; }
uint64_t mockTick() { return 0; }
// At 1,000,000 counts per second one count is one microsecond, so a mock's step of clockUs can be
// compared directly with the reported averages.
const ApoClock kMockClock{&mockCounter, 1'000'000, &mockTick};

// Sends one mono sample through the pipeline and drops the result. It serves the tests that look
// only at the Journal or the timings.
void runBlock(StagePipeline& pipeline, StageStats* stats = nullptr) {
    float sample = 0.0f;
    ChainBlock block{&sample, 1, 1, 48000};
    // The pipeline hands each stage's work to this callback as a callable. The callback has to
    // invoke it, or the stage would not process the block.
    pipeline.run(block, stats, [](ChainStage, auto&& call) { call(); });
}

TEST(StagePipeline, RunsTheActiveStagesInTheOrderGivenAndSaysWhetherItIsTheDefault) {
    struct Case {
        const char* name;
        std::vector<std::string> order;  // names as apo_params.json gives them
        std::vector<ChainStage> off;
        std::vector<ChainStage> expected;
        bool defaultOrder;
    };
    // Serves both as the expected full order and, in the last case, as the list of stages to
    // switch off.
    const std::vector<ChainStage> all = defaultProcessingOrder();
    const std::vector<Case> cases = {
        {"default", {}, {}, all, true},
        {"default spelled out",
         {"de_popper", "rnnoise", "eq", "de_esser", "noise_gate", "auto_gain", "compressor", "reverb_compressor",
          "ir_reverb", "limiter"},
         {},
         all,
         true},
        {"custom, the rest appended",
         {"limiter", "eq"},
         {},
         {ChainStage::Limiter, ChainStage::Eq, ChainStage::DePopper, ChainStage::RnNoise, ChainStage::DeEsser,
          ChainStage::NoiseGate, ChainStage::AutoGain, ChainStage::Compressor, ChainStage::ReverbCompressor,
          ChainStage::IrReverb},
         false},
        {"bypassed stages skipped",
         {},
         {ChainStage::RnNoise, ChainStage::Compressor, ChainStage::Limiter},
         {ChainStage::DePopper, ChainStage::Eq, ChainStage::DeEsser, ChainStage::NoiseGate, ChainStage::AutoGain,
          ChainStage::ReverbCompressor, ChainStage::IrReverb},
         true},
        {"all bypassed", {"limiter"}, all, {}, false},
    };
    // Journal, mocks and pipeline are new for each case, so neither switched-off stages nor
    // recorded calls leak into the next one.
    for (const auto& c : cases) {
        Journal journal;
        MockTable mocks(journal);
        for (ChainStage s : c.off) mocks.stages[dsp::chainPosition(s)].on = false;
        StagePipeline pipeline(mocks.table);
        // An empty name list stands for the default-constructed ProcessingOrder and does not go
        // through the name parser, so the first two cases reach the default order by different
        // routes.
        pipeline.setOrder(c.order.empty() ? ProcessingOrder{} : processingOrderFromNames(c.order));
        runBlock(pipeline);
        EXPECT_EQ(journal.processed, c.expected) << c.name;
        // The flag describes the order, not the set of stages that ran: skipping three stages in
        // the default order still reports true. With everything bypassed there is no entry to
        // compare.
        for (bool seen : journal.sawDefaultOrder) EXPECT_EQ(seen, c.defaultOrder) << c.name;
    }
}

TEST(StagePipeline, ProcessesInPlaceOneStageAfterAnother) {
    Journal journal;
    MockTable mocks(journal);
    StagePipeline pipeline(mocks.table);
    pipeline.setOrder(processingOrderFromNames({"compressor", "eq"}));
    for (auto& m : mocks.stages) m.on = false;
    mocks.stages[dsp::chainPosition(ChainStage::Compressor)].on = true;
    mocks.stages[dsp::chainPosition(ChainStage::Eq)].on = true;
    float sample = 1.0f;
    ChainBlock block{&sample, 1, 1, 48000};
    pipeline.run(block, nullptr, [](ChainStage, auto&& call) { call(); });
    // The sample goes 1 to 16 to 162. In the default order EQ would come first and give 12, then
    // 126.
    EXPECT_FLOAT_EQ(sample, (1.0f * 10.0f + 6.0f) * 10.0f + 2.0f);  // compressor (6), then EQ (2)
}

TEST(StagePipeline, TimesEveryStageIntoItsOwnSlot) {
    Journal journal;
    MockTable mocks(journal);
    StagePipeline pipeline(mocks.table);
    StageStats stats(&kMockClock);
    // Earlier tests have already moved the shared clock, so it gets a known start here.
    MockStage::clockUs = 1;
    for (int i = 0; i < 101; ++i) {  // 101 blocks of 10 ms: the statistics publish after a second
        runBlock(pipeline, &stats);
        // Adds the time between blocks, on top of the 10 + 20 + ... + 100 = 550 microseconds the
        // ten mocks spend in each block.
        MockStage::clockUs += 10'000;
        stats.endBlock(48000, 480);
    }
    const StageStatsSnapshot s = stats.readSnapshot();
    ASSERT_TRUE(s.valid);
    // Every block costs a stage the same, so its average equals its single cost: 10 for the first
    // position, 70 for the compressor at position 6, 100 for the limiter at position 9. Time
    // booked to a neighbour's slot would be off by at least 10.
    for (const auto& info : dsp::kChainOrder)
        EXPECT_EQ(s.avgUs[timingSlot(info.stage)], 10 * (int64_t(dsp::chainPosition(info.stage)) + 1)) << info.unitName;
}

TEST(StagePipeline, ResetReachesEveryStageEvenWhenBypassed) {
    Journal journal;
    MockTable mocks(journal);
    for (auto& m : mocks.stages) m.on = false;
    StagePipeline pipeline(mocks.table);
    pipeline.setOrder(processingOrderFromNames({"limiter"}));
    pipeline.reset();
    // The limiter was put first for processing, yet the resets arrive in the default order: reset
    // follows neither the configured order nor the active state.
    EXPECT_EQ(journal.reset, defaultProcessingOrder());
}

// A stage whose wet output is 1 over a dry 0: the output is the wet share, frame by frame.
class ConstantStage final : public IChainStage {
public:
    bool active(const ChainBlock&) const override { return on; }
    void process(ChainBlock& b) override {
        ++calls;
        std::fill_n(b.samples, b.frames * b.channels, 1.0f);
    }
    void reset() override {}
    void recover() override {}
    void restart() override { ++restarts; }
    // Tells the pipeline how many frames after a restart are not usable yet; the test below
    // expects them dry.
    uint32_t restartFrames(const ChainBlock&) const override { return 100; }

    bool on = false;
    int calls = 0, restarts = 0;
};

TEST(StagePipeline, ASwitchRestartsTheStageHoldsItsDelayDryAndFades) {
    Journal journal;
    MockTable mocks(journal);
    for (auto& m : mocks.stages) m.on = false;
    ConstantStage stage;
    // A copy of the mocks' table with the limiter slot replaced. The other slots still point into
    // mocks, which stay switched off so that only the constant stage shapes the output.
    StagePipeline::Table table = mocks.table;
    table[dsp::chainPosition(ChainStage::Limiter)] = &stage;
    StagePipeline pipeline(table);
    auto scratch = std::unique_ptr<float[]>(new float[1000]);
    std::size_t samples = 1000;
    // Gives the pipeline a buffer for the dry signal. Its 1000 samples cover the largest block
    // used below, 1000 mono frames.
    pipeline.swapDryScratch(scratch, samples);
    const uint32_t fade = uint32_t(48000 * StagePipeline::kSwitchFadeMs / 1000);  // 384 frames
    // Runs a block of zeros and returns the result. The pipeline keeps its fade state between
    // calls, so the blocks below form one continuous signal and their order matters.
    const auto block = [&](uint32_t frames) {
        std::vector<float> out(frames, 0.0f);
        ChainBlock b{out.data(), frames, 1, 48000};
        pipeline.run(b, nullptr, [](ChainStage, auto&& call) { call(); });
        return out;
    };

    stage.on = true;
    auto out = block(1000);
    EXPECT_EQ(stage.restarts, 1);
    EXPECT_EQ(out[99], 0.0f) << "the restarted stage's delay is held dry";
    // The fade starts at frame 100 and gains 1/384 a frame, counting from the first: frame 291 is
    // its 192nd step, 192/384 = 0.5, and frame 483 is the 384th, 1.0.
    EXPECT_NEAR(out[100 + fade / 2 - 1], 0.5f, 1e-5f);
    EXPECT_NEAR(out[100 + fade - 1], 1.0f, 1e-5f);
    // No frame may rise by more than one fade step, so a jump at the end of the dry hold or
    // between two fade frames would fail here.
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LE(out[i] - out[i - 1], 1.0f / float(fade) + 1e-6f);

    stage.on = false;
    // Half a fade down from 1.0 ends at 0.5, so the next switch arrives while the stage is still
    // partly heard.
    out = block(fade / 2);
    EXPECT_NEAR(out.back(), 0.5f, 1e-5f);
    stage.on = true;  // back on mid-fade: no restart, the fade turns
    // Turning upward from 0.5, the remaining half needs only 192 frames to get back to 1.0. A
    // restart would have held the first 100 frames dry again.
    out = block(fade / 2);
    EXPECT_EQ(stage.restarts, 1);
    EXPECT_NEAR(out.back(), 1.0f, 1e-5f);
    stage.on = false;
    out = block(1000);
    EXPECT_NEAR(out[fade - 1], 0.0f, 1e-5f);
    // Taken after the fade-out has finished inside the previous block, so any further call would
    // come from a stage that should be idle.
    const int calls = stage.calls;
    out = block(100);
    EXPECT_EQ(stage.calls, calls) << "faded out, the stage no longer runs";
    EXPECT_EQ(out, std::vector<float>(100, 0.0f));
}

TEST(VoiceChain, WithEveryStageOffABlockPassesUntouched) {
    for (const int channels : {1, 2}) {
        EffectParams params;  // every switch off
        VoiceChain chain;
        chain.configure({48000, channels}, params);
        std::vector<float> block(480 * std::size_t(channels));
        // Small values of both signs, from -0.048 to 0.048, in a pattern of 97 samples. The
        // comparison below is exact, so even a gain of 1 with rounding would show.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * float(int(i % 97) - 48);
        const std::vector<float> input = block;
        int stagesRun = 0;
        // Counts the stages that run as well as comparing samples, since a stage could run and
        // still leave the block unchanged.
        chain.process(block.data(), 480, uint32_t(channels), 48000, [&](ChainStage, auto&& call) {
            ++stagesRun;
            call();
        });
        EXPECT_EQ(stagesRun, 0);
        EXPECT_EQ(block, input);
    }
}

TEST(VoiceChain, ConfigureSwitchesOnTheStagesTheRecordNames) {
    EffectParams params;
    // Each effect has a switch in the record itself and another in its own settings; the test sets
    // both.
    params.compressorEnable = params.compressor.enable = 1;
    params.limiterEnable = params.limiter.enable = 1;
    params.orderNames = {"limiter"};
    VoiceChain chain;
    chain.configure({48000, 2}, params);
    std::vector<ChainStage> ran;
    std::vector<float> block(960, 0.01f);
    chain.process(block.data(), 480, 2, 48000, [&](ChainStage stage, auto&& call) {
        ran.push_back(stage);
        call();
    });
    // The limiter comes first because orderNames lists it, and the compressor follows from the
    // appended rest. Stages left off are not reported.
    EXPECT_EQ(ran, (std::vector<ChainStage>{ChainStage::Limiter, ChainStage::Compressor}));
}

// A load while a live look-ahead change still fades the old limiter out: the load's unit is
// heard alone from its first block (before, the replaced configuration's unit kept being mixed
// in until the fade ended), and the fading unit goes back to be freed after the lock.
TEST(VoiceChain, ALoadEndsALimiterHandOverInProgress) {
    EffectParams params;
    params.limiterEnable = params.limiter.enable = 1;
    VoiceChain chain, fresh;
    chain.configure({48000, 2}, params);

    auto old = dsp::makeLimiter();
    // Configured before the limits are lowered below, so the unit being faded out limits
    // differently from the one the load brings.
    old->configure(48000, 2, params.limiter);
    auto scratch = LimiterHandover::makeScratch();
    chain.limiter().handover.begin(std::move(old), 480, 480, scratch);
    ASSERT_TRUE(chain.limiter().handover.active());

    params.limiter.ceiling_dbFs = -12.0f;
    params.limiter.threshold_db = -12.0f;
    // Builds the new units without touching the running chain; only commit puts them in place.
    VoiceChain::Prepared load = VoiceChain::prepare({48000, 2}, params);
    chain.commit(load);
    EXPECT_FALSE(chain.limiter().handover.active());
    // After the commit, load owns the old limiter, so it is destroyed with load and not inside
    // commit.
    EXPECT_NE(load.fadingLimiter, nullptr);
    fresh.configure({48000, 2}, params);

    std::vector<float> block(960), expected(960);
    // A square wave of 20 frames up and 20 down, equal in both channels. Its level of 0.9 is about
    // -0.9 dBFS, far above the -12 dB threshold, so the limiter is at work and a remnant of the
    // old unit would change the samples.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = expected[i] = 0.9f * float((i / 2) % 40 < 20 ? 1 : -1);
    chain.process(block.data(), 480, 2, 48000);
    fresh.process(expected.data(), 480, 2, 48000);
    // The fresh chain never had a hand-over, so exact equality shows that nothing of the old
    // limiter is mixed in.
    EXPECT_EQ(block, expected);
}

}  // namespace
}  // namespace kavo::apo
