// The engine stand-in on a sound server: a private PulseAudio daemon, the real KavoAudioEngine
// on a simulated or a server-read microphone, and a recorder on the virtual microphone that
// must receive the effect's output (the engine's monitor file), not the raw input. Also: the
// microphone is named after the device and follows a rename, it is nobody's output (the default
// sink stays, a program's playback never reaches it), the modules go when the engine does,
// left-overs of a crashed run are cleaned, the engine rides out the server going away, and
// without a server its sound-server thread sleeps.

#include "PulseDaemon.h"
#include "TempRoots.h"

#include "apo/host/CaptureSource.h"
#include "apo/host/WavFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

using namespace kavo;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRate = 48000, kChannels = 2;
constexpr const char* kSimulatedGuid = "{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}";
constexpr const char* kSimulatedSource = "kavo.mic.3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60";
constexpr const char* kRealEndpoint = "{0.0.1.00000000}.{11111111-2222-3333-4444-555555555555}";
constexpr const char* kRealSource = "kavo.mic.11111111-2222-3333-4444-555555555555";

std::string readText(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Channel 0 of interleaved stereo.
std::vector<float> left(const std::vector<float>& interleaved) {
    std::vector<float> out(interleaved.size() / kChannels);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * kChannels];
    return out;
}

// The highest normalised correlation of `window` against `signal` at any lag.
double bestCorrelation(const std::vector<float>& window, const std::vector<float>& signal) {
    double ww = 0;
    for (float v : window) ww += double(v) * v;
    double best = 0;
    if (signal.size() < window.size() || ww == 0) return 0;
    for (std::size_t lag = 0; lag + window.size() <= signal.size(); ++lag) {
        float dot = 0, ss = 0;
        const float* s = signal.data() + lag;
        for (std::size_t i = 0; i < window.size(); ++i) {
            dot += window[i] * s[i];
            ss += s[i] * s[i];
        }
        if (ss > 0) best = std::max(best, dot / std::sqrt(ww * ss));
    }
    return best;
}

// The loudest `frames` of a mono signal (in steps of a tenth of it).
std::vector<float> loudestWindow(const std::vector<float>& mono, std::size_t frames) {
    std::size_t bestAt = 0;
    double bestEnergy = -1;
    for (std::size_t at = 0; at + frames <= mono.size(); at += frames / 10) {
        double e = 0;
        for (std::size_t i = at; i < at + frames; ++i) e += double(mono[i]) * mono[i];
        if (e > bestEnergy) bestEnergy = e, bestAt = at;
    }
    return {mono.begin() + bestAt, mono.begin() + bestAt + std::min(frames, mono.size())};
}

// The effect as a strong high-pass (two 2 kHz sections, every other unit off): its output is
// plainly not its input.
void writeHighPassParams(const fs::path& programData) {
    nlohmann::json p = {{"APO", {{"enable", 1}}}};
    const nlohmann::json band = {{"enable", 1}, {"type", "hpf"}, {"freq", 2000}, {"gainDb", 0}, {"q", 0.707}, {"order", 2}};
    p["EqChain"] = {{"enable", 1}, {"bands", {band, band}}};
    for (const char* section : {"noise_gate", "compressor", "de_popper", "de_esser", "auto_gain", "ir_reverb",
                                "reverb_compressor", "limiter", "Rnnoise"})
        p[section] = {{"enable", 0}};
    fs::create_directories(programData / "Kavo" / "TalumaM1");
    std::ofstream(programData / "Kavo" / "TalumaM1" / "apo_params.json") << p.dump(2);
}

class VirtualMicrophone : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::PulseDaemon::program().empty()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup.sh installs it)";
        const fs::path fixture = roots.base() / "devices.json";
        std::ofstream(fixture) << R"J({"captureEndpoints": [{"id": "{0.0.1.00000000}.)J" << kSimulatedGuid
                               << R"J(", "state": "active", "friendlyName": "Microphone (Taluma M1)"}]})J";
        setenv("KAVO_DEVICE_FIXTURE", fixture.c_str(), 1);
        // The engine, pactl and the recorder all reach the private daemon, and only it.
        setenv("PULSE_SERVER", daemon.socket().c_str(), 1);
        std::string why;
        ASSERT_TRUE(daemon.start(&why)) << why;
        writeHighPassParams(roots.programData());
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        daemon.stop();
        unsetenv("KAVO_DEVICE_FIXTURE");
        unsetenv("PULSE_SERVER");
    }

    void startEngine(std::vector<std::string> args) {
        const std::string program = std::string(std::getenv("KAVO_PROGRAM_DIR")) + "/KavoAudioEngine";
        const std::vector<std::string> head{program, "--log", log().string(), "--monitor", monitor().string()};
        args.insert(args.begin(), head.begin(), head.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    int stopEngine() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path log() const { return roots.base() / "engine.log"; }
    fs::path monitor() const { return roots.base() / "monitor.wav"; }
    // Waits (boundedly) until the engine's log holds `text` `times` times.
    bool logShows(const std::string& text, int times = 1) const {
        for (int i = 0; i < 750; ++i) {
            if (countOf(readText(log()), text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string pactl(const std::string& args) {
        std::string out;
        if (std::FILE* p = ::popen(("pactl " + args + " 2>&1").c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }

    // Records `frames` from a source as a program would, in the server's 1024-frame fragments.
    std::vector<float> record(const char* source, std::uint32_t frames) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        pa_buffer_attr attr{};
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = 1024 * kChannels * sizeof(float);
        int code = 0;
        pa_simple* s = pa_simple_new(daemon.socket().c_str(), "recorder", PA_STREAM_RECORD, source, "test", &spec, nullptr,
                                     &attr, &code);
        EXPECT_NE(s, nullptr) << pa_strerror(code);
        std::vector<float> out(std::size_t(frames) * kChannels);
        if (!s) return {};
        EXPECT_GE(pa_simple_read(s, out.data(), out.size() * sizeof(float), &code), 0) << pa_strerror(code);
        pa_simple_free(s);
        return out;
    }

    // The recording holds the effect's output: it matches a stretch of the monitor file, and not
    // of the raw input.
    void expectProcessedVoice(const std::vector<float>& recording, const std::vector<float>& raw) {
        host::WavAudio processed;
        ASSERT_TRUE(host::readWav(monitor(), processed));
        const auto window = loudestWindow(left(recording), 2048);
        double energy = 0;
        for (float v : window) energy += double(v) * v;
        ASSERT_GT(energy, 1e-6) << "the virtual microphone gave silence";
        EXPECT_GT(bestCorrelation(window, left(processed.samples)), 0.99);
        EXPECT_LT(bestCorrelation(window, left(raw)), 0.5);
    }

    // Replaces the agent's route file, as the agent does, naming the simulated device.
    void writeRoutes(const std::string& displayName) {
        const fs::path dir = roots.roaming() / "KavoStudio";
        fs::create_directories(dir);
        const nlohmann::json doc = {
            {"version", 1},
            {"routes", {{{"endpointId", std::string("{0.0.1.00000000}.") + kSimulatedGuid}, {"displayName", displayName}}}}};
        std::ofstream(dir / "apo_routes.json.tmp") << doc.dump();
        fs::rename(dir / "apo_routes.json.tmp", dir / "apo_routes.json");
    }

    std::string sourceDescription(const std::string& name) {
        const auto sources = nlohmann::json::parse(pactl("--format=json list sources"), nullptr, false);
        if (sources.is_array())
            for (const auto& s : sources)
                if (s.value("name", "") == name) return s.value("description", "");
        return {};
    }

    test::TempRoots roots;
    test::PulseDaemon daemon{roots.base()};
    pid_t pid = -1;
};

// The rows of pactl's short lists, split at tabs.
std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (!fields.empty()) out.push_back(fields);
    }
    return out;
}

// The raw input of the simulated microphone: its generator, run beside the engine's for as long.
std::vector<float> simulatedVoice(std::uint32_t frames) {
    auto source = host::makeSimulatedVoiceSource();
    std::uint32_t rate = kRate, channels = kChannels;
    source->open(rate, channels, frames, nullptr);
    std::vector<float> out(std::size_t(frames) * kChannels);
    source->read(out.data(), frames);
    return out;
}

}  // namespace

TEST_F(VirtualMicrophone, OffersTheProcessedCaptureAsAMicrophoneNamedAfterTheDevice) {
    // What a crashed run left (our names, the mark of a process that is gone) and a module that
    // is somebody else's.
    const pid_t gone = [] {
        const pid_t p = ::fork();
        if (p == 0) ::_exit(0);
        ::waitpid(p, nullptr, 0);
        return p;
    }();
    const std::string mark = "_properties=kavo.engine.pid=" + std::to_string(gone);
    ASSERT_NE(pactl(std::string("load-module module-pipe-source source_name=") + kSimulatedSource + " file=" +
                    (roots.base() / "crashed.fifo").string() + " source" + mark),
              "");
    ASSERT_NE(pactl("load-module module-null-sink sink_name=somebody.else sink" + mark), "");

    startEngine({"--capture", kSimulatedGuid});
    ASSERT_TRUE(logShows(std::string("virtual microphone \"Taluma M1 (Kavo)\" offered as source ") + kSimulatedSource))
        << readText(log());
    EXPECT_TRUE(logShows("left by an earlier engine run")) << readText(log());
    EXPECT_EQ(sourceDescription(kSimulatedSource), "Taluma M1 (Kavo)");

    const auto recording = record(kSimulatedSource, kRate);
    EXPECT_EQ(stopEngine(), 0) << readText(log());
    EXPECT_TRUE(logShows(std::string("virtual microphone ") + kSimulatedSource + " withdrawn")) << readText(log());

    const std::string modules = pactl("list modules short");
    EXPECT_EQ(modules.find("kavo.mic."), std::string::npos) << modules;
    EXPECT_NE(modules.find("somebody.else"), std::string::npos) << modules;

    host::WavAudio processed;
    ASSERT_TRUE(host::readWav(monitor(), processed));
    expectProcessedVoice(recording, simulatedVoice(static_cast<std::uint32_t>(processed.frames())));
}

// A real microphone is read through the server, which holds its card: here a source that
// carries the card's ALSA properties, fed a known voice.
TEST_F(VirtualMicrophone, ReadsARealMicrophoneThroughTheServer) {
    ASSERT_NE(pactl("load-module module-null-sink sink_name=card7 rate=48000 channels=2 format=float32le"), "");
    ASSERT_NE(pactl("load-module module-remap-source source_name=card7.mic master=card7.monitor "
                    "\"source_properties='alsa.card=7 alsa.device=0'\""),
              "");
    std::vector<float> raw;
    std::atomic<bool> playing{true};
    struct Joined {
        std::thread thread;
        std::atomic<bool>& playing;
        ~Joined() {
            playing = false;
            if (thread.joinable()) thread.join();
        }
    } player{std::thread([&] {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        int code = 0;
        pa_simple* s =
            pa_simple_new(daemon.socket().c_str(), "voice", PA_STREAM_PLAYBACK, "card7", "test", &spec, nullptr, nullptr, &code);
        if (!s) return;
        auto voice = host::makeSimulatedVoiceSource();
        std::uint32_t rate = kRate, channels = kChannels;
        voice->open(rate, channels, 480, nullptr);
        std::vector<float> block(480 * kChannels);
        while (playing) {
            voice->read(block.data(), 480);
            raw.insert(raw.end(), block.begin(), block.end());
            pa_simple_write(s, block.data(), block.size() * sizeof(float), &code);
        }
        pa_simple_free(s);
    }), playing};

    startEngine({"--alsa", "hw:7,0", "--endpoint", kRealEndpoint, "--name", "Microphone (Taluma M1)", "--capture",
                 kRealEndpoint});
    EXPECT_TRUE(logShows("reading hw:7,0 through the sound server: source card7.mic")) << readText(log());
    ASSERT_TRUE(logShows(std::string("offered as source ") + kRealSource)) << readText(log());
    const auto recording = record(kRealSource, kRate);
    // Without the server the card would be read through ALSA; there is no card 7 here, so the
    // stream ends, and the engine stays.
    daemon.stop(SIGKILL);
    EXPECT_TRUE(logShows("sound server source card7.mic lost")) << readText(log());
    EXPECT_TRUE(logShows("cannot read hw:7,0 through ALSA")) << readText(log());
    EXPECT_TRUE(logShows("processing stopped")) << readText(log());
    EXPECT_EQ(stopEngine(), 0) << readText(log());
    playing = false;
    player.thread.join();
    expectProcessedVoice(recording, raw);
}

TEST_F(VirtualMicrophone, RidesOutTheServerGoingAwayAndOffersTheMicrophoneAgain) {
    startEngine({"--capture", kSimulatedGuid});
    ASSERT_TRUE(logShows("offered as source")) << readText(log());
    daemon.stop(SIGKILL);
    ASSERT_TRUE(logShows("sound server lost")) << readText(log());
    std::string why;
    ASSERT_TRUE(daemon.start(&why)) << why;
    ASSERT_TRUE(logShows("offered as source", 2)) << readText(log());

    const auto recording = record(kSimulatedSource, kRate / 4);
    double energy = 0;
    for (float v : recording) energy += double(v) * v;
    EXPECT_GT(energy, 0.0);
    EXPECT_EQ(::kill(pid, 0), 0);  // the engine kept running throughout
    EXPECT_EQ(stopEngine(), 0);
    const std::string text = readText(log());
    EXPECT_EQ(countOf(text, "sound server lost"), 1) << text;
    EXPECT_EQ(countOf(text, "processing stopped"), 1) << text;  // only at the end
    EXPECT_EQ(pactl("list modules short").find("kavo.mic."), std::string::npos);
}

// A desktop whose only output is the dummy one: the virtual microphone must not become the
// default output, and what a program plays (here a loud 5 kHz tone, which the high-pass effect
// would let through) must not reach it.
TEST_F(VirtualMicrophone, IsNobodysOutput) {
    ASSERT_EQ(pactl("get-default-sink"), "auto_null\n");
    startEngine({"--capture", kSimulatedGuid});
    ASSERT_TRUE(logShows("offered as source")) << readText(log());
    EXPECT_EQ(pactl("get-default-sink"), "auto_null\n");
    const std::string sinks = pactl("list sinks short");
    EXPECT_EQ(countOf(sinks, "\n"), 1) << sinks;  // the dummy output, and nothing of ours

    constexpr double kTone = 5000;
    std::atomic<bool> playing{true};
    std::thread player([&] {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        int code = 0;
        pa_simple* s = pa_simple_new(daemon.socket().c_str(), "player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                     nullptr, &code);
        if (!s) return;
        std::vector<float> block(480 * kChannels);
        for (std::uint64_t frame = 0; playing;) {
            for (std::size_t i = 0; i < 480; ++i, ++frame)
                block[i * 2] = block[i * 2 + 1] = float(0.5 * std::sin(2 * M_PI * kTone * double(frame) / kRate));
            pa_simple_write(s, block.data(), block.size() * sizeof(float), &code);
        }
        pa_simple_free(s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string playback = pactl("list sink-inputs short");
    const auto recording = record(kSimulatedSource, kRate);
    playing = false;
    player.join();
    EXPECT_NE(playback, "") << "the tone did not play";
    EXPECT_EQ(pactl("get-default-sink"), "auto_null\n");
    EXPECT_EQ(stopEngine(), 0) << readText(log());

    // The tone's share of the recording's power (Goertzel): a mixed-in tone at this level
    // would dominate it.
    const auto mono = left(recording);
    const double w = 2 * M_PI * kTone / kRate;
    double s1 = 0, s2 = 0, power = 0;
    for (float v : mono) {
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1, s1 = s0;
        power += double(v) * v;
    }
    const double tone = (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) * 2 / double(mono.size());
    EXPECT_LT(tone, 0.01 * std::max(power, 1e-12)) << "tone power " << tone << " of " << power;
    host::WavAudio processed;
    ASSERT_TRUE(host::readWav(monitor(), processed));
    expectProcessedVoice(recording, simulatedVoice(static_cast<std::uint32_t>(processed.frames())));
}

// The microphone carries the name the user gave the device in the agent's route file, and a
// rename while the stream runs offers it again under the new name.
TEST_F(VirtualMicrophone, IsNamedAfterTheDevicesDisplayNameAndFollowsARename) {
    writeRoutes("Desk mic");
    startEngine({"--capture", kSimulatedGuid});
    ASSERT_TRUE(logShows("virtual microphone \"Desk mic (Kavo)\" offered")) << readText(log());
    EXPECT_EQ(sourceDescription(kSimulatedSource), "Desk mic (Kavo)");

    // A recorder on the microphone while it is renamed stays on it, although the server's own
    // rescue sends it to the default input (here another microphone) when the old source goes.
    ASSERT_NE(pactl("load-module module-null-source source_name=desk.mic"), "");
    ASSERT_EQ(pactl("set-default-source desk.mic"), "");
    std::atomic<bool> recording{true};
    std::atomic<double> energyAfter{0};
    std::atomic<bool> renamed{false};
    std::thread recorder([&] {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        int code = 0;
        pa_simple* s = pa_simple_new(daemon.socket().c_str(), "recorder", PA_STREAM_RECORD, kSimulatedSource, "test", &spec,
                                     nullptr, nullptr, &code);
        if (!s) return;
        std::vector<float> block(480 * kChannels);
        while (recording && pa_simple_read(s, block.data(), block.size() * sizeof(float), &code) >= 0)
            if (renamed)
                for (float v : block) energyAfter = energyAfter + double(v) * v;
        pa_simple_free(s);
    });
    ASSERT_TRUE(logShows("capture client opened"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writeRoutes("Studio voice");
    const bool reoffered = logShows("virtual microphone \"Studio voice (Kavo)\" offered");
    EXPECT_TRUE(logShows("1 recorder(s) moved back to the renamed microphone")) << readText(log());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    renamed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string outputs = pactl("list source-outputs short"), sources = pactl("list sources short");
    recording = false;
    recorder.join();
    ASSERT_TRUE(reoffered) << readText(log());
    EXPECT_EQ(sourceDescription(kSimulatedSource), "Studio voice (Kavo)");
    EXPECT_EQ(countOf(pactl("list modules short"), "module-pipe-source"), 1);
    // The recorder (the one source output, its second column the source's index) is on ours.
    std::string ourIndex;
    for (const auto& row : rows(sources))
        if (row.size() > 1 && row[1] == kSimulatedSource) ourIndex = row[0];
    const auto recorders = rows(outputs);
    ASSERT_EQ(recorders.size(), 1u) << outputs;
    EXPECT_EQ(recorders[0].size() > 1 ? recorders[0][1] : "", ourIndex) << outputs << sources;
    EXPECT_GT(energyAfter.load(), 0.0) << "the recorder heard nothing after the rename";
    EXPECT_EQ(stopEngine(), 0) << readText(log());
}

// Without a server the sound-server thread has nothing to do but its retry timer: the stream's
// periods (a hundred a second) must not wake it.
TEST_F(VirtualMicrophone, WithoutAServerTheSoundServerThreadSleeps) {
    daemon.stop();
    startEngine({"--capture", kSimulatedGuid});
    ASSERT_TRUE(logShows("no sound server reachable")) << readText(log());
    ASSERT_TRUE(logShows("processing started")) << readText(log());
    const auto wakeUps = [&]() -> long {
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::string comm;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            if (comm != "kavo-pulse") continue;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
        }
        return -1;
    };
    const long before = wakeUps();
    ASSERT_GE(before, 0) << "no kavo-pulse thread";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = wakeUps();
    // Two hundred periods went by; a few retries (after 1 s, then 2 s) are all it may wake for.
    EXPECT_LT(after - before, 20) << "kavo-pulse woke " << after - before << " times in 2 s";
    EXPECT_EQ(stopEngine(), 0) << readText(log());
}
