// The endpoint activator against the staged engine stand-in: its streams make the engine load
// the staged effect, whose control pipe then answers; they end when routes go, and come back
// after the engine restarts. A diagnostics bundle lists the same engine's endpoints.

#include "services/ApoEndpointActivator.h"
#include "services/DiagnosticsBundleService.h"
#include "services/platform/linux/EngineCaptureBackend.h"

#include "EventLoopWait.h"
#include "LogCapture.h"
#include "PipeTestClient.h"
#include "TempRoots.h"

#include <QDateTime>
#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

// posix_spawn takes the child's environment as an argument. Passing this one hands the engine the
// variables that SetUp sets.
extern char** environ;

namespace kavo::services {
namespace {

namespace fs = std::filesystem;

// One endpoint in two spellings: the fixture and the engine use the long lower-case id, while
// route keys and the effect's reply use the bare upper-case GUID.
constexpr auto kEndpointId = "{0.0.1.00000000}.{6b1d3f20-4a5c-4e7d-8f90-1a2b3c4d5e6f}";
constexpr auto kEndpointGuid = "{6B1D3F20-4A5C-4E7D-8F90-1A2B3C4D5E6F}";

// A file that does not exist yet reads as an empty string, so the log can be polled before the
// engine has created it.
std::string readText(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
}

// Gives a test its own directory tree and its own engine process. The helpers observe the engine
// from outside, through its log file and the effect's control pipe, so a check has to wait for the
// engine to get there.
class ActivatorEngine : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path fixture = roots.base() / "devices.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the engine starts. The second endpoint is disabled and must not turn up in a list of
        // active ones.
        std::ofstream(fixture) << R"J({"captureEndpoints": [
            {"id": ")J" << kEndpointId << R"J(", "state": "active", "friendlyName": "Microphone (Taluma M1)"},
            {"id": "{0.0.1.00000000}.{99999999-0000-0000-0000-000000000000}", "state": "disabled"}]})J";
        setenv("KAVO_DEVICE_FIXTURE", fixture.c_str(), 1);
        // The engine looks for a sound server: never the desktop's during a test.
        setenv("PULSE_SERVER", (roots.runtime() / "pulse" / "native").c_str(), 1);
        // Comes last because the child receives the environment as it is at the moment of
        // spawning.
        startEngine();
    }
    void TearDown() override {
        stopEngine();
        unsetenv("KAVO_DEVICE_FIXTURE");
        unsetenv("PULSE_SERVER");
    }

    void startEngine() {
        // KAVO_PROGRAM_DIR must be set for the test run; there is no fallback.
        const std::string program = std::string(std::getenv("KAVO_PROGRAM_DIR")) + "/KavoAudioEngine";
        std::vector<std::string> args{program, "--log", engineLog().string()};
        // argv points into these strings, so the vector must be complete before the pointers are
        // taken and must live until posix_spawn returns.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // The log is searched from its beginning and still holds the lines of earlier starts. The
        // second start therefore waits for a second occurrence; waiting for one would succeed
        // before the new engine is ready.
        ASSERT_TRUE(engineLogShows("capture clients connect to", ++engineStarts)) << readText(engineLog());
    }
    void stopEngine() {
        // Makes a second stop, such as the one in TearDown after a test stopped the engine itself,
        // do nothing. It also keeps -1 away from kill(), where it would address every process the
        // user may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // waitpid has reaped the child by now, so the old number may be reused by another process
        // and must be forgotten.
        pid = -1;
    }
    fs::path engineLog() const { return roots.base() / "engine.log"; }
    fs::path controlPipe() const { return roots.runtime() / "KavoStudio.Apo.Control.v1"; }
    // Runs the event loop until the engine's log holds `text` `times` times.
    bool engineLogShows(const std::string& text, int times = 1) const {
        return test::waitFor([&] {
            const std::string log = readText(engineLog());
            int n = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n >= times;
        });
    }
    // The effect's control pipe answers a negotiation for this endpoint.
    bool effectAnswers() const {
        // Makes a single attempt without waiting for the pipe, so callers first wait for
        // "processing started" in the log.
        test::PipeTestClient client;
        if (!client.connect(controlPipe())) return false;
        client.send({{"type", "negotiate"}, {"schemaVersion", 2}, {"pluginId", "host"}});
        const auto ack = client.readReply();
        return ack && (*ack)["type"] == "negotiateAck" && (*ack)["endpointId"] == kEndpointGuid;
    }
    // The device key has a space on purpose: the activator's route key is expected to come out as
    // "TalumaM1".
    static QJsonArray talumaRoute() {
        return {QJsonObject{{QStringLiteral("deviceKey"), QStringLiteral("Taluma M1")},
                            {QStringLiteral("endpointId"), QString::fromLatin1(kEndpointId)}}};
    }

    test::TempRoots roots;
    pid_t pid = -1;
    int engineStarts = 0;
};

TEST_F(ActivatorEngine, ListsTheEnginesActiveEndpoints) {
    QString error;
    const auto endpoints = EngineCaptureBackend().activeCaptureEndpoints(&error);
    ASSERT_TRUE(endpoints) << error.toStdString();
    ASSERT_EQ(endpoints->size(), 1);
    EXPECT_EQ(endpoints->front().id, QString::fromLatin1(kEndpointId));
    EXPECT_EQ(endpoints->front().name, QStringLiteral("Microphone (Taluma M1)"));
    // An id the engine does not know gives a null stream and an error that names the id.
    EXPECT_FALSE(EngineCaptureBackend().openStream(QStringLiteral("{0.0.1.00000000}.{12345678-0000-0000-0000-000000000000}"), &error));
    EXPECT_EQ(error, QStringLiteral("unknown capture endpoint {0.0.1.00000000}.{12345678-0000-0000-0000-000000000000}"));
}

TEST_F(ActivatorEngine, KeepsTheEffectLoadedWhileTheRouteIsListed) {
    // Has to precede the constructor, which is where the activator checks this switch.
    unsetenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR");
    ApoEndpointActivator activator;
    activator.setExpectedRoutes(talumaRoute());
    // Runs the retry tick by hand, so the first attempt needs no timer.
    activator.processPendingRoute();
    ASSERT_EQ(activator.runningRouteKeys(), QStringList{QStringLiteral("TalumaM1::") + QString::fromLatin1(kEndpointGuid)});
    ASSERT_TRUE(engineLogShows(std::string("capture client opened endpoint=") + kEndpointId + " clients=1")) << readText(engineLog());
    ASSERT_TRUE(engineLogShows("processing started")) << readText(engineLog());
    EXPECT_TRUE(effectAnswers());

    // The stream stays open across drains.
    for (int i = 0; i < 5; ++i) activator.drainCaptureStreams();
    EXPECT_EQ(activator.runningRouteKeys().size(), 1);

    test::LogCapture log;
    // Dropping the route closes the stream, the engine then releases the effect, and the effect's
    // pipe disappears. The first step is visible at once; the other two happen in the engine
    // process and are waited for.
    activator.setExpectedRoutes({});
    EXPECT_TRUE(log.contains(QStringLiteral("[APO-ACT] capture session stopped endpointId=") + QString::fromLatin1(kEndpointGuid)));
    ASSERT_TRUE(engineLogShows("effect released")) << readText(engineLog());
    EXPECT_TRUE(test::waitFor([&] { return !fs::exists(controlPipe()); }));
}

TEST_F(ActivatorEngine, ReopensTheStreamAfterTheEngineRestarts) {
    unsetenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR");
    ApoEndpointActivator activator;
    activator.setExpectedRoutes(talumaRoute());
    // The activator's own timers make the first attempt.
    ASSERT_TRUE(test::waitFor([&] { return activator.runningRouteKeys().size() == 1; })) << readText(engineLog());
    ASSERT_TRUE(engineLogShows("processing started")) << readText(engineLog());

    // The engine is killed, not asked to stop, so the activator has to notice the loss itself
    // while waitFor runs the event loop. The route must then be pending again, not forgotten.
    stopEngine();
    ASSERT_TRUE(test::waitFor([&] { return activator.runningRouteKeys().isEmpty(); }));
    EXPECT_EQ(activator.pendingRouteKeys().size(), 1);
    startEngine();
    ASSERT_TRUE(test::waitFor([&] { return activator.runningRouteKeys().size() == 1; })) << readText(engineLog());
    // Two occurrences, because the line from the first engine is still in the log.
    ASSERT_TRUE(engineLogShows("processing started", 2)) << readText(engineLog());
    EXPECT_TRUE(effectAnswers());
}

// An engine that starts long after the agent (here: after the route's last attempt, with the
// attempts shortened) still gets its effect loaded, without the route set changing.
TEST_F(ActivatorEngine, AnEngineStartedAfterTheLastAttemptIsStillUsed) {
    unsetenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR");
    stopEngine();
    // Five attempts, then a slow retry every 100 ms, so the test reaches the state after the last
    // attempt quickly.
    ApoEndpointActivator activator(std::make_shared<EngineCaptureBackend>(), [] { return QDateTime::currentMSecsSinceEpoch(); },
                                   ApoEndpointActivator::Timing{0, 20, 5, 100});
    activator.setExpectedRoutes(talumaRoute());
    // A watched route has used up its attempts. Starting the engine before this point would test
    // an ordinary retry instead.
    ASSERT_TRUE(test::waitFor([&] { return activator.watchedRouteKeys().size() == 1; }));
    EXPECT_TRUE(activator.runningRouteKeys().isEmpty());

    startEngine();
    ASSERT_TRUE(test::waitFor([&] { return activator.runningRouteKeys().size() == 1; })) << readText(engineLog());
    ASSERT_TRUE(engineLogShows(std::string("capture client opened endpoint=") + kEndpointId)) << readText(engineLog());
    ASSERT_TRUE(engineLogShows("processing started")) << readText(engineLog());
    EXPECT_TRUE(effectAnswers());
    EXPECT_TRUE(activator.watchedRouteKeys().isEmpty());
}

// A diagnostics bundle asks the running engine for its endpoints through the same socket.
TEST_F(ActivatorEngine, BundleCarriesTheEnginesEndpointList) {
    DiagnosticsSetup setup = DiagnosticsSetup::forThisProcess();
    // The endpoint file checked below must be written even with this list empty.
    setup.commands.clear();
    const QJsonObject result = DiagnosticsBundleService::buildBundle({}, setup);
    QFile list(result[QStringLiteral("path")].toString() + QStringLiteral("/system/audio-engine-endpoints.txt"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    // Compares the whole file, so the disabled endpoint of the fixture would show up as a
    // difference.
    EXPECT_EQ(list.readAll(), QByteArray("$ KavoAudioEngine list\n\nendpoint ") + kEndpointId + " Microphone (Taluma M1)\nend\n");
    EXPECT_EQ(result[QStringLiteral("ok")], true);
}

}  // namespace
}  // namespace kavo::services
