// KavoAudioEngine: plays the audio engine for the effect library. See --help.

#include "apo/host/AudioEngine.h"
#include "apo/host/CaptureClientServer.h"
#include "apo/host/HostLog.h"
#include "common/FolderRoots.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace kavo;
using namespace kavo::host;

namespace {

// Printed to stdout for --help and to stderr after a bad option. parse() does not read it, so an
// option added there has to be described here as well.
constexpr const char* kUsage = R"(usage: KavoAudioEngine [options]
Runs the effects of KavoAPO.so (the mode effect, then the stream effect) on capture endpoints,
as the audio engine does. While a sound server (PulseAudio, PipeWire) runs, each running
endpoint's processed capture is offered there as a microphone named after the
device, for example Taluma M1 (Kavo).

  (no mode)              serve capture clients on the capture socket; an effect runs on an
                         endpoint while at least one client keeps it open
  --capture ID           also hold a stream open on endpoint ID, as a client would
  --capture-ms N         release that stream after N ms (and exit when nothing else runs)
  --render               run the effect over a WAV file as fast as it can: --in IN.wav --out OUT.wav
  --register, --unregister   install or remove the library's registration, then exit

  --alsa PCM --endpoint ID [--container ID] [--name TEXT]
                         a real microphone: its ALSA capture PCM (read through the sound
                         server when it has the card's source) and endpoint identity
                         (default: the simulated endpoints of $KAVO_DEVICE_FIXTURE, else of the
                         program folder's devices/taluma-m1-demo.json, fed a generated voice)
  --rate HZ --channels N --period-ms MS   stream format (48000, 2, 10)
  --mode-effect          switch the endpoints' mode effect on (a one-second delay; off by default)
  --monitor OUT.wav      write the processed capture to a file, period by period
  --monitor-input IN.wav write the capture as it came in (before the effect) likewise
  --monitor-max-s N      bound each monitor file to its latest N s: when full it moves to
                         NAME.previous.wav (replacing the one before) and starts again
  --log FILE             append the engine's log lines to FILE too
)";

// Turns a signal into a readable descriptor: onSignal() writes to the second end and main hands
// the first to the server's run(). It is global because a signal handler gets no context argument.
int g_stopPipe[2] = {-1, -1};

// Runs in signal context, so it keeps to write(), which is async-signal-safe; logging or
// allocating here could deadlock on a lock the interrupted thread holds. The timed release in main
// calls it too, as an ordinary function, to stop the program the way a signal does.
void onSignal(int) {
    const char c = 'x';
    (void)!::write(g_stopPipe[1], &c, 1);
}

// Reads the endpoints from the fixture that KAVO_DEVICE_FIXTURE names; an unset or empty variable
// selects the program folder's demo file. A file that cannot be opened leaves the text empty,
// which fails to parse and gives an empty list, as does a document without captureEndpoints.
std::vector<EndpointInfo> simulatedEndpoints(const std::filesystem::path& programDir) {
    const char* env = std::getenv("KAVO_DEVICE_FIXTURE");
    const std::filesystem::path file = env && *env ? std::filesystem::path(env) : programDir / "devices" / "taluma-m1-demo.json";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    std::vector<EndpointInfo> out;
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("captureEndpoints")) return out;
    for (const auto& e : doc["captureEndpoints"]) {
        // An entry without a string id is passed over, and one that names no state counts as
        // active.
        if (!e.is_object() || !e.value("id", nlohmann::json()).is_string()) continue;
        if (e.value("state", std::string("active")) != "active") continue;
        // The empty last field is the ALSA device; main logs such an endpoint as simulated.
        out.push_back({e["id"].get<std::string>(), e.value("containerId", std::string()),
                       e.value("friendlyName", std::string("Simulated microphone")), ""});
    }
    return out;
}

// What the command line asked for. The defaults double as "not given": number() refuses zero and
// negative values, so captureMs -1 and monitorMaxSeconds 0 cannot come from an option.
struct Options {
    bool render = false, registerOnly = false, unregisterOnly = false, modeEffect = false;
    std::string in, out, capture, alsa, endpoint, container, name = "Microphone", monitor, monitorInput, log;
    long captureMs = -1;
    std::uint32_t monitorMaxSeconds = 0;
    StreamFormat format;
};

// Walks the arguments once; a repeated option overwrites its earlier value. It stops at the first
// bad one, and checks which options need each other only after the loop, so their order on the
// command line does not matter.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value and moves i past it, so the loop does
        // not read it as an option. Fails at the end of the line.
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) return false;
            target = argv[++i];
            return true;
        };
        // Generic because its targets are of different integer types. The text must be a decimal
        // number to its last character and above zero: "10" passes, while "10ms" stops at the m
        // and "0" fails the range test. An empty value parses as 0 and fails too.
        auto number = [&](auto& target) {
            std::string v;
            if (!value(v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (*end || n <= 0) return false;
            target = static_cast<std::remove_reference_t<decltype(target)>>(n);
            return true;
        };
        bool ok = true;
        if (a == "--render") o.render = true;
        else if (a == "--register") o.registerOnly = true;
        else if (a == "--unregister") o.unregisterOnly = true;
        else if (a == "--in") ok = value(o.in);
        else if (a == "--out") ok = value(o.out);
        else if (a == "--capture") ok = value(o.capture);
        else if (a == "--capture-ms") ok = number(o.captureMs);
        else if (a == "--alsa") ok = value(o.alsa);
        else if (a == "--endpoint") ok = value(o.endpoint);
        else if (a == "--container") ok = value(o.container);
        else if (a == "--name") ok = value(o.name);
        else if (a == "--rate") ok = number(o.format.rate);
        else if (a == "--channels") ok = number(o.format.channels);
        else if (a == "--period-ms") ok = number(o.format.periodMs);
        else if (a == "--monitor") ok = value(o.monitor);
        else if (a == "--monitor-input") ok = value(o.monitorInput);
        else if (a == "--monitor-max-s") ok = number(o.monitorMaxSeconds);
        else if (a == "--mode-effect") o.modeEffect = true;
        else if (a == "--log") ok = value(o.log);
        else ok = false;
        // The message names the option even when its value was at fault.
        if (!ok) {
            std::fprintf(stderr, "bad option %s\n%s", a.c_str(), kUsage);
            return false;
        }
    }
    if (o.render && (o.in.empty() || o.out.empty())) {
        std::fprintf(stderr, "--render needs --in and --out\n");
        return false;
    }
    if (!o.alsa.empty() && o.endpoint.empty()) {
        std::fprintf(stderr, "--alsa needs --endpoint\n");
        return false;
    }
    return true;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when a step fails and 0 otherwise. Registration and
// rendering finish and return early; what follows them is the serving mode, which lasts until
// something is written to the stop pipe.
int main(int argc, char** argv) {
    // Help is recognised only as the first argument; further along, parse() rejects it as a bad
    // option.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Options o;
    if (!parse(argc, argv, o)) return 2;
    // Opened before the other steps so that their log lines reach the file. A log that cannot be
    // opened is reported but does not stop the engine.
    if (!o.log.empty() && !HostLog::instance().openFile(o.log)) std::fprintf(stderr, "cannot open %s\n", o.log.c_str());

    const auto programDir = roots::executableDir();
    std::string error;
    if (o.registerOnly || o.unregisterOnly) {
        // The flag doubles as the direction, true to install and false to remove, so --register
        // wins when both are given.
        if (ensureRegistered(programDir, o.registerOnly, &error)) return 0;
        KAVO_HOST_LOG("registration failed: %s", error.c_str());
        return 1;
    }
    // Serving and rendering both pass through here, so neither starts without the library's
    // registration in place.
    if (!ensureRegistered(programDir, true, &error)) {
        KAVO_HOST_LOG("registration failed: %s", error.c_str());
        return 1;
    }

    std::vector<EndpointInfo> endpoints;
    if (!o.alsa.empty()) endpoints.push_back({o.endpoint, o.container, o.name, o.alsa});
    else endpoints = simulatedEndpoints(programDir);
    if (!o.alsa.empty() || !o.endpoint.empty()) {
        // --endpoint alone names one simulated endpoint.
        if (o.alsa.empty()) endpoints = {{o.endpoint, o.container, o.name, ""}};
    }

    // Done once the list is final, so real, named and fixture endpoints all get the setting.
    for (auto& e : endpoints) e.modeEffectEnabled = o.modeEffect;

    if (o.render) {
        const EndpointInfo endpoint =
            endpoints.empty()
                ? EndpointInfo{"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}", "", "file", "", o.modeEffect}
                : endpoints.front();
        if (AudioEngine::renderFile(endpoint, o.in, o.out, o.format.periodMs, &error)) return 0;
        KAVO_HOST_LOG("render failed: %s", error.c_str());
        return 1;
    }

    if (endpoints.empty()) {
        KAVO_HOST_LOG("no capture endpoint: give --alsa/--endpoint, or a fixture with captureEndpoints");
        return 1;
    }
    for (const auto& e : endpoints)
        KAVO_HOST_LOG("endpoint %s \"%s\" source=%s", e.id.c_str(), e.friendlyName.c_str(),
                      e.alsaDevice.empty() ? "simulated" : e.alsaDevice.c_str());

    // The pipe must exist before the handlers are installed, as they write to it. A render has
    // already returned by now, so signals keep their default action there.
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // Declared before the engine: the engine's streams withdraw their microphones from it.
    const auto soundServer = makePulseSoundServer();
    AudioEngine engine(endpoints, o.format, {o.monitor, o.monitorInput, o.monitorMaxSeconds}, soundServer.get());
    // Holds a reference to the engine; being declared after it, it is destroyed first.
    CaptureClientServer server(engine);
    if (!server.listen(&error)) {
        KAVO_HOST_LOG("capture socket: %s", error.c_str());
        return 1;
    }
    // Stays empty unless a timed capture starts; whether it is joinable later tells who closes the
    // client.
    std::thread releaser;
    if (!o.capture.empty()) {
        if (!engine.openClient(o.capture, &error)) {
            KAVO_HOST_LOG("capture failed: %s", error.c_str());
            return 1;
        }
        // Without --capture-ms the stream is held until the server stops.
        if (o.captureMs > 0)
            releaser = std::thread([&engine, &o] {
                // Uses engine and o by reference, which holds because main joins this thread
                // before either goes out of scope.
                std::this_thread::sleep_for(std::chrono::milliseconds(o.captureMs));
                engine.closeClient(o.capture);
                onSignal(0);
            });
    }
    server.run(g_stopPipe[0]);
    // The held client is closed once: by the releaser when there is one, else here. The join is
    // also required by std::thread, whose destructor ends the program if the thread is still
    // joinable.
    if (releaser.joinable()) releaser.join();
    else if (!o.capture.empty()) engine.closeClient(o.capture);
    KAVO_HOST_LOG("engine stopping");
    return 0;
}
