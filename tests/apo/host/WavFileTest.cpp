// WAV reading and writing of the engine stand-in's file mode.

#include "TempRoots.h"

#include "apo/host/MonitorFile.h"
#include "apo/host/WavFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace kavo;

namespace {

// Builds a complete WAV image in memory, with a chunk the reader has to skip between the format
// and the audio. Data of odd length gets no pad byte here, which the "odd trailing byte" case
// relies on.
std::string wavBytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     const std::string& data, bool extensible = false) {
    // Both helpers emit the low byte first, as RIFF requires. The braces make a string from a list
    // of chars, so zero bytes stay in it.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // An extensible header carries 0xFFFE in the tag field and moves the real tag into the
    // extension below. For 16-bit stereo at 96000 Hz the byte rate is 96000 * 2 * 16 / 8 = 384000
    // and the frame size 4.
    std::string fmt = u16(extensible ? 0xFFFE : tag) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
                      u16(static_cast<std::uint16_t>(channels * bits / 8)) + u16(bits);
    // The extension's 22 bytes are 2 for the valid bits, 4 for the channel mask, 2 for the tag and
    // 14 for the rest of the sub-format. The length 14 is passed because the literal starts with a
    // zero byte, which would otherwise end it.
    if (extensible) fmt += u16(22) + u16(bits) + u32(0) + u16(tag) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    // The LIST chunk states 3 bytes but takes 4, since chunks start on even offsets. A reader that
    // skips just the stated size misses the "data" header by one byte.
    const std::string chunks = "fmt " + u32(static_cast<std::uint32_t>(fmt.size())) + fmt + "LIST" + u32(3) + "abc" +
                               std::string(1, '\0') + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
    return "RIFF" + u32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

}  // namespace

TEST(WavFile, WritesFloatThatReadsBackExactly) {
    test::TempDir dir;
    const std::vector<float> samples{0.0f, -1.0f, 0.5f, 0.25f, 1e-7f, -0.75f};
    {
        host::WavWriter w;
        ASSERT_TRUE(w.open(dir.path() / "f.wav", 44100, 2));
        // Counts are in frames, not samples: 2 stereo frames use up four floats, so the next write
        // starts at offset 4 and its single frame completes the six.
        ASSERT_TRUE(w.write(samples.data(), 2));
        ASSERT_TRUE(w.write(samples.data() + 4, 1));
        ASSERT_TRUE(w.close());
    }
    host::WavAudio audio;
    ASSERT_TRUE(host::readWav(dir.path() / "f.wav", audio));
    EXPECT_EQ(audio.rate, 44100u);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.samples, samples);
}

// A file the engine is still writing (its monitor) reads as far as it has been flushed.
TEST(WavFile, AFileStillBeingWrittenReadsUpToItsLastFlush) {
    test::TempDir dir;
    const auto path = dir.path() / "live.wav";
    const std::vector<float> samples{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
    host::WavWriter w;
    ASSERT_TRUE(w.open(path, 48000, 2));
    host::WavAudio audio;
    // A flush before the first write must already leave a readable header, one that announces zero
    // frames.
    ASSERT_TRUE(w.flush());
    ASSERT_TRUE(host::readWav(path, audio));
    EXPECT_EQ(audio.frames(), 0u);
    ASSERT_TRUE(w.write(samples.data(), 1));
    ASSERT_TRUE(w.flush());
    ASSERT_TRUE(host::readWav(path, audio));
    EXPECT_EQ(audio.samples, std::vector<float>(samples.begin(), samples.begin() + 2));
    ASSERT_TRUE(w.write(samples.data() + 2, 2));
    ASSERT_TRUE(w.flush());
    ASSERT_TRUE(host::readWav(path, audio));
    EXPECT_EQ(audio.samples, samples);
    ASSERT_TRUE(w.close());
    ASSERT_TRUE(host::readWav(path, audio));
    EXPECT_EQ(audio.samples, samples);
}

TEST(WavFile, ReadsPcmWidthsAndExtensibleHeaders) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<float> expected;
    };
    // Integer samples are scaled by their negative full range: 0x4000 is 16384, and 16384 / 32768
    // = 0.5, while 0x7FFF stays just below 1. The string lengths are explicit because the data
    // holds zero bytes.
    const Case cases[] = {
        {"16-bit", wavBytes(1, 1, 8000, 16, std::string("\x00\x80\xFF\x7F\x00\x40", 6)), {-1.0f, 32767 / 32768.0f, 0.5f}},
        {"24-bit", wavBytes(1, 1, 8000, 24, std::string("\x00\x00\x80\x00\x00\x40", 6)), {-1.0f, 0.5f}},
        {"extensible 16-bit stereo", wavBytes(1, 2, 96000, 16, std::string("\x00\x40\x00\xC0", 4), true), {0.5f, -0.5f}},
        {"odd trailing byte ignored", wavBytes(1, 1, 8000, 16, std::string("\x00\x40\x01", 3)), {0.5f}},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "in.wav";
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before it is read. Opening it also truncates the previous case's file.
        std::ofstream(path, std::ios::binary) << c.bytes;
        host::WavAudio audio;
        std::string error;
        ASSERT_TRUE(host::readWav(path, audio, &error)) << c.what << ": " << error;
        EXPECT_EQ(audio.samples, c.expected) << c.what;
    }
}

TEST(WavFile, RefusesWhatItCannotRead) {
    test::TempDir dir;
    const std::string cases[] = {
        "",
        "RIFF\x04\x00\x00\x00WAVX",
        wavBytes(1, 1, 8000, 8, "\x10\x20"),             // 8-bit
        wavBytes(3, 1, 8000, 64, std::string(8, '\0')),  // double
        wavBytes(1, 0, 8000, 16, "\x00\x00"),            // no channels
    };
    for (const auto& bytes : cases) {
        const auto path = dir.path() / "bad.wav";
        std::ofstream(path, std::ios::binary) << bytes;
        host::WavAudio audio;
        std::string error;
        EXPECT_FALSE(host::readWav(path, audio, &error));
        EXPECT_FALSE(error.empty());
    }
    host::WavAudio audio;
    EXPECT_FALSE(host::readWav(dir.path() / "missing.wav", audio));
}

// A bounded monitor keeps the latest stretch: the file never holds more than the bound, the
// stretch before it lies beside it, and the two together end with what was written last.
TEST(MonitorFile, StaysWithinItsBoundAndKeepsTheLatestStretch) {
    test::TempDir dir;
    const auto path = dir.path() / "m.wav", previous = host::MonitorFile::previousPath(path);
    EXPECT_EQ(previous, dir.path() / "m.previous.wav");
    // Blocks are kept whole when the file rolls over. With a bound of 95, nine blocks fit (90
    // frames), so 230 frames split into 90, 90 and 50, and the first 90 are gone. A bound of 5 is
    // less than one block, so a file holds one block anyway. 0 means no bound.
    const struct {
        std::uint64_t maxFrames;
        std::size_t fileFrames, previousFrames;  // after 23 blocks of 10 frames
    } cases[] = {{0, 230, 0}, {100, 30, 100}, {95, 50, 90}, {5, 10, 10}};
    for (const auto& c : cases) {
        // Both files go, or the unbounded case could find a previous file that belongs to another
        // run.
        std::filesystem::remove(path);
        std::filesystem::remove(previous);
        std::vector<float> written;
        {
            host::MonitorFile m;
            ASSERT_TRUE(m.open(path, 48000, 2, c.maxFrames));
            for (int block = 0; block < 23; ++block) {
                std::vector<float> samples(20);
                // The values rise steadily across blocks, from 0 to 0.459, so a lost, repeated or
                // shifted block shows up in the final comparison.
                for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(block * 20 + int(i)) / 1000.0f;
                ASSERT_TRUE(m.write(samples.data(), 10));
                ASSERT_TRUE(m.flush());
                written.insert(written.end(), samples.begin(), samples.end());
                if (c.maxFrames >= 10) {  // the growing file, as a reader of it sees it
                    // A stereo float frame takes 8 bytes, and 46 bytes are allowed for everything
                    // that is not samples: 846 bytes for a bound of 100.
                    EXPECT_LE(std::filesystem::file_size(path), 46 + c.maxFrames * 8) << c.maxFrames << " block " << block;
                }
            }
        }
        host::WavAudio now, before;
        ASSERT_TRUE(host::readWav(path, now));
        EXPECT_EQ(now.frames(), c.fileFrames) << c.maxFrames;
        EXPECT_EQ(std::filesystem::exists(previous), c.previousFrames > 0) << c.maxFrames;
        if (c.previousFrames > 0) {
            ASSERT_TRUE(host::readWav(previous, before));
            EXPECT_EQ(before.frames(), c.previousFrames) << c.maxFrames;
        }
        std::vector<float> both = before.samples;
        both.insert(both.end(), now.samples.begin(), now.samples.end());
        // Previous and current file joined must equal the tail of what was written, with no gap at
        // the rollover. For the bound of 95 that is 140 frames, the last 280 of 460 samples.
        // Without a previous file, before.samples is empty.
        EXPECT_TRUE(std::equal(both.begin(), both.end(), written.end() - std::ptrdiff_t(both.size()))) << c.maxFrames;
    }
}
