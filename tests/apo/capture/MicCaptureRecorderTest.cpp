/*
 * Takes a microphone capture recorder through its states: start checks the format and id, push
 * hands in blocks, and a stop or a reached target moves it from recording to finalizing and back
 * to idle. The result is a raw float file and a meta.json in a folder named after the id.
 * Finalizing goes on after push or requestStop returns, so the tests wait for idle, or call
 * stopAndJoin, before they read the files.
 */
#include "apo/capture/MicCaptureRecorder.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace kavo::apo {
namespace {

using Recorder = MicCaptureRecorder;

// Polls for up to 500 × 10 ms, five seconds; the last read of the state tells a finished capture
// from a timeout.
bool waitIdle(const Recorder& recorder) {
    for (int i = 0; i < 500 && recorder.state() != Recorder::kIdle; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return recorder.state() == Recorder::kIdle;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<float> readSamples(const std::filesystem::path& path) {
    const std::string bytes = readText(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The roots are declared before the recorder and so outlive it: the recorder is destroyed while
// its folders still stand.
class MicCaptureRecorderTest : public ::testing::Test {
protected:
    test::TempRoots roots;
    Recorder recorder;
    std::string error;
};

TEST_F(MicCaptureRecorderTest, StartRefusals) {
    const struct {
        uint32_t rate, channels;
        std::string id;
        const char* error;
    } cases[] = {
        {48000, 2, std::string(65, 'a'), "bad captureId"},
        {48000, 2, "", "bad captureId"},
        {48000, 2, "a b", "bad captureId"},
        {48000, 2, "a.b", "bad captureId"},
        {48000, 2, "../x", "bad captureId"},
        {0, 2, "ok", "no active stream format"},
        {48000, 0, "ok", "no active stream format"},
        {48000, 9, "ok", "no active stream format"},
    };
    // One recorder goes through all the cases, so each refusal must leave it idle for the next.
    for (const auto& c : cases) {
        EXPECT_FALSE(recorder.start(c.rate, c.channels, 1000, c.id, error)) << c.id;
        EXPECT_EQ(error, c.error) << c.id;
        EXPECT_EQ(recorder.state(), Recorder::kIdle);
    }
    // 64 characters is the longest id accepted; the table above has one of 65.
    ASSERT_TRUE(recorder.start(48000, 2, 1000, std::string(64, 'Z'), error));
    EXPECT_FALSE(recorder.start(48000, 2, 1000, "second", error));
    EXPECT_EQ(error, "capture already in progress");
    // The refused start must not replace the running capture's id.
    EXPECT_EQ(recorder.statusJson()["captureId"], std::string(64, 'Z'));
    recorder.requestStop();
    ASSERT_TRUE(waitIdle(recorder));
    EXPECT_TRUE(recorder.start(48000, 2, 1000, "second-1_x", error));
}

TEST_F(MicCaptureRecorderTest, DurationAndRingFollowFormat) {
    // The target is rate × milliseconds / 1000, so 8000 Hz for 1 ms gives 8 frames; a duration
    // outside 1 to 15000 ms becomes 15 s, 48000 × 15 = 720000. The ring sizes match one second of
    // samples rounded up to a power of two, whatever the duration: 48000 × 2 = 96000 gives 131072,
    // and 8000 × 8 = 64000 gives 65536.
    const struct {
        uint32_t rate, channels;
        int64_t durationMs;
        uint64_t target;
        std::size_t ring;
    } cases[] = {
        {48000, 2, 1000, 48000, 131072}, {44100, 1, 1000, 44100, 65536},  {48000, 1, 0, 720000, 65536},
        {48000, 1, -5, 720000, 65536},   {48000, 1, 15001, 720000, 65536}, {48000, 1, 15000, 720000, 65536},
        {8000, 8, 1, 8, 65536},          {1, 1, 1000, 1, 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(recorder.start(c.rate, c.channels, c.durationMs, "d", error)) << error;
        EXPECT_EQ(recorder.targetFrames(), c.target) << c.rate << " " << c.durationMs;
        EXPECT_EQ(recorder.ringLength(), c.ring) << c.rate << " " << c.channels;
        // The next start would be refused while this capture is still in progress.
        recorder.stopAndJoin();
    }
}

TEST_F(MicCaptureRecorderTest, CaptureHoldsTheInputExactly) {
    ASSERT_TRUE(recorder.start(48000, 2, 100, "take1", error));  // 4800 frames
    std::vector<float> sent;
    std::vector<float> block(512 * 2);
    // The stereo samples stay below 1, so a 9.0 that got into the file would stand out.
    std::vector<float> mono(512, 9.0f);
    for (int b = 0; b < 10; ++b) {
        // Each sample gets a value of its own, block 3 at index 5 being 0.30005, so a lost,
        // repeated or moved sample shows.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(b * 10000 + int(i)) * 1e-5f;
        recorder.push(block.data(), 512, 2);
        recorder.push(mono.data(), 512, 1);  // another channel count: neither kept nor counted
        // Nine blocks give 4608 frames, so only 4800 - 4608 = 192 frames of the tenth are kept.
        const std::size_t kept = std::min<std::size_t>(512, 4800 - std::min<std::size_t>(4800, b * 512));
        sent.insert(sent.end(), block.begin(), block.begin() + kept * 2);
    }
    EXPECT_EQ(recorder.statusJson()["frames"], 4800);
    EXPECT_EQ(recorder.state(), Recorder::kRecording);
    recorder.push(block.data(), 512, 2);  // the block after the target ends the capture
    EXPECT_EQ(recorder.state(), Recorder::kFinalizing);
    ASSERT_TRUE(waitIdle(recorder));

    const auto folder = Recorder::captureFolder("take1");
    EXPECT_EQ(folder, roots.programData() / "Kavo" / "mictest" / "take1");
    EXPECT_EQ(readSamples(folder / "pre_f32.raw"), sent);
    // Compared as text, so key order and indentation count too; "dropped" stays 0 although the
    // mono blocks were ignored.
    EXPECT_EQ(readText(folder / "meta.json"),
              "{\n \"captureId\": \"take1\",\n \"ch\": 2,\n \"dropped\": 0,\n \"file\": \"pre_f32.raw\",\n"
              " \"format\": \"f32_interleaved\",\n \"frames\": 4800,\n \"fs\": 48000\n}");
    const auto status = recorder.statusJson();
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["captureId"], "take1");
}

TEST_F(MicCaptureRecorderTest, BlockBeyondFreeRingSpaceIsDroppedWhole) {
    ASSERT_TRUE(recorder.start(48000, 1, 5000, "drop", error));  // ring of 65536 samples
    std::vector<float> big(70000, 0.5f), small(480, 0.25f);
    // 70000 samples exceed the ring of 65536, and no part of the block may be stored; the small
    // one after it still fits.
    recorder.push(big.data(), 70000, 1);
    recorder.push(small.data(), 480, 1);
    recorder.requestStop();
    ASSERT_TRUE(waitIdle(recorder));
    const auto folder = Recorder::captureFolder("drop");
    EXPECT_EQ(readSamples(folder / "pre_f32.raw"), small);
    const auto meta = nlohmann::json::parse(readText(folder / "meta.json"));
    EXPECT_EQ(meta["dropped"], 70000);
    EXPECT_EQ(meta["frames"], 480);
}

TEST_F(MicCaptureRecorderTest, StopWithoutBlocksWritesEmptyCaptureAndRestartReplacesIt) {
    // A stop while idle has no effect, and must not linger to end the capture started next.
    recorder.requestStop();
    EXPECT_EQ(recorder.state(), Recorder::kIdle);
    ASSERT_TRUE(recorder.start(48000, 2, 1000, "again", error));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder.state(), Recorder::kRecording);  // no blocks: it waits for a stop
    recorder.requestStop();
    ASSERT_TRUE(waitIdle(recorder));
    const auto folder = Recorder::captureFolder("again");
    EXPECT_EQ(readText(folder / "pre_f32.raw"), "");
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "meta.json"))["frames"], 0);

    // The same id uses the same folder again, and the new capture must replace the old files, not
    // add to them.
    ASSERT_TRUE(recorder.start(48000, 2, 1000, "again", error));
    const float frame[2] = {0.1f, -0.1f};
    recorder.push(frame, 1, 2);
    // Joining waits until the files are written, so no waitIdle is needed here.
    recorder.stopAndJoin();
    EXPECT_EQ(readSamples(folder / "pre_f32.raw"), (std::vector<float>{0.1f, -0.1f}));
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "meta.json"))["frames"], 1);
}

}  // namespace
}  // namespace kavo::apo
