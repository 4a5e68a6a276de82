// The engine stand-in as a program: the staged KavoAudioEngine loading the staged
// KavoAPO.so, in file mode, on a simulated endpoint in real time, and serving capture clients.

#include "PipeTestClient.h"
#include "TempRoots.h"

#include "apo/host/WavFile.h"
#include "apo/platform/Registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the engine the
// variables that SetUp and the tests change with setenv.
extern char** environ;

using namespace kavo;
namespace fs = std::filesystem;

namespace {

// The same endpoint in its two spellings: the full id in lower case, and the bare GUID in upper
// case. The tests use both on purpose, as the engine has to take either one.
constexpr const char* kEndpointId = "{0.0.1.00000000}.{3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60}";
constexpr const char* kEndpointGuid = "{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}";

// A file that is missing or cannot be opened gives an empty string, which lets logShows poll
// before the engine has created its log.
std::string readText(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the first endpoint is active; the disabled one must not turn up in the engine's
        // list reply.
        const fs::path fixture = roots.base() / "devices.json";
        std::ofstream(fixture) << R"J({"captureEndpoints": [
            {"id": ")J" << kEndpointId << R"J(", "state": "active", "friendlyName": "Microphone (Taluma M1)",
             "containerId": "{7A3F2C10-5B1E-4D8A-9C6F-1E2D3C4B5A69}"},
            {"id": "{0.0.1.00000000}.{99999999-0000-0000-0000-000000000000}", "state": "disabled"}]})J";
        setenv("KAVO_DEVICE_FIXTURE", fixture.c_str(), 1);
        // The engine looks for a sound server: only ever one of the test's own (none here),
        // never the desktop's.
        setenv("PULSE_SERVER", (roots.runtime() / "pulse" / "native").c_str(), 1);
    }
    void TearDown() override {
        // A pid above 0 means that a test left its engine running. The check also keeps -1 away
        // from kill, where it would mean every process the user may signal. The waitpid that
        // follows collects the ended child.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        unsetenv("KAVO_DEVICE_FIXTURE");
        unsetenv("PULSE_SERVER");
    }

    // Starts the engine without waiting for it. The program name and log path go in front of the
    // caller's arguments, which are taken by value because argv needs writable strings.
    void start(std::vector<std::string> args) {
        // The test run must set KAVO_PROGRAM_DIR to the folder with the staged program and
        // library.
        const std::string program = std::string(std::getenv("KAVO_PROGRAM_DIR")) + "/KavoAudioEngine";
        const std::vector<std::string> head{program, "--log", log().string()};
        args.insert(args.begin(), head.begin(), head.end());
        std::vector<char*> argv;
        // The pointers reach into the strings of args, so args must not grow or change from here
        // until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The child has been collected and its number may be given to another process, so it is
        // forgotten here and TearDown leaves it alone.
        pid = -1;
        // An engine ended by a signal has no exit code and gives -1, which none of the expected
        // codes match.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The exit code once the engine has ended within `ms`, else nothing (it is still running).
    std::optional<int> exitWithin(int ms) {
        // Looks every 10 ms, the first time at once: a limit of 2000 makes 201 looks.
        for (int waited = 0; waited <= ms; waited += 10) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // pid is kept on a timeout, so TearDown still ends the engine.
        return std::nullopt;
    }
    int run(std::vector<std::string> args) {
        start(std::move(args));
        return wait();
    }
    fs::path log() const { return roots.base() / "engine.log"; }
    // Waits (boundedly) until the engine's log holds `text`.
    bool logShows(const std::string& text) const {
        // 500 looks 20 ms apart, about 10 seconds in all. Each look searches the log from its
        // start, so text written before the call counts as well.
        for (int i = 0; i < 500; ++i) {
            if (readText(log()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Joins the files of the effect's log folder in no fixed order, so a caller can look for a
    // text but not rely on which comes first.
    std::string effectLog() const {
        std::string all;
        for (const auto& f : fs::directory_iterator(roots.programData() / "Kavo" / "log")) all += readText(f.path());
        return all;
    }

    // Outlives TearDown, as members are destroyed after it, so the engine is gone before its
    // folders are given up.
    test::TempRoots roots;
    pid_t pid = -1;
};

// Sends one request and gathers the reply lines, up to the line `until` (else just one).
std::string ask(test::PipeTestClient& client, const std::string& request, const char* until = nullptr) {
    // The request goes out as it stands, so the caller supplies the newline that ends it.
    client.sendRaw(request);
    std::string reply;
    // Also ends when no further line comes; the caller then gets the lines gathered so far and its
    // comparison fails.
    while (const auto line = client.readLine()) {
        reply += *line + "\n";
        if (!until || *line == until) break;
    }
    return reply;
}

}  // namespace

TEST_F(Engine, RendersAFileBlockByBlockThroughTheEffect) {
    host::WavAudio in;
    in.rate = 44100;
    in.channels = 2;
    for (int i = 0; i < 44100 + 123; ++i)  // not a whole number of periods
        for (int c = 0; c < 2; ++c) in.samples.push_back(0.4f * std::sin(0.05f * i + c));
    {
        // The inner scope ends the writer before the engine opens the file.
        host::WavWriter w;
        ASSERT_TRUE(w.open(roots.base() / "in.wav", in.rate, in.channels));
        ASSERT_TRUE(w.write(in.samples.data(), in.frames()));
    }
    ASSERT_EQ(run({"--render", "--in", (roots.base() / "in.wav").string(), "--out", (roots.base() / "out.wav").string(),
                   "--period-ms", "7"}),
              0)
        << readText(log());
    host::WavAudio out;
    ASSERT_TRUE(host::readWav(roots.base() / "out.wav", out));
    EXPECT_EQ(out.rate, 44100u);
    EXPECT_EQ(out.channels, 2u);
    EXPECT_EQ(out.samples, in.samples);  // the chain is still empty
    // At 44100 Hz, 7 ms is 308.7 frames, cut to 308. The 44223 frames fill 143 blocks (44044
    // frames) and leave 179 for the 144th, yet the output keeps the input's exact length.
    EXPECT_NE(readText(log()).find("rendered 44223 frames in 144 blocks of 308 frames"), std::string::npos) << readText(log());
    EXPECT_NE(effectLog().find("LockForProcess format rawInputFs=44100 rawInputCh=2"), std::string::npos);
}

// The mode effect runs ahead of the stream effect; switched on, it delays the capture by one second.
TEST_F(Engine, ModeEffectDelaysTheStreamByOneSecondWhenSwitchedOn) {
    host::WavAudio in;
    in.rate = 48000;
    in.channels = 2;
    in.samples.assign(std::size_t(2 * 48000) * 2, 0.0f);
    // Samples are interleaved, so frame 4800 sits at indexes 9600 and 9601, left and right.
    in.samples[2 * 4800] = in.samples[2 * 4800 + 1] = 0.5f;  // one click at 0.1 s
    {
        host::WavWriter w;
        ASSERT_TRUE(w.open(roots.base() / "click.wav", in.rate, in.channels));
        ASSERT_TRUE(w.write(in.samples.data(), in.frames()));
    }
    // The delayed click lands on frame 52800, still inside the 96000 frames of the two-second
    // file.
    const struct {
        std::vector<std::string> extra;
        std::size_t clickFrame;
    } cases[] = {{{}, 4800}, {{"--mode-effect"}, 4800 + 48000}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--render", "--in", (roots.base() / "click.wav").string(), "--out",
                                         (roots.base() / "out.wav").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(run(args), 0) << readText(log());
        host::WavAudio out;
        ASSERT_TRUE(host::readWav(roots.base() / "out.wav", out));
        // The output is as long as the input even with the delay: what the effect still holds at
        // the end is not appended.
        ASSERT_EQ(out.frames(), in.frames());
        // Looks at the left channel only; the strict comparison keeps the earliest frame among
        // equally loud ones.
        std::size_t loudest = 0;
        for (std::size_t f = 0; f < out.frames(); ++f)
            if (std::abs(out.samples[2 * f]) > std::abs(out.samples[2 * loudest])) loudest = f;
        EXPECT_EQ(loudest, c.clickFrame) << (c.extra.empty() ? "off" : "on");
        EXPECT_FLOAT_EQ(out.samples[2 * loudest], 0.5f);
    }
    EXPECT_NE(readText(log()).find("effect created clsid={B6C7032B-1F17-4CC6-BCDB-FD96DEABC8A9}"), std::string::npos);
}

TEST_F(Engine, RunsTheSimulatedEndpointInRealTimeAndReleasesTheEffect) {
    // With --capture-ms the engine ends by itself, so run can wait for it. 480 frames at 48000 Hz
    // make 10 ms periods, about 40 of them in 400 ms.
    ASSERT_EQ(run({"--capture", kEndpointGuid, "--capture-ms", "400"}), 0) << readText(log());
    const std::string text = readText(log());
    // Each text is looked for on its own, so their order is not checked. The last one follows from
    // SetUp, which points PULSE_SERVER at a socket nobody serves.
    for (const char* line : {"effect created clsid={77802B45-A5A0-455A-8204-3DBA30EEE7B4}", "effect initialised endpoint=",
                             "container={7A3F2C10-5B1E-4D8A-9C6F-1E2D3C4B5A69}", "effect locked fs=48000 ch=2 maxFrames=480",
                             "processing started", "effect released", "no sound server reachable"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    const std::string effect = effectLog();
    // The effect's own log shows that the endpoint reached it: the device key matches the
    // bracketed part of the fixture's friendly name without its space.
    EXPECT_NE(effect.find("init route context deviceKey=TalumaM1 endpointId={3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}"),
              std::string::npos)
        << effect;
    EXPECT_NE(effect.find("start APOProcess!"), std::string::npos) << effect;
    EXPECT_NE(effect.find("Destructor EndSession!"), std::string::npos) << effect;

    // The engine registered the library it ships with.
    com::RegistryFile registry(com::RegistryFile::classesRootPath());
    // Read from disk after the engine has ended, so the registration has to outlast the process.
    ASSERT_TRUE(registry.load());
    EXPECT_EQ(registry.value("CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}\\InprocServer32"),
              std::string(std::getenv("KAVO_PROGRAM_DIR")) + "/KavoAPO.so");
}

TEST_F(Engine, KeepsTheEffectWhileAnyCaptureClientIsOpen) {
    // Without arguments the engine serves clients until it is told to stop, so it is started here
    // and not run to its end.
    start({});
    test::PipeTestClient first, second;
    ASSERT_TRUE(first.connect(roots.runtime() / "KavoAudioEngine.capture"));
    EXPECT_EQ(ask(first, "list\n", "end"), std::string("endpoint ") + kEndpointId + " Microphone (Taluma M1)\nend\n");
    EXPECT_EQ(ask(first, "open {0.0.1.00000000}.{12345678-0000-0000-0000-000000000000}\n"),
              "error unknown capture endpoint {0.0.1.00000000}.{12345678-0000-0000-0000-000000000000}\n");
    // The answer repeats the spelling the client used. The second client opens the same endpoint
    // by its full id, and both must count towards one effect.
    EXPECT_EQ(ask(first, std::string("open ") + kEndpointGuid + "\n"), std::string("ok ") + kEndpointGuid + "\n");
    ASSERT_TRUE(second.connect(roots.runtime() / "KavoAudioEngine.capture"));
    EXPECT_EQ(ask(second, std::string("open ") + kEndpointId + "\n"), std::string("ok ") + kEndpointId + "\n");
    ASSERT_TRUE(logShows("clients=2"));
    first.close();
    ASSERT_TRUE(logShows("clients=1"));
    EXPECT_EQ(readText(log()).find("effect released"), std::string::npos);  // one client still captures
    second.close();
    EXPECT_TRUE(logShows("effect released"));

    // A second engine of the same user refuses to start and leaves the first one's socket.
    const pid_t engine = pid;
    // run overwrites pid with the second engine's and then resets it to -1, hence the copy taken
    // before and put back after. Both engines are given the same log path, so the refusal can be
    // found with logShows.
    EXPECT_EQ(run({}), 1);
    EXPECT_TRUE(logShows("another engine is already running"));
    pid = engine;
    EXPECT_TRUE(fs::exists(roots.runtime() / "KavoAudioEngine.capture"));
    ::kill(pid, SIGTERM);
    // SIGTERM must lead to an orderly end: exit code 0 and, below, the socket file removed. An
    // engine killed by the signal would give -1.
    EXPECT_EQ(wait(), 0);
    EXPECT_FALSE(fs::exists(roots.runtime() / "KavoAudioEngine.capture"));
}

// A capture client that sends requests and never reads its answers fills its socket: the engine
// goes on answering the other clients, drops that one at its send deadline, and ends on SIGTERM
// at once even while such a client is connected.
TEST_F(Engine, ACaptureClientThatNeverReadsHoldsNeitherTheOtherClientsNorTheStop) {
    start({});
    const fs::path socket = roots.runtime() / "KavoAudioEngine.capture";
    const std::string listed = std::string("endpoint ") + kEndpointId + " Microphone (Taluma M1)\nend\n";
    test::PipeTestClient stalled, other;
    ASSERT_TRUE(stalled.connect(socket));
    ASSERT_TRUE(stalled.floodWithoutReading("list\n"));
    ASSERT_TRUE(other.connect(socket));
    // Asked while the first client is still stalled, so an engine stuck on sending to that one
    // would fail here.
    EXPECT_EQ(ask(other, "list\n", "end"), listed);

    ASSERT_TRUE(logShows("capture client dropped"));
    // Reads away the answers that were already in the socket when the client was dropped; the end
    // of the connection comes after them.
    while (stalled.readLine()) {
    }
    EXPECT_TRUE(stalled.closedByServer());
    EXPECT_EQ(ask(other, "list\n", "end"), listed);

    // The stop needs a client that is stalled at that moment, and the first one has already been
    // dropped.
    test::PipeTestClient again;
    ASSERT_TRUE(again.connect(socket));
    ASSERT_TRUE(again.floodWithoutReading("list\n"));
    ::kill(pid, SIGTERM);
    // A bounded wait, so an engine that hangs fails the test and does not block it; TearDown then
    // kills the process.
    EXPECT_EQ(exitWithin(2000), std::optional<int>(0));
}

// A runtime folder that cannot hold the lock is said as such, not taken for a second engine.
TEST_F(Engine, SaysWhyWithoutAUsableRuntimeFolder) {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string saved = std::getenv("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", (roots.base() / "missing").c_str(), 1);
    const int code = run({});
    // Put back before the checks, so the later tests and the clean-up find the folder they expect.
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_EQ(code, 1);
    const std::string text = readText(log());
    // The folder is never created, so opening the lock file in it fails with ENOENT, and the log
    // must give that reason with the file's name.
    EXPECT_NE(text.find("KavoAudioEngine.lock: No such file or directory"), std::string::npos) << text;
    EXPECT_EQ(text.find("another engine"), std::string::npos) << text;
}

TEST_F(Engine, ReadsARealEndpointThroughAlsa) {
    // ALSA's "null" capture device stands in for a microphone: silence, at no particular pace.
    ASSERT_EQ(run({"--alsa", "null", "--endpoint", "{0.0.1.00000000}.{11111111-2222-3333-4444-555555555555}",
                   "--container", "{7A3F2C10-5B1E-4D8A-9C6F-1E2D3C4B5A69}", "--capture",
                   "{11111111-2222-3333-4444-555555555555}", "--capture-ms", "200"}),
              0)
        << readText(log());
    // The endpoint here comes from the command line, not from the fixture, and --capture names it
    // by its bare GUID.
    const std::string text = readText(log());
    EXPECT_NE(text.find("source=null fs=48000 ch=2"), std::string::npos) << text;
    EXPECT_NE(text.find("processing started"), std::string::npos) << text;
    EXPECT_NE(text.find("effect released"), std::string::npos) << text;
}

TEST_F(Engine, RegistersAndUnregistersTheLibrary) {
    const std::string key = "CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}";
    ASSERT_EQ(run({"--register"}), 0);
    com::RegistryFile registry(com::RegistryFile::classesRootPath());
    ASSERT_TRUE(registry.load());
    EXPECT_EQ(registry.value(key), "KavoAPOSFX Class");
    EXPECT_EQ(registry.value("AppID\\{0A21D954-674A-4C09-806E-DB4FBE8F199C}"), "KavoAPODll");
    ASSERT_EQ(run({"--unregister"}), 0);
    // The engine changed the file in its own process, so it is read again before the key is looked
    // up.
    ASSERT_TRUE(registry.load());
    EXPECT_FALSE(registry.keyExists(key));
    // --render needs its input and output files. Code 2 tells a wrong command line from an engine
    // that could not start, which gives 1.
    EXPECT_EQ(run({"--render"}), 2);  // usage error
}
