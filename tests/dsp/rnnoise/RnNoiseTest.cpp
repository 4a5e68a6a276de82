/*
 * Tests the sample queue, the denoising engine that runs at 48 kHz, the bridge that feeds it audio
 * of other rates and block sizes, and the unit that holds engine and bridge together. Apart from
 * two tests that run the real RNNoise, the engine gets a table of fake functions, so the expected
 * output follows from the input: silence at first, then the input scaled by the gain and delayed
 * by the reported latency. The fakes, the converter hooks and the captured log live in globals,
 * since plain function pointers carry no context. The fixture resets these globals, and tests that
 * loop over cases call SetUp again for the same reason.
 */
#include "dsp/core/DspLog.h"
#include "dsp/rnnoise/RnNoiseEngine.h"
#include "dsp/rnnoise/RnNoiseSrcBridge.h"
#include "dsp/rnnoise/RnNoiseUnit.h"
#include "dsp/core/SampleFifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace kavo::dsp;

namespace {

constexpr double kPi = 3.14159265358979323846;
// A rate whose ratio to 48 kHz has no small fraction (44100 x 1000 / 1001), which the bridge
// converts through libsamplerate instead of its polyphase stages.
constexpr int kIrregularRate = 44056;

// A stand-in for RNNoise: scales each frame by `gain` and reports the next queued voice
// probability (or `vad` when none is queued).
namespace fake {
// Comparing `created` with `destroyed` shows leaked states. `frames` counts calls per state, so
// one stereo frame adds 2.
int created = 0, destroyed = 0, frames = 0;
bool failCreate = false;
float gain = 1.0f, vad = 0.5f;
std::deque<float> vads;

// The state is only an opaque handle: a heap int cast to the library's type, which destroy must
// cast back before deleting. Failed creations are not counted, so `created` equals the number of
// handles that need destroying.
DenoiseState* create(RNNModel*)
{
    if (failCreate)
        return nullptr;
    ++created;
    return reinterpret_cast<DenoiseState*>(new int(0));
}
void destroy(DenoiseState* st)
{
    ++destroyed;
    delete reinterpret_cast<int*>(st);
}
float processFrame(DenoiseState*, float* out, const float* in)
{
    ++frames;
    for (uint32_t i = 0; i < RnNoiseEngine::kFrameSize; ++i)
        out[i] = in[i] * gain;
    // One queued value is used per call, not per time step: a stereo engine takes two for each
    // 480-sample frame, one per channel state.
    if (vads.empty())
        return vad;
    const float v = vads.front();
    vads.pop_front();
    return v;
}
}  // namespace fake

const RnNoiseApi kFakeRnNoise{&fake::create, &fake::destroy, &fake::processFrame};

// libsamplerate, except that converters of the types in `refused` cannot be created.
namespace src {
// Holds the converter types in the order they were asked for, refused ones included, so a test can
// check the sequence of fallbacks.
std::vector<int> requested;
std::vector<int> refused;
SRC_STATE* create(int type, int channels, int* error)
{
    requested.push_back(type);
    // The error code has to be set along with the null result, because the bridge puts the code
    // and its src_strerror text into the log line that the tests compare.
    if (std::find(refused.begin(), refused.end(), type) != refused.end()) {
        *error = 11;
        return nullptr;
    }
    return src_new(type, channels, error);
}
}  // namespace src

// Only creation is replaced. Converters that do get created are genuine libsamplerate states, so
// its own process, reset and delete functions must handle them.
const SampleRateApi kRefusingSampleRate{&src::create, &src_process, &src_reset, &src_delete, &src_strerror};

std::vector<std::string> g_log;
// Flattens a message to "level|tag|text", for example "2|RNBridge|Init OK: ...". The message's own
// newline is kept, so expected lines must end with one, and text beyond 511 characters is cut off.
void recordLog(int level, const char* tag, const char* fmt, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    g_log.push_back(std::to_string(level) + "|" + tag + "|" + text);
}

class RnNoise : public ::testing::Test {
protected:
    // Also called by hand at the top of the case loops, where several engines run within one test.
    // Settings such as failCreate or `refused` must therefore be made after this call, or they are
    // wiped.
    void SetUp() override
    {
        fake::created = fake::destroyed = fake::frames = 0;
        fake::failCreate = false;
        fake::gain = 1.0f;
        fake::vad = 0.5f;
        fake::vads.clear();
        src::requested.clear();
        src::refused.clear();
        g_log.clear();
        setLogHook(&recordLog);
    }
    // The hook is global, so it is removed here to keep later code from logging into g_log through
    // it.
    void TearDown() override { setLogHook(nullptr); }
};

// A signal that is never 0: a tone on an offset, the same in every channel but scaled by
// channel so that channels can be told apart.
std::vector<float> signal(uint32_t frames, uint32_t channels, double rate, double freq = 440.0)
{
    // The first channel stays within 0.1 to 0.5 and the second within 0.05 to 0.25, so an exact 0
    // in the output can only be inserted silence, not signal.
    std::vector<float> x(static_cast<std::size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            x[i * channels + c] = static_cast<float>((0.3 + 0.2 * std::sin(2 * kPi * freq * i / rate)) / (c + 1));
    return x;
}

std::vector<float> tone(uint32_t frames, double rate, double freq = 1000.0, double amp = 0.5)
{
    std::vector<float> x(frames);
    for (uint32_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(amp * std::sin(2 * kPi * freq * i / rate));
    return x;
}

// Runs `input` through the bridge in blocks whose sizes cycle through `blocks`.
std::vector<float> runBlocks(RnNoiseSrcBridge& bridge, std::vector<float> x, uint32_t channels,
                             const std::vector<uint32_t>& blocks)
{
    // `x` is a by-value copy processed in place, which leaves the caller's input intact for
    // comparison.
    const uint32_t total = static_cast<uint32_t>(x.size() / channels);
    for (uint32_t at = 0, k = 0; at < total; ++k) {
        // The last block is cut to what remains: 48000 frames in blocks of 441 make 108 full
        // blocks and one of 372. The sizes in `blocks` must be above 0, or `at` would stop
        // advancing.
        const uint32_t n = std::min(blocks[k % blocks.size()], total - at);
        EXPECT_TRUE(bridge.processBlock(x.data() + static_cast<std::size_t>(at) * channels, n, channels));
        at += n;
    }
    return x;
}

// A tone with a little low-passed noise on it: steady, yet without a period, so that its
// delay through the unit can be measured.
std::vector<float> toneWithNoise(uint32_t frames, double rate)
{
    // The frequency scales with the rate, so a period is about 68.6 samples at any rate; at 44100
    // Hz the tone is 643.125 Hz.
    auto x = tone(frames, rate, 700.0 * rate / 48000.0, 0.35);
    uint32_t seed = 1;
    float lp = 0.0f;
    for (auto& v : x) {
        // Unsigned overflow wraps by definition, so the noise is the same on each run and
        // platform.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, shifted
        // to -0.5..0.5. The one-pole filter has unit gain at DC and so stays in that range; with
        // the 0.35 tone the sum stays below 0.85 and cannot clip.
        lp = 0.9f * lp + 0.1f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
        v += lp;
    }
    return x;
}

// The range must not be empty: with `from` equal to `to` this divides 0 by 0 and yields NaN.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double e = 0;
    for (std::size_t i = from; i < to; ++i)
        e += static_cast<double>(x[i]) * x[i];
    return std::sqrt(e / static_cast<double>(to - from));
}

// Index of the first run of `length` or more exact zeros (the gaps of a starved queue),
// from `from` on; -1 if none.
long zeroRun(const std::vector<float>& x, std::size_t from, int length = 1)
{
    int run = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        run = x[i] == 0.0f ? run + 1 : 0;
        // `i` is the last zero of the run here, so the start is length - 1 earlier: with length 8
        // and zeros at 100..107 this fires at 107 and returns 100.
        if (run >= length)
            return static_cast<long>(i) - length + 1;
    }
    return -1;
}

// The lag (0..maxLag) at which `out` best matches `in` over [from, from + span).
int bestLag(const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t span,
            int maxLag)
{
    // Compares by summed squared difference. `from` must be at least maxLag, since in[i - lag]
    // would otherwise index before the start, and from + span must not pass the end of either
    // signal. On a tie the smaller lag wins.
    int best = 0;
    double bestErr = std::numeric_limits<double>::infinity();
    for (int lag = 0; lag <= maxLag; ++lag) {
        double err = 0;
        for (std::size_t i = from; i < from + span; ++i) {
            const double d = out[i] - in[i - lag];
            err += d * d;
        }
        if (err < bestErr) {
            bestErr = err;
            best = lag;
        }
    }
    return best;
}

// Looks for an exact match of level, tag, text and newline anywhere in the log, so other messages
// before or after do not matter.
bool logged(const std::string& line)
{
    return std::find(g_log.begin(), g_log.end(), line) != g_log.end();
}

}  // namespace

TEST(SampleFifo, PushAndPopAreAllOrNothing)
{
    SampleFifo q;
    EXPECT_FALSE(q.allocate(0));
    EXPECT_TRUE(q.pop(nullptr, 0));  // n = 0 always succeeds
    float one = 0;
    EXPECT_FALSE(q.pop(&one, 1));  // no storage
    ASSERT_TRUE(q.allocate(5));
    const float abc[4] = {1, 2, 3, 4};
    EXPECT_TRUE(q.push(abc, 3));
    EXPECT_FALSE(q.push(abc, 3));  // 2 free: nothing stored
    EXPECT_EQ(q.size(), 3u);
    EXPECT_TRUE(q.push(nullptr, 2));  // a null source stores nothing and succeeds
    EXPECT_EQ(q.freeSpace(), 2u);
    float out[4] = {};
    EXPECT_FALSE(q.pop(out, 4));  // only 3 queued: nothing taken
    EXPECT_FALSE(q.pop(nullptr, 1));
    EXPECT_TRUE(q.pop(out, 2));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    // One sample, 3, is left from the first push, so four more fill the five slots exactly. The
    // pops below must then give 3, 1, 2, 3, 4.
    EXPECT_TRUE(q.push(abc, 4));  // wraps around the end
    EXPECT_EQ(q.freeSpace(), 0u);
    EXPECT_TRUE(q.pop(out, 1));
    EXPECT_EQ(out[0], 3);
    for (float expected : abc) {
        ASSERT_TRUE(q.pop(&one, 1));
        EXPECT_EQ(one, expected);
    }
    EXPECT_FALSE(q.pop(&one, 1));
    EXPECT_TRUE(q.pushZeros(5));
    EXPECT_FALSE(q.pushZeros(1));
    q.clear();
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(RnNoise, EngineRunsOnlyAt48kAndCleansUpAFailedSetUp)
{
    RnNoiseEngine engine(kFakeRnNoise);
    EXPECT_FALSE(engine.Configure(44100, 1));
    EXPECT_FALSE(engine.configured());
    // A request for more than two channels is reduced to two instead of being refused.
    EXPECT_TRUE(engine.Configure(48000, 5));
    EXPECT_EQ(engine.channels(), 2);
    EXPECT_EQ(fake::created, 2);
    // Creation now fails at once, so `created` stays at 2. For the counts to match while the
    // engine is still alive, the failed Configure must also have released the two states of the
    // successful one.
    fake::failCreate = true;
    EXPECT_FALSE(engine.Configure(48000, 2));
    EXPECT_EQ(fake::destroyed, fake::created);
}

TEST_F(RnNoise, WholeFramesAt48kComeOutAfterOnePrimingBlock)
{
    RnNoiseEngine engine(kFakeRnNoise);
    RnNoiseSrcBridge bridge;
    ASSERT_TRUE(bridge.Init(48000, 1, 480, &engine));
    const auto input = signal(480 * 4, 1, 48000);
    const auto out = runBlocks(bridge, input, 1, {480});
    for (uint32_t i = 0; i < 480; ++i)
        ASSERT_EQ(out[i], 0.0f) << "priming block, sample " << i;
    // Exact comparison works because scaling to 16-bit range and back is by 32768, a power of two,
    // which loses no float precision at these levels.
    for (uint32_t i = 480; i < out.size(); ++i)
        ASSERT_EQ(out[i], input[i]) << "sample " << i;  // the processed version of its own block
    EXPECT_EQ(bridge.latencyFrames(), 0u);
    // The first block went through the denoiser as well, although silence came out for it.
    EXPECT_EQ(fake::frames, 4);
}

TEST_F(RnNoise, RealRnNoiseProcessesWholeFramesAt48k)
{
    RnNoiseEngine engine;
    RnNoiseSrcBridge bridge;
    ASSERT_TRUE(bridge.Init(48000, 2, 960, &engine));
    auto input = signal(480 * 6, 2, 48000);
    uint32_t seed = 7;
    for (auto& v : input) {  // some hiss on the tone
        seed = seed * 1664525u + 1013904223u;
        v += 0.05f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    // The 2880 frames split into 480, 960, 480 and 960, so the blocks stay whole multiples of
    // RNNoise's frame and no extra latency arises.
    const auto out = runBlocks(bridge, input, 2, {480, 960});
    // 960 interleaved samples are 480 stereo frames, the one priming frame.
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 960, [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::any_of(out.begin() + 960, out.end(), [](float v) { return v != 0.0f; }));
    EXPECT_GE(engine.vadProbability(), 0.0f);
    EXPECT_LE(engine.vadProbability(), 1.0f);

    // Exactly RNNoise's own output, one state per channel, in its 16-bit scale and back: the
    // engine adds nothing but the priming frame's silence.
    std::unique_ptr<DenoiseState, void (*)(DenoiseState*)> states[2] = {{rnnoise_create(nullptr), &rnnoise_destroy},
                                                                        {rnnoise_create(nullptr), &rnnoise_destroy}};
    float in[480], processed[480];
    for (uint32_t frame = 0; frame < 6; ++frame) {
        for (uint32_t c = 0; c < 2; ++c) {
            for (uint32_t i = 0; i < 480; ++i)
                in[i] = input[(frame * 480 + i) * 2 + c] * 32768.0f;
            // Frame 0 is fed in too, even though its result is not compared below: RNNoise carries
            // state from frame to frame, so skipping it would make the later frames differ from
            // the engine's.
            rnnoise_process_frame(states[c].get(), processed, in);
            for (uint32_t i = 0; i < 480 && frame > 0; ++i)
                ASSERT_EQ(out[(frame * 480 + i) * 2 + c], std::clamp(processed[i] / 32768.0f, -1.0f, 1.0f))
                    << "frame " << frame << " channel " << c << " sample " << i;
        }
    }
}

TEST_F(RnNoise, BlocksOf479Then481)
{
    RnNoiseEngine engine(kFakeRnNoise);
    RnNoiseSrcBridge bridge;
    ASSERT_TRUE(bridge.Init(48000, 1, 1024, &engine));
    auto a = signal(479, 1, 48000);
    bridge.processBlock(a.data(), 479, 1);
    // 479 samples are one short of a frame, so nothing can be processed yet and the block is
    // replaced by silence.
    EXPECT_EQ(fake::frames, 0);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float v) { return v == 0.0f; }));
    auto b = signal(481, 1, 48000);
    bridge.processBlock(b.data(), 481, 1);
    // 479 + 481 = 960 samples, exactly two frames, both run within the second call.
    EXPECT_EQ(fake::frames, 2);
}

TEST_F(RnNoise, OutputIsContinuousWithAConstantLatencyAt48k)
{
    struct Case { const char* what; std::vector<uint32_t> blocks; uint32_t latency; };
    const Case cases[] = {
        {"whole frames", {480, 960, 480}, 0},
        {"479 then 481", {479, 481}, 480},
        {"441-frame blocks", {441}, 480},
        {"whole frames, then odd ones", {480, 480, 480, 441, 441, 1, 1023}, 480},
        {"tiny blocks", {7, 13, 1}, 480},
        {"2048-frame blocks", {2048}, 480},
    };
    for (const Case& c : cases) {
        SetUp();
        RnNoiseEngine engine(kFakeRnNoise);
        RnNoiseSrcBridge bridge;
        // A limit of 0 selects the default of 2048 frames, which the largest block here just
        // reaches.
        ASSERT_TRUE(bridge.Init(48000, 1, 0, &engine));
        const auto input = signal(48000, 1, 48000);
        const auto out = runBlocks(bridge, input, 1, c.blocks);
        // Latency is 0 only while the blocks are whole multiples of 480. The first case adds up to
        // 1920 frames per cycle, 25 cycles in 48000, so no odd remainder is left at the end. In
        // the mixed case the first odd block comes at frame 1440, so the change to 480 is over
        // before the comparison starts at 4800.
        EXPECT_EQ(bridge.latencyFrames(), c.latency) << c.what;
        // After the start-up every sample is its input sample, delayed by the latency.
        for (std::size_t i = 4800; i < out.size(); ++i)
            ASSERT_EQ(out[i], input[i - c.latency]) << c.what << ", sample " << i;
    }
}

TEST_F(RnNoise, OutputIsContinuousWithAConstantLatencyAtOtherRates)
{
    struct Case { int rate; std::vector<uint32_t> blocks; };
    const Case cases[] = {
        {44100, {441}}, {44100, {1024}}, {44100, {7, 300, 64}}, {16000, {160}}, {32000, {1000}}, {96000, {960}},
        {kIrregularRate, {441}},
    };
    for (const Case& c : cases) {
        SetUp();
        RnNoiseEngine engine(kFakeRnNoise);
        RnNoiseSrcBridge bridge;
        ASSERT_TRUE(bridge.Init(c.rate, 1, 1024, &engine));
        const std::string what = std::to_string(c.rate) + " Hz, first block " + std::to_string(c.blocks[0]);
        const auto input = toneWithNoise(static_cast<uint32_t>(c.rate) * 3, c.rate);
        const auto out = runBlocks(bridge, input, 1, c.blocks);
        // Allows 50 ms beyond the latency for the start-up, 2205 frames at 44100 Hz. After that,
        // even a single exact zero counts as a gap.
        const std::size_t settled = bridge.latencyFrames() + static_cast<std::size_t>(c.rate) / 20;
        EXPECT_EQ(zeroRun(out, settled), -1) << what;
        // The same delay early and late in the stream: the reported latency.
        const int early = bestLag(input, out, c.rate / 2, 2000, 2000);
        // Measured 1.5 seconds after the early window, so a queue that slowly grows or drains
        // through rounding in the rate conversion shows up as a different lag.
        const int late = bestLag(input, out, 2 * c.rate, 2000, 2000);
        EXPECT_EQ(early, late) << what;
        EXPECT_NEAR(early, static_cast<int>(bridge.latencyFrames()), 1) << what;
        // The signal keeps its level.
        EXPECT_NEAR(rms(out, out.size() - 4800, out.size()), rms(input, input.size() - 4800, input.size()), 0.01)
            << what;
    }
}

TEST_F(RnNoise, RealRnNoiseAt44kWith441FrameBlocksHasNoGaps)
{
    RnNoiseUnitPtr unit(makeRnNoiseUnit());
    ASSERT_TRUE(unit->bridge.Init(44100, 1, 441, &unit->engine));
    auto input = tone(44100 * 2, 44100, 440.0, 0.3);
    // The factor moves between 0.2 and 1.0 three times a second, so the tone's amplitude varies
    // from 0.06 to 0.3.
    for (std::size_t i = 0; i < input.size(); i += 1)  // a voice-like wobble on the tone
        input[i] *= static_cast<float>(0.6 + 0.4 * std::sin(2 * kPi * 3.0 * i / 44100));
    const auto out = runBlocks(unit->bridge, input, 1, {441});
    const std::size_t settled = unit->bridge.latencyFrames() + 4410;
    // The real denoiser's output cannot be predicted sample by sample, so only runs of eight or
    // more zeros are taken as a gap.
    EXPECT_EQ(zeroRun(out, settled, 8), -1);
    const RnNoiseMetrics m = unit->metrics();
    EXPECT_NEAR(m.latency_ms, 1000.0f * unit->bridge.latencyFrames() / 44100.0f, 1e-3f);
    // At 44100 Hz, between 10 and 15 ms means a latency of 442 to 661 frames: more than one
    // 441-frame block but less than one and a half.
    EXPECT_GT(m.latency_ms, 10.0f);
    EXPECT_LT(m.latency_ms, 15.0f);
}

TEST_F(RnNoise, BlocksTheBridgeLeavesAlone)
{
    // `setUp` is the channel count given to Init and `channels` that of the block. A block that
    // does not fit must be returned unchanged with a result of true, without reaching the
    // denoiser. Stereo after a mono set-up is in the list only at 44.1 kHz, because at 48 kHz its
    // first channel is processed.
    struct Case { const char* what; int rate; int setUp; uint32_t maxFrames; uint32_t frames; uint32_t channels; };
    const Case cases[] = {
        {"three channels at 48 kHz", 48000, 2, 480, 480, 3},
        {"three channels at 44.1 kHz", 44100, 2, 480, 441, 3},
        {"mono block after a stereo set-up at 48 kHz", 48000, 2, 480, 480, 1},
        {"mono block after a stereo set-up at 44.1 kHz", 44100, 2, 480, 441, 1},
        {"stereo block after a mono set-up at 44.1 kHz", 44100, 1, 480, 441, 2},
        {"2049 frames with the default limit", 48000, 1, 0, 2049, 1},
        {"one frame over the announced limit", 44100, 1, 441, 442, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        RnNoiseEngine engine(kFakeRnNoise);
        RnNoiseSrcBridge bridge;
        ASSERT_TRUE(bridge.Init(c.rate, c.setUp, c.maxFrames, &engine));
        for (int k = 0; k < 3; ++k) {
            auto x = signal(c.frames, c.channels, c.rate);
            const auto before = x;
            EXPECT_TRUE(bridge.processBlock(x.data(), c.frames, c.channels));
            EXPECT_EQ(x, before) << c.what;
        }
        EXPECT_EQ(fake::frames, 0) << c.what;
    }
    RnNoiseSrcBridge notReady;
    float x[2] = {0.5f, 0.5f};
    // False is kept for calls that cannot work at all, such as one before Init or, below, one with
    // a null buffer; a block that is merely passed through returns true.
    EXPECT_FALSE(notReady.processBlock(x, 1, 1));
    RnNoiseEngine engine(kFakeRnNoise);
    RnNoiseSrcBridge bridge;
    ASSERT_TRUE(bridge.Init(48000, 1, 0, &engine));
    EXPECT_FALSE(bridge.processBlock(nullptr, 1, 1));
    auto big = signal(2048, 1, 48000);
    bridge.processBlock(big.data(), 2048, 1);  // the default limit itself is processed
    // 2048 samples hold four frames of 480, with 128 left waiting in the queue.
    EXPECT_EQ(fake::frames, 4);

    RnNoiseSrcBridge resampling;
    ASSERT_TRUE(resampling.Init(44100, 1, 441, &engine));
    float canary = 0.25f;
    // An empty block succeeds without touching the buffer, and it must not use up the start-up
    // silence either, which the full block after it checks.
    EXPECT_TRUE(resampling.processBlock(&canary, 0, 1));
    EXPECT_EQ(canary, 0.25f);
    auto next = signal(441, 1, 44100);
    resampling.processBlock(next.data(), 441, 1);
    EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](float v) { return v == 0.0f; }));  // still the cushion
}

TEST_F(RnNoise, StereoThroughAMonoSetUpProcessesTheFirstChannelOnly)
{
    // Halving the level tells a processed channel from one that is passed through.
    fake::gain = 0.5f;
    RnNoiseEngine engine(kFakeRnNoise);
    RnNoiseSrcBridge bridge;
    ASSERT_TRUE(bridge.Init(48000, 1, 480, &engine));
    const auto input = signal(480 * 3, 2, 48000);
    const auto out = runBlocks(bridge, input, 2, {480});
    // Starts after the priming block, where the first channel is silent. The second channel must
    // match at the same index, so it is passed through without delay.
    for (uint32_t i = 480; i < 480 * 3; ++i) {
        ASSERT_EQ(out[i * 2], 0.5f * input[i * 2]) << i;
        ASSERT_EQ(out[i * 2 + 1], input[i * 2 + 1]) << i;
    }
}

TEST_F(RnNoise, ConvertersFallBackToLinear)
{
    src::refused = {SRC_SINC_MEDIUM_QUALITY};
    RnNoiseEngine engine(kFakeRnNoise);
    RnNoiseSrcBridge bridge(kRefusingSampleRate);
    ASSERT_TRUE(bridge.Init(kIrregularRate, 1, 441, &engine));
    EXPECT_EQ(bridge.converterType(), SRC_LINEAR);
    // The better converter is tried once, for the down direction. After it is refused both
    // directions use linear, so the up converter asks for SRC_LINEAR directly.
    EXPECT_EQ(src::requested, (std::vector<int>{SRC_SINC_MEDIUM_QUALITY, SRC_LINEAR, SRC_LINEAR}));
    EXPECT_TRUE(logged(std::string("0|RNBridge|src_new(down, SINC_MEDIUM) failed err=11 (") + src_strerror(11) +
                       "); fallback to SRC_LINEAR\n"));
    const auto input = toneWithNoise(kIrregularRate, kIrregularRate);
    const auto out = runBlocks(bridge, input, 1, {441});
    EXPECT_EQ(zeroRun(out, bridge.latencyFrames() + 2205), -1);
    // The linear converters must hold a constant delay too. The signal lasts one second, 44056
    // frames, so the second window, 40000 to 42000, still fits.
    EXPECT_EQ(bestLag(input, out, 22050, 2000, 2000), bestLag(input, out, 40000, 2000, 2000));
}

TEST_F(RnNoise, InitReportsWhatFailed)
{
    struct Case { const char* what; int rate; bool engine; bool failRnNoise; std::vector<int> refused;
                  bool ok; std::string line; };
    const std::string linearError = src_strerror(11);
    // The text "(nil)" is how glibc prints a null pointer with %p. The "0x1" in the first line is
    // a placeholder that the loop swaps for the engine's real address.
    const Case cases[] = {
        {"rate 0", 0, true, false, {}, false, "0|RNBridge|Init fail: bad args rn=0x1 fsIn=0\n"},
        {"no engine", 48000, false, false, {}, false, "0|RNBridge|Init fail: bad args rn=(nil) fsIn=48000\n"},
        {"RNNoise state", 44100, true, true, {}, false, "0|RNBridge|Init fail: rn->Configure(48k,ch=2) failed\n"},
        {"no converter at all", kIrregularRate, true, false, {SRC_SINC_MEDIUM_QUALITY, SRC_LINEAR}, false,
         "0|RNBridge|Init fail: src_new(down, LINEAR) err=11 (" + linearError + ")\n"},
        {"48 kHz", 48000, true, false, {}, true, "2|RNBridge|Init OK: fsIn=48000 ch=2 maxFramesIn=2048\n"},
        {"44.1 kHz", 44100, true, false, {}, true, "2|RNBridge|Init OK: fsIn=44100 ch=2 maxFramesIn=2048\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        fake::failCreate = c.failRnNoise;
        src::refused = c.refused;
        RnNoiseEngine engine(kFakeRnNoise);
        RnNoiseSrcBridge bridge(kRefusingSampleRate);
        std::string line = c.line;
        // Only the bad-argument message prints the pointer, and of the two such cases only the one
        // with rate 0 has an engine, whose address is not known in advance.
        if (c.engine && !c.ok && c.rate == 0) {  // the engine's address is in the text
            char address[32];
            std::snprintf(address, sizeof address, "%p", static_cast<void*>(&engine));
            line.replace(line.find("0x1"), 3, address);
        }
        EXPECT_EQ(bridge.Init(c.rate, 2, 0, c.engine ? &engine : nullptr), c.ok) << c.what;
        // ready() must agree with Init's result, so a failed Init does not leave a bridge that
        // looks usable.
        EXPECT_EQ(bridge.ready(), c.ok) << c.what;
        EXPECT_TRUE(logged(line)) << c.what << ": " << (g_log.empty() ? "" : g_log.back());
    }
}

TEST_F(RnNoise, UpConverterFailureIsReported)
{
    RnNoiseEngine engine(kFakeRnNoise);
    // Lets the first request, the down converter, succeed and refuses the second, the up
    // converter. The length of src::requested serves as the call counter, and a static member is
    // used because the table takes plain function pointers.
    struct FailSecond {
        static SRC_STATE* create(int type, int channels, int* error)
        {
            if (src::requested.size() == 1) {
                // Recording the refused request moves the counter on, so a third one would
                // succeed. Init still has to fail, which shows that the up converter is not
                // retried with another type.
                src::requested.push_back(type);
                *error = 11;
                return nullptr;
            }
            return src::create(type, channels, error);
        }
    };
    const SampleRateApi api{&FailSecond::create, &src_process, &src_reset, &src_delete, &src_strerror};
    RnNoiseSrcBridge bridge(api);
    EXPECT_FALSE(bridge.Init(kIrregularRate, 1, 441, &engine));
    EXPECT_TRUE(logged(std::string("0|RNBridge|Init fail: src_new(up) err=11 (") + src_strerror(11) + ")\n"));
    float x[441] = {0.5f};
    // After the failed Init the bridge refuses blocks and leaves the samples as they were.
    EXPECT_FALSE(bridge.processBlock(x, 441, 1));
    EXPECT_EQ(x[0], 0.5f);
}

TEST_F(RnNoise, VoiceProbabilityAndItsSmoothing)
{
    struct Case { const char* what; int channels; std::vector<float> perCall; float probability, smooth; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The smoothed value moves a fifth of the way to each new probability: from 0, a 1 gives 0.2.
    // In the clamping case 3 counts as 1 and gives 0.2, then -2 counts as 0 and gives 0.16. Stereo
    // takes 0.7 over 0.3 and smooths once, to 0.14. Values that are not finite are skipped, so
    // neither result changes.
    const Case cases[] = {
        {"probability 1 after one frame", 1, {1.0f}, 1.0f, 0.2f},
        {"a NaN leaves both values", 1, {nan}, 0.0f, 0.0f},
        {"a NaN after a value leaves it", 1, {1.0f, nan}, 1.0f, 0.2f},
        {"clamped into 0..1", 1, {3.0f, -2.0f}, 0.0f, 0.16f},
        {"stereo takes the larger of the two states", 2, {0.3f, 0.7f}, 0.7f, 0.14f},
        {"infinity is not finite", 1, {std::numeric_limits<float>::infinity()}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SetUp();
        fake::vads.assign(c.perCall.begin(), c.perCall.end());
        RnNoiseEngine engine(kFakeRnNoise);
        RnNoiseSrcBridge bridge;
        ASSERT_TRUE(bridge.Init(48000, c.channels, 480, &engine));
        // Each channel state uses up one queued value per frame, so the two stereo values cover a
        // single frame.
        const int framesToRun = static_cast<int>(c.perCall.size()) / c.channels;
        auto x = signal(480 * framesToRun, c.channels, 48000);
        runBlocks(bridge, x, c.channels, {480});
        EXPECT_FLOAT_EQ(engine.vadProbability(), c.probability) << c.what;
        EXPECT_FLOAT_EQ(engine.vadSmooth(), c.smooth) << c.what;
    }
}

TEST_F(RnNoise, UnitOwnsEngineAndBridge)
{
    RnNoiseUnit* unit = makeRnNoiseUnit(kFakeRnNoise);
    ASSERT_NE(unit, nullptr);
    EXPECT_FALSE(unit->bridge.ready());
    // The bridge works on the engine stored beside it in the same unit, so both share one
    // lifetime.
    ASSERT_TRUE(unit->bridge.Init(48000, 2, 480, &unit->engine));
    EXPECT_EQ(fake::created, 2);
    // Destroying the unit must release both RNNoise states without a separate call to the engine;
    // a null unit, as below, is accepted.
    destroyRnNoiseUnit(unit);
    EXPECT_EQ(fake::destroyed, 2);
    destroyRnNoiseUnit(nullptr);
}
