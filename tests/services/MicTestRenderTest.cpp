// The mic test's WAV files and offline render; the render against the effect run by the
// engine stand-in on the same input and parameter file.

#include "services/mictest/MicTestRender.h"
#include "services/mictest/MicTestWav.h"

#include "apo/host/WavFile.h"
#include "FileSizeLimit.h"
#include "TempRoots.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

// Checks the mic test's WAV writing and offline render through the files they leave and the errors
// they return. Tests that process audio write samples to a raw float file and parameters to a JSON
// file, let renderOffline turn both into a WAV, then read it back; an empty returned string means
// success. The last fixture also runs the audio engine as a child process on the same take and
// parameter file and compares both outputs sample by sample. Steps within a test share one
// temporary directory and reuse file names, so their order matters.
extern char** environ;

using namespace kavo;
using namespace kavo::mictest;
namespace fs = std::filesystem;

namespace {

std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call opens it. Old content is replaced, which lets the loops reuse one name.
void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Takes the bytes in host order, which fits the little-endian WAV fields on a little-endian
// machine. memcpy needs no alignment, but at + 4 must not pass the end of the string.
uint32_t u32(const std::string& b, std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16(const std::string& b, std::size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// A speech-like test signal: a gliding voiced tone with bursts and a little noise.
std::vector<float> voice(uint32_t rate, uint16_t channels, double seconds) {
    const std::size_t frames = std::size_t(rate * seconds);
    std::vector<float> s(frames * channels);
    uint32_t noise = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 2.3 * t);
        const double f0 = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
        for (uint16_t c = 0; c < channels; ++c) {
            // Relies on unsigned overflow wrapping modulo 2^32. It steps once per channel, so the
            // channels get different noise, and the fixed seed repeats it on each call.
            noise = noise * 1664525u + 1013904223u;
            const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.01;
            // Adding c to the phase makes the channels differ, so swapped or doubled channels
            // would show in a comparison. The peak is at most 0.3 * 1.4 + 0.005 = 0.425, well
            // inside full scale.
            s[i * channels + c] = float(0.3 * env * (std::sin(2 * M_PI * f0 * t) + 0.4 * std::sin(2 * M_PI * 3 * f0 * t + c)) + n);
        }
    }
    return s;
}

std::string rawOf(const std::vector<float>& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 4); }

}  // namespace

TEST(MicTestWav, RawBytesBecomeTheDataChunkBehindA44ByteHeader) {
    test::TempDir dir;
    // 1001 bytes is neither whole samples nor whole frames, 0 gives a header alone, and 1920 bytes
    // is a regular mono take. Each has to pass through byte for byte, without rounding.
    const struct {
        std::size_t bytes;
        int rate;
        uint16_t channels;
    } cases[] = {{1001, 48000, 2}, {0, 44100, 1}, {4 * 480, 16000, 1}};
    for (const auto& c : cases) {
        writeBytes(dir.path() / "pre_f32.raw", std::string(c.bytes, '\x5a'));
        ASSERT_TRUE(writeWavFromRawF32((dir.path() / "pre_f32.raw").string(), (dir.path() / "a.wav").string(), c.rate,
                                       c.channels));
        const std::string w = readBytes(dir.path() / "a.wav");
        ASSERT_EQ(w.size(), 44 + c.bytes);
        EXPECT_EQ(w.substr(0, 4), "RIFF");
        // The RIFF size leaves out the file's first 8 bytes: 44 + 1001 - 8 = 1037 in the first
        // case. The odd-sized data gets no padding byte, as the file size checked above shows.
        EXPECT_EQ(u32(w, 4), c.bytes + 36);
        EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(w, 16), 16u);
        EXPECT_EQ(u16(w, 20), 3u);
        EXPECT_EQ(u16(w, 22), c.channels);
        EXPECT_EQ(u32(w, 24), uint32_t(c.rate));
        EXPECT_EQ(u32(w, 28), uint32_t(c.rate) * c.channels * 4);
        EXPECT_EQ(u16(w, 32), c.channels * 4);
        EXPECT_EQ(u16(w, 34), 32u);
        EXPECT_EQ(w.substr(36, 4), "data");
        EXPECT_EQ(u32(w, 40), c.bytes);
        EXPECT_EQ(w.substr(44), std::string(c.bytes, '\x5a'));
    }
    EXPECT_FALSE(writeWavFromRawF32((dir.path() / "missing.raw").string(), (dir.path() / "x.wav").string(), 48000, 1));
    EXPECT_FALSE(writeWavF32((dir.path() / "no" / "x.wav").string(), {0.0f}, 48000, 1));
}

TEST(MicTestWav, AFullDiskIsAFailureAndLeavesNoShortFile) {
    test::TempDir dir;
    const std::vector<float> samples(48000, 0.25f);
    const fs::path wav = dir.path() / "b1.wav";
    {
        // The samples need 192000 bytes, far over the 4096 allowed, so the file cannot be
        // completed. Asserting that the limit is active keeps the test from blaming the writer
        // when no limit was in force.
        test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(writeWavF32(wav.string(), samples, 48000, 1));
    }
    EXPECT_FALSE(fs::exists(wav));
    // A block is a hundredth of the rate, so 48000 gives 480 and 44100 gives 441. At 50 Hz the
    // division would give 0 frames, and 480 is used instead.
    EXPECT_EQ(renderBlockFrames(48000), 480u);
    EXPECT_EQ(renderBlockFrames(44100), 441u);
    EXPECT_EQ(renderBlockFrames(50), 480u);
}

TEST(MicTestRender, ErrorsOfTheRender) {
    test::TempDir dir;
    const auto raw = (dir.path() / "pre_f32.raw").string(), params = (dir.path() / "p.json").string(),
               out = (dir.path() / "b1.wav").string();
    // Each step below removes the cause of the error before it, which also pins the order of the
    // checks: raw file, its content, parameters, then output.
    EXPECT_EQ(renderOffline(raw, params, 48000, 2, out), "cannot read raw: " + raw);
    writeBytes(raw, "");
    EXPECT_EQ(renderOffline(raw, params, 48000, 2, out), "empty raw capture");
    writeBytes(raw, std::string(16, '\0'));
    EXPECT_EQ(renderOffline(raw, params, 48000, 2, out), "cannot read params: " + params);
    // Being valid JSON is not enough: an array, a number and even an empty object get the same
    // refusal as the broken text.
    for (const char* text : {"[]", "{}", "{", "3"}) {
        writeBytes(params, text);
        EXPECT_EQ(renderOffline(raw, params, 48000, 2, out), "bad params json") << text;
    }
    writeBytes(params, R"({"limiter": {"enable": false}})");
    const auto blocked = (dir.path() / "no" / "b1.wav").string();
    EXPECT_EQ(renderOffline(raw, params, 48000, 2, blocked), "cannot write: " + blocked);
    EXPECT_FALSE(fs::exists(out));
}

// Every stage off (and a trailing part-frame): b1.wav's data is pre_f32.raw's whole frames,
// the tail samples unprocessed too.
TEST(MicTestRender, EveryStageOffCopiesTheRecording) {
    test::TempDir dir;
    const auto in = voice(48000, 2, 1.0);
    std::string raw = rawOf(in) + std::string("\x01\x02\x03", 3);
    writeBytes(dir.path() / "pre_f32.raw", raw);
    // APO stays on, so the exact copy comes from the stages' own switches and not from the master
    // switch. The switches are written both as 0 and as false, and either must turn a stage off.
    writeBytes(dir.path() / "p.json", R"({"APO": {"enable": 1}, "EqChain": {"enable": false}, "Rnnoise": {"enable": 0},
        "noise_gate": {"enable": false}, "compressor": {"enable": false}, "limiter": {"enable": false},
        "de_popper": {"enable": 0}, "de_esser": {"enable": false}, "auto_gain": {"enable": false},
        "ir_reverb": {"enable": false}, "reverb_compressor": {"enable": false}})");
    ASSERT_EQ(renderOffline((dir.path() / "pre_f32.raw").string(), (dir.path() / "p.json").string(), 48000, 2,
                            (dir.path() / "b1.wav").string()),
              "");
    const std::string w = readBytes(dir.path() / "b1.wav");
    EXPECT_EQ(u32(w, 40), in.size() * 4);
    EXPECT_EQ(w.substr(44), rawOf(in));
    // A 10-byte raw capture of two channels: two samples, one frame, 8 data bytes.
    writeBytes(dir.path() / "pre_f32.raw", raw.substr(0, 10));
    ASSERT_EQ(renderOffline((dir.path() / "pre_f32.raw").string(), (dir.path() / "p.json").string(), 48000, 2,
                            (dir.path() / "b2.wav").string()),
              "");
    EXPECT_EQ(u32(readBytes(dir.path() / "b2.wav"), 40), 8u);
}

// The lead-in is the take's opening reflected back and forth, in whole blocks, ending next to the
// take's first frame.
TEST(MicTestRender, TheLeadInMirrorsTheTakesOpening) {
    const std::vector<float> mono{0, 1, 2};
    const std::vector<float> lead = renderLeadIn(mono, 1, 100);  // 1-frame blocks at 100 Hz
    ASSERT_EQ(lead.size(), 200u);
    // Counting back from the take, the mirror reads indices 1, 2, 1, 0, 1, 2; in playing order
    // that is 2, 1, 0, 1, 2, 1, and the take goes on with 0. The turning points are not doubled,
    // so the join has no repeated sample.
    EXPECT_EQ(std::vector<float>(lead.end() - 6, lead.end()), (std::vector<float>{2, 1, 0, 1, 2, 1}));
    const std::vector<float> stereo{5, 6};
    const std::vector<float> one = renderLeadIn(stereo, 2, 48000);
    ASSERT_EQ(one.size(), std::size_t(2 * 48000 * kRenderLeadInSeconds));
    for (std::size_t i = 0; i < one.size(); i += 2) ASSERT_TRUE(one[i] == 5 && one[i + 1] == 6) << i;
    EXPECT_EQ(renderLeadIn(std::vector<float>(10, 0.f), 2, 44100).size() % (2 * 441), 0u);
    EXPECT_TRUE(renderLeadIn({}, 2, 48000).empty());
}

// A recording that starts mid-voice: the processed take is as loud in its first syllable as
// afterwards, as the live chain's output is; a chain started from silence would let the opening
// through the compressor before its detector rose (about 13 dB over, measured).
TEST(MicTestRender, TheProcessedTakeStartsOnSettledUnits) {
    test::TempDir dir;
    nlohmann::json params =
        nlohmann::json::parse(readBytes(fs::path(KAVO_SOURCE_DIR) / "tests/services/fixtures/mictest-apo-params.json"));
    params["Rnnoise"]["enable"] = 0;  // a steady tone is no speech to the suppressor
    writeBytes(dir.path() / "p.json", params.dump());
    const uint32_t rate = 48000;
    const uint16_t channels = 2;
    std::vector<float> in(std::size_t(rate) * 2 * channels);
    // The tone keeps one level throughout, so a difference between the opening and the later part
    // can only come from the chain.
    for (std::size_t i = 0; i < in.size() / channels; ++i) {
        const double t = double(i) / rate;
        for (uint16_t c = 0; c < channels; ++c)
            in[i * channels + c] = float(0.3 * (std::sin(2 * M_PI * 150 * t) + 0.4 * std::sin(2 * M_PI * 450 * t + c)));
    }
    writeBytes(dir.path() / "pre_f32.raw", rawOf(in));
    ASSERT_EQ(renderOffline((dir.path() / "pre_f32.raw").string(), (dir.path() / "p.json").string(), rate, channels,
                            (dir.path() / "b1.wav").string()),
              "");
    host::WavAudio b;
    ASSERT_TRUE(host::readWav(dir.path() / "b1.wav", b));
    ASSERT_EQ(b.samples.size(), in.size());
    // Milliseconds become frames before the channel factor, so a window starts on a whole frame:
    // 20 ms is frame 960, sample 1920. The end is exclusive, which lets 2000 ms meet the end of
    // the two-second take. The tiny addend keeps the logarithm finite for silence.
    const auto peakDb = [&](int fromMs, int toMs) {
        float peak = 0;
        for (std::size_t i = std::size_t(fromMs) * rate / 1000 * channels; i < std::size_t(toMs) * rate / 1000 * channels; ++i)
            peak = std::max(peak, std::fabs(b.samples[i]));
        return 20 * std::log10(double(peak) + 1e-12);
    };
    const double opening = peakDb(20, 60), later = peakDb(1000, 2000);
    EXPECT_NEAR(opening, later, 1.0) << "opening " << opening << " dBFS, later " << later << " dBFS";
}

// The render and the effect run by the engine stand-in (its --render in 10 ms periods) give
// the same output for the same input and parameter file, the effect's input led in as the
// render's chain is.
class MicTestRenderAgainstEffect : public ::testing::Test {
protected:
    // The variables must be set before the engine starts, since the child inherits them. The
    // fixture file describes one active capture endpoint, and the sound server path lies in the
    // temporary runtime directory, away from the desktop's own.
    void SetUp() override {
        const fs::path fixture = roots.base() / "devices.json";
        std::ofstream(fixture) << R"J({"captureEndpoints": [
            {"id": "{0.0.1.00000000}.{3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60}", "state": "active",
             "friendlyName": "Microphone (Taluma M1)", "containerId": "{7A3F2C10-5B1E-4D8A-9C6F-1E2D3C4B5A69}"}]})J";
        setenv("KAVO_DEVICE_FIXTURE", fixture.c_str(), 1);
        setenv("PULSE_SERVER", (roots.runtime() / "pulse" / "native").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KAVO_DEVICE_FIXTURE");
        unsetenv("PULSE_SERVER");
    }
    // Gives the engine's exit code, or -1 when it could not be started or was ended by a signal,
    // so 0 is the one success value.
    int engineRender(const fs::path& in, const fs::path& out) {
        const std::string program = std::string(std::getenv("KAVO_PROGRAM_DIR")) + "/KavoAudioEngine";
        std::vector<std::string> args{program, "--log", (roots.base() / "engine.log").string(), "--render", "--in",
                                      in.string(), "--out", out.string(), "--period-ms", "10"};
        // posix_spawn wants a null-terminated array of writable pointers. They point into the
        // strings of args, which must stay unchanged until the call returns.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // Passing environ hands the child the variables set in SetUp.
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    test::TempRoots roots;
};

TEST_F(MicTestRenderAgainstEffect, SameOutputAsTheEffect) {
    nlohmann::json demo = nlohmann::json::parse(readBytes(fs::path(KAVO_SOURCE_DIR) / "tests/services/fixtures/mictest-apo-params.json"));
    nlohmann::json everyStage = demo;
    for (auto& [key, section] : everyStage.items())
        if (section.is_object()) section["enable"] = 1;
    nlohmann::json bypassed = everyStage;
    bypassed["APO"]["enable"] = 0;
    const struct {
        const char* name;
        nlohmann::json params;
        uint32_t rate;
        uint16_t channels;
    } cases[] = {{"demo", demo, 48000, 2}, {"every stage", everyStage, 48000, 2}, {"every stage mono 44.1", everyStage, 44100, 1},
                 // The master switch off: the effect passes the voice on, and so does the render.
                 {"master switch off", bypassed, 48000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool processes = c.params["APO"]["enable"] != 0;
        // The engine's arguments name no parameter file, so it has to find this one by its
        // location, while the render is given the same path directly.
        const fs::path device = roots.programData() / "Kavo" / "TalumaM1";
        fs::create_directories(device);
        std::ofstream(device / "apo_params.json") << c.params.dump(2);
        const auto in = voice(c.rate, c.channels, 3.0);
        // The effect gets the render's lead-in before the take, as the render's own chain does.
        std::vector<float> led = renderLeadIn(in, c.channels, c.rate);
        const std::size_t leadSamples = led.size();
        // A lead-in of whole blocks makes the take begin on a period boundary in the engine too,
        // so both chains split it into the same blocks.
        ASSERT_EQ(leadSamples % (renderBlockFrames(c.rate) * c.channels), 0u);
        led.insert(led.end(), in.begin(), in.end());
        {
            host::WavWriter w;
            ASSERT_TRUE(w.open(roots.base() / "in.wav", c.rate, c.channels));
            ASSERT_TRUE(w.write(led.data(), led.size() / c.channels));
            ASSERT_TRUE(w.close());
        }
        ASSERT_EQ(engineRender(roots.base() / "in.wav", roots.base() / "effect.wav"), 0) << readBytes(roots.base() / "engine.log");
        host::WavAudio effect;
        ASSERT_TRUE(host::readWav(roots.base() / "effect.wav", effect));

        // Just the take goes in here, because renderOffline adds its own lead-in and cuts it off
        // again. The effect's file still holds it, hence the leadSamples offset below.
        writeBytes(roots.base() / "pre_f32.raw", rawOf(in));
        ASSERT_EQ(renderOffline((roots.base() / "pre_f32.raw").string(), (device / "apo_params.json").string(), c.rate,
                                c.channels, (roots.base() / "b1.wav").string()),
                  "");
        host::WavAudio rendered;
        ASSERT_TRUE(host::readWav(roots.base() / "b1.wav", rendered));
        ASSERT_EQ(rendered.samples.size() + leadSamples, effect.samples.size());
        EXPECT_EQ(rendered.rate, c.rate);
        EXPECT_EQ(rendered.channels, c.channels);
        double worst = 0;
        std::size_t changed = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            worst = std::max(worst, double(std::fabs(rendered.samples[i] - effect.samples[leadSamples + i])));
            if (rendered.samples[i] != in[i]) ++changed;
        }
        EXPECT_LE(worst, 1e-5) << "the render differs from the effect";
        // Two chains that both did nothing would agree perfectly, so more than half the samples
        // must also differ from the input. With the master switch off, the output has to equal the
        // input exactly.
        if (processes) EXPECT_GT(changed, in.size() / 2) << "the chain did not process";
        else EXPECT_EQ(changed, 0u) << "processed although the master switch is off";
    }
}
