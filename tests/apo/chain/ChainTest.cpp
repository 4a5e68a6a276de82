// The stream effect's processing of blocks, driven as the engine stand-in drives it: the
// bypass and an empty chain are bit-exact, the units run for the locked format, the snapshot
// fills in, a held state lock lets blocks pass with a throttled warning, and the
// configuration-change event reloads apo_params.json.

#include "ChainHarness.h"

#include "apo/platform/ConfigChangeEvent.h"
#include "apo/rtlog/ApoLog.h"
#include "common/FolderRoots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

using namespace kavo;
using test::ChainHarness;

namespace {

struct Format {
    UINT32 rate, channels;
};
constexpr Format kFormats[] = {{48000, 1}, {48000, 2}, {44100, 1}, {44100, 2}};

std::string name(const Format& f) { return std::to_string(f.rate) + "/" + std::to_string(f.channels); }

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Opens the log file and drains the queued messages into it before reading, as they would
// otherwise be missing from the text. The folder's files come in no fixed order, so the result
// suits counting but not comparing the order of messages across files.
std::string logText(const test::TempRoots& roots) {
    apoLogOpenFile();
    apoLogger().drain();
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(roots.programData() / "Kavo" / "log")) {
        std::stringstream s;
        s << std::ifstream(f.path()).rdbuf();
        text += s.str();
    }
    return text;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Chain, BypassAndAnEmptyChainLeaveTheInputBitForBit) {
    struct Case {
        const char* what;
        bool apo, stages;
    };
    // Two separate ways to leave the signal alone: an active chain with nothing to do, and a
    // bypassed chain whose stages are all set to run.
    for (const Case c : {Case{"chain on, every stage off", true, false}, Case{"chain off, every stage on", false, true}}) {
        for (const auto& f : kFormats) {
            ChainHarness h;
            // The parameters are written before start, so the effect finds them when it first
            // loads.
            h.writeParams(test::chainParams(c.apo, c.stages));
            ASSERT_TRUE(h.start(f.rate, f.channels)) << name(f);
            const auto input = test::voiceLike(f.rate, f.rate, f.channels);
            const auto output = h.run(input);
            // Compares bytes, which is stricter than comparing floats: 0.0 and -0.0 are equal as
            // floats but differ here.
            EXPECT_EQ(std::memcmp(input.data(), output.data(), input.size() * sizeof(float)), 0) << c.what << " " << name(f);
        }
    }
}

// The band is about 1000 / 8 = 125 Hz wide. A filter designed for 48000 Hz but run at 44100 Hz
// would have its centre at 1000 × 44100 / 48000, about 919 Hz, and the tone would fall outside
// that band.
TEST(Chain, EqualiserIsDesignedForTheLockedFormat) {
    // A +12 dB band of Q 8 at 1 kHz: designed for any other rate it misses a 1 kHz tone.
    for (const auto& f : kFormats) {
        ChainHarness h;
        h.writeParams(test::eqOnlyParams());
        ASSERT_TRUE(h.start(f.rate, f.channels)) << name(f);
        // +12 dB is a factor of about 3.98, so a tone of 0.05 comes out near 0.2, well below full
        // scale.
        const auto input = test::sine(f.rate, f.rate, f.channels, 1000.0, 0.05);
        const auto output = h.run(input);
        const std::size_t half = input.size() / 2;  // past the filter's settling
        // The level ratio in decibels, over all channels together: a ratio of 3.98 gives 12.0.
        const double gainDb = 20.0 * std::log10(test::rms(&output[half], half) / test::rms(&input[half], half));
        EXPECT_NEAR(gainDb, 12.0, 0.5) << name(f);
    }
}

TEST(Chain, DefaultsFillTheSnapshotsMetersAndStageTimings) {
    for (const auto& f : kFormats) {
        ChainHarness h;
        h.writeParams(test::chainParams(true, true));
        ASSERT_TRUE(h.start(f.rate, f.channels, test::ManualClock::clock())) << name(f);
        // Three seconds of signal, so that the meters and the timings have many blocks behind
        // them.
        const auto input = test::voiceLike(f.rate, 3 * f.rate, f.channels);
        const auto output = h.run(input);
        EXPECT_NE(std::memcmp(input.data(), output.data(), input.size() * sizeof(float)), 0);

        const auto snap = h.effect()->BuildRuntimeSnapshot();
        SCOPED_TRACE(name(f));
        for (const char* unit :
             {"rnnoise", "limiter", "noise_gate", "de_popper", "de_esser", "auto_gain", "ir_reverb", "reverb_compressor"})
            EXPECT_EQ(snap[unit]["enable"], 1) << unit;
        EXPECT_GT(snap["input_peak"].get<int>(), 0);
        const auto& delay = snap["delay"];
        EXPECT_EQ(delay["streamFs"], f.rate);
        // A block is a hundredth of the rate, 480 or 441 frames, which is exactly 10 ms at either
        // rate.
        EXPECT_EQ(delay["validFrames"], f.rate / 100);
        EXPECT_DOUBLE_EQ(delay["bufferMs"].get<double>(), 10.0);
        EXPECT_GT(delay["totalMs"].get<double>(), 0.0);
        EXPECT_GE(delay["totalMaxMs"].get<double>(), delay["totalMs"].get<double>());
        // The total is published under three keys, which must agree.
        EXPECT_EQ(snap["delay_ms"], delay["totalMs"]);
        EXPECT_EQ(snap["delay_total"], delay["totalMs"]);
        // Every stage is timed, the reverb compressor and the limiter too.
        for (const char* stage : {"rnnoiseMs", "dePopperMs", "deEsserMs", "eqMs", "noiseGateMs", "autoGainMs",
                                  "compressorMs", "reverbCompressorMs", "irReverbMs", "limiterMs"})
            EXPECT_GT(delay["stages"][stage].get<double>(), 0.0) << stage;
        const auto& probe = snap["channel_probe"];
        if (f.channels == 1) {
            EXPECT_EQ(probe["in_l_db"], -120.0);  // a mono stream never updates the probes
            EXPECT_EQ(probe["out_r_db"], -120.0);
        } else {
            // A probe that was never updated reads -120, so anything above -90 shows that it
            // measured the signal.
            EXPECT_GT(probe["in_l_db"].get<double>(), -90.0);
            EXPECT_GT(probe["out_r_db"].get<double>(), -90.0);
        }
        EXPECT_EQ(snap["processing_order"].size(), 10u);
    }
}

TEST(Chain, CustomOrderFadesRnNoiseInFromDry) {
    // Against the default order, which switches RNNoise in at once: the custom order starts
    // dry and is fully wet after the 10 ms hold and the 30 ms ramp.
    auto rnnoiseOnly = test::chainParams(true, false);
    // RNNoise is the only stage on, so a difference between the two runs comes from the way it is
    // switched in.
    rnnoiseOnly["Rnnoise"]["enable"] = 1;
    auto custom = rnnoiseOnly;
    custom["processing_order"] = {"rnnoise", "limiter"};
    const auto input = test::voiceLike(48000, 4800, 2);
    // One at a time: each harness points the folder roots at its own temporary folder.
    const auto processed = [&input](const nlohmann::json& params) {
        ChainHarness h;
        h.writeParams(params);
        EXPECT_TRUE(h.start(48000, 2));
        return h.run(input);
    };
    const auto faded = processed(custom);
    const auto wet = processed(rnnoiseOnly);
    // Samples 0 and 1 are the left and right of the first frame, which must still be dry.
    EXPECT_NEAR(faded[0], input[0], 1e-4);
    EXPECT_NEAR(faded[1], input[1], 1e-4);
    double worst = 0.0;
    // Index 4 × 480 × 2 = 3840 is frame 1920, or 40 ms: the end of hold and ramp. From there on
    // both runs must match.
    for (std::size_t i = 4 * 480 * 2; i < input.size(); ++i) worst = std::max(worst, double(std::fabs(faded[i] - wet[i])));
    EXPECT_LT(worst, 1e-6);
    double early = 0.0;
    // In the first 10 ms the runs must differ; otherwise the check above would also pass if there
    // were no fade at all.
    for (std::size_t i = 0; i < 480 * 2; ++i) early = std::max(early, double(std::fabs(faded[i] - wet[i])));
    EXPECT_GT(early, 1e-3);
}

TEST(Chain, SnapshotBeforeAnyParametersIsIdle) {
    ChainHarness h;  // no apo_params.json: bypass
    ASSERT_TRUE(h.start(48000, 2));
    const auto snap = h.effect()->BuildRuntimeSnapshot();
    // No block has been processed yet, so the measured values below are zero, while the order and
    // the tap count already show their defaults.
    EXPECT_EQ(snap["processing_order"].front(), "de_popper");
    EXPECT_EQ(snap["processing_order"][1], "Rnnoise");
    EXPECT_EQ(snap["input_peak"], 0);
    EXPECT_EQ(snap["delay"]["totalMs"], 0.0);
    EXPECT_EQ(snap["ir_reverb"]["latency_ms"], 0.0);
    EXPECT_EQ(snap["ir_reverb"]["tap_count"], 8);
    for (const char* unit : {"rnnoise", "limiter", "noise_gate", "de_popper", "de_esser", "auto_gain", "ir_reverb",
                             "reverb_compressor"})
        EXPECT_EQ(snap[unit]["enable"], 0) << unit;
    EXPECT_EQ(snap["endpointId"], "{0F3A5C1E-8B2D-4E6F-9A1B-2C3D4E5F6A7B}");
    EXPECT_TRUE(snap["micTest"].contains("state"));
    // The listener's start also started the control-pipe server that serves this snapshot.
    EXPECT_TRUE(std::filesystem::exists(roots::namedObjectPath("\\\\.\\pipe\\KavoStudio.Apo.Control.v1")));
}

TEST(Chain, HeldStateLockPassesBlocksUnprocessedAndWarnsAtMostOnceASecond) {
    // The process-wide logger is started without its writer here: the case runs in a child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary anew for the child, so the case does not inherit
    // a process whose other threads are gone. Only the exit code gets back to the parent, which is
    // why the results are gathered in `ok` and not checked with EXPECT.
    EXPECT_EXIT(
        {
            // The harness ends before exit: std::exit skips local destructors, and an effect
            // left alive keeps its threads running through the static destructors.
            const bool passed = [] {
                ChainHarness h;
                apoLogger().start(false);  // the case drains the log itself
                h.writeParams(test::chainParams(true, true));
                bool ok = h.start(48000, 2, test::ManualClock::clock());
                const auto input = test::voiceLike(48000, 480, 2);
                std::vector<float> output(input.size());
                {
                    // The blocks run on this same thread, so processing may only try for the lock:
                    // waiting for it would hang the case right here.
                    std::unique_lock writer(h.effect()->stateLock());
                    // 3.5 s of blocks, 10 ms apart on the tick clock: warnings at 0, 1, 2 and 3 s.
                    for (int block = 0; block < 350; ++block) {
                        h.process(input.data(), output.data());
                        ok &= std::memcmp(input.data(), output.data(), input.size() * sizeof(float)) == 0;
                        // The last block runs at 3490 ms, so a fifth warning, due at 4000 ms, is
                        // not reached.
                        test::ManualClock::ticks += 10;
                    }
                }
                // With the lock free the same input must come out changed, which proves that the
                // held lock alone caused the pass-through.
                h.process(input.data(), output.data());
                ok &= std::memcmp(input.data(), output.data(), input.size() * sizeof(float)) != 0;
                // The log is read while the harness still exists, because it lies under the
                // harness's own folder.
                const int warnings = countOf(logText(h.endpoint.roots), "pending realtime reconfigure lock contention");
                if (warnings != 4) std::fprintf(stderr, "warnings=%d\n", warnings);
                return ok && warnings == 4;
            }();
            std::exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Chain, SignallingTheConfigurationEventReloadsEveryListeningEffect) {
    ChainHarness first;
    first.writeParams(test::chainParams(true, false));
    ASSERT_TRUE(first.start(48000, 2));
    // A second effect of the same endpoint in the same process reads the same file.
    com::ComPtr<IAudioProcessingObject> other;
    ASSERT_EQ(apo::CKavoAPOSFX::CreateInstance(IID_IAudioProcessingObject, other.putVoid()), S_OK);
    ASSERT_EQ(test::initialize(other.get(), first.endpoint.init88()), S_OK);
    // The cast holds because CreateInstance has just made this class. `other` keeps the ownership,
    // so this pointer must not outlive it.
    auto* second = static_cast<apo::CKavoAPOSFX*>(other.get());

    auto changed = test::chainParams(true, false);
    changed["noise_gate"]["enable"] = 1;
    // "EQ" is another name for EqChain, the second "Limiter" is a repeat despite its capital, and
    // "foo" is unknown. Two entries remain and the eight missing stages follow in their default
    // order, starting with de_popper, which makes ten.
    changed["processing_order"] = {"limiter", "EQ", "Limiter", "foo"};
    // The file has to be complete before the event is signalled, as the event makes the effects
    // read it.
    first.writeParams(changed);
    ASSERT_TRUE(apo::signalConfigChange(roots::namedObjectPath("Global\\Kavo_ApoParams_Changed")));

    for (apo::CKavoAPOSFX* effect : {first.effect(), second}) {
        // The reload happens on the effects' side after the signal, so it is polled for. The gate
        // was off in the first file, so a 1 can only come from the new one, and the order read
        // next belongs to it as well.
        EXPECT_TRUE(eventually([&] { return effect->BuildRuntimeSnapshot()["noise_gate"]["enable"] == 1; }));
        const auto order = effect->BuildRuntimeSnapshot()["processing_order"];
        EXPECT_EQ(order[0], "limiter");
        EXPECT_EQ(order[1], "EqChain");
        EXPECT_EQ(order[2], "de_popper");
        EXPECT_EQ(order.size(), 10u);
    }
}

TEST(Chain, FailedReloadBypassesAndAnotherLockDoesNotReenableTheChain) {
    ChainHarness h;
    // Starts with parameters that do change the tone, so an unchanged output later means bypass.
    h.writeParams(test::eqOnlyParams());
    ASSERT_TRUE(h.start(48000, 1));
    // The temporary stream is closed at the end of the statement, so the bad content is on disk
    // before the load.
    std::ofstream(h.paramsPath(), std::ios::trunc) << "\xFF\xFE{";  // UTF-16 byte-order mark: refused
    // Called directly instead of through the event, so there is nothing to poll for.
    h.effect()->LoadParams();
    const auto input = test::sine(48000, 48000, 1, 1000.0, 0.05);
    auto output = h.run(input);
    EXPECT_EQ(std::memcmp(input.data(), output.data(), input.size() * sizeof(float)), 0);

    // Locking again prepares the chain anew, and this must not bring back the equaliser from the
    // parameters loaded before the failure.
    h.config->UnlockForProcess();
    ASSERT_EQ(h.config->LockForProcess(1, h.connections->inputs, 1, h.connections->outputs), S_OK);
    output = h.run(input);
    EXPECT_EQ(std::memcmp(input.data(), output.data(), input.size() * sizeof(float)), 0);
}

TEST(Chain, DebugDumpIsWrittenOnlyWhenAskedFor) {
    for (const char* seconds : {"", "1"}) {
        ChainHarness h;
        // Set before the effect starts and removed once it is gone, so the other tests do not
        // write dumps.
        setenv("KAVO_APO_DUMP", seconds, 1);
        h.writeParams(test::chainParams(true, true));
        ASSERT_TRUE(h.start(48000, 2));
        // Two seconds go through while the dump is asked for one, so the file sizes also check
        // that it stops in time.
        const auto input = test::voiceLike(48000, 2 * 48000, 2);
        const auto output = h.run(input);
        const auto folder = h.endpoint.roots.programData() / "Kavo" / "dump";
        // A COM object lives until its last reference is released, so all three pointers must go
        // before the files can be expected.
        h.config.reset();
        h.rt.reset();
        h.apo.reset();  // the dump is written as the effect goes
        unsetenv("KAVO_APO_DUMP");
        if (!*seconds) {
            EXPECT_FALSE(std::filesystem::exists(folder));
            continue;
        }
        // 48000 frames × 2 channels = 96000 samples, or 384000 bytes per file. The "samples" entry
        // in meta.txt counts both channels as well.
        const std::size_t samples = 48000 * 2;  // one second of stereo
        ASSERT_EQ(std::filesystem::file_size(folder / "in_f32.raw"), samples * sizeof(float));
        ASSERT_EQ(std::filesystem::file_size(folder / "out_f32.raw"), samples * sizeof(float));
        std::vector<float> in(samples), out(samples);
        std::ifstream(folder / "in_f32.raw", std::ios::binary).read(reinterpret_cast<char*>(in.data()), samples * 4);
        std::ifstream(folder / "out_f32.raw", std::ios::binary).read(reinterpret_cast<char*>(out.data()), samples * 4);
        // The dump holds the first second: one file as it went in, the other as it came out of the
        // chain.
        EXPECT_EQ(std::memcmp(in.data(), input.data(), samples * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(out.data(), output.data(), samples * sizeof(float)), 0);
        std::stringstream meta;
        meta << std::ifstream(folder / "meta.txt").rdbuf();
        EXPECT_EQ(meta.str(), "format=float32_le_interleaved\r\nFs=48000\r\nch=2\r\nseconds=1\r\nsamples=96000\r\n");
    }
}

TEST(Chain, SilentBlocksLeaveAsZerosAndInvalidOnesLeaveTheOutputAlone) {
    ChainHarness h;
    h.writeParams(test::chainParams(true, true));
    ASSERT_TRUE(h.start(48000, 2));
    const auto input = test::voiceLike(48000, 480, 2);
    // Filled with ones, so the zeros checked below must have been written by the effect.
    std::vector<float> output(input.size(), 1.0f);
    // The buffer still holds a voice: the flag alone decides that the block is silent.
    h.process(input.data(), output.data(), BUFFER_SILENT);
    EXPECT_EQ(h.out.u32BufferFlags, BUFFER_SILENT);
    EXPECT_EQ(h.out.u32ValidFrameCount, 480u);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(h.effect()->BuildRuntimeSnapshot()["channel_probe"]["in_l_db"], -120.0);  // no probe on silence

    // Marks the output properties with values that processing a 480-frame block would replace, so
    // finding them unchanged shows that the invalid block left them alone.
    h.out.u32BufferFlags = BUFFER_VALID;
    h.out.u32ValidFrameCount = 7;
    h.process(input.data(), output.data(), BUFFER_INVALID);
    EXPECT_EQ(h.out.u32BufferFlags, BUFFER_VALID);
    EXPECT_EQ(h.out.u32ValidFrameCount, 7u);
}
