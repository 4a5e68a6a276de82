// A control-pipe client against the engine stand-in program: the staged KavoAudioEngine
// holds a stream open on a simulated endpoint, so its stream effect serves the pipe.

#include "PipeTestClient.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace kavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEndpointId = "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}";
constexpr const char* kEndpointGuid = "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}";

class EngineClient : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path fixture = roots.base() / "devices.json";
        std::ofstream(fixture) << R"J({"captureEndpoints": [{"id": ")J" << kEndpointId
                               << R"J(", "state": "active", "friendlyName": "Microphone (Taluma M1)"}]})J";
        setenv("KAVO_DEVICE_FIXTURE", fixture.c_str(), 1);
        // The engine looks for a sound server: never the desktop's during a test.
        setenv("PULSE_SERVER", (roots.runtime() / "pulse" / "native").c_str(), 1);
        const std::string program = std::string(std::getenv("KAVO_PROGRAM_DIR")) + "/KavoAudioEngine";
        std::vector<std::string> args{program, "--capture", kEndpointGuid, "--capture-ms", "60000"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        unsetenv("KAVO_DEVICE_FIXTURE");
        unsetenv("PULSE_SERVER");
    }
    json set(test::PipeTestClient& client, const std::string& path, const json& value) {
        client.send({{"type", "request"}, {"requestId", "req-" + std::to_string(++requests)}, {"op", "set"},
                     {"path", path}, {"deviceKey", "TalumaM1"}, {"endpointId", kEndpointId},
                     {"params", {{"value", value}}}});
        return client.readReply().value_or(json());
    }

    test::TempRoots roots;
    pid_t pid = -1;
    int requests = 0;
};

TEST_F(EngineClient, NegotiatesActivatesAndSetsParameters) {
    test::PipeTestClient client;
    ASSERT_TRUE(client.connect(roots.runtime() / "KavoStudio.Apo.Control.v1"));
    client.send({{"type", "negotiate"}, {"schemaVersion", 2}, {"pluginId", "host"}});
    const auto ack = client.readReply().value();
    EXPECT_EQ(ack["type"], "negotiateAck");
    EXPECT_EQ(ack["deviceKey"], "TalumaM1");
    EXPECT_EQ(ack["endpointId"], kEndpointGuid);
    client.send({{"type", "activate"}, {"sessionId", ack["sessionId"]}});
    EXPECT_EQ(client.readReply().value()["result"]["state"], "ESTABLISHED");
    client.send({{"type", "ping"}, {"requestId", "p1"}});
    EXPECT_EQ(client.readReply().value()["requestId"], "p1");

    EXPECT_EQ(set(client, "compressor/threshold_db", -20)["result"]["appliedValue"], -20.0);
    EXPECT_EQ(set(client, "limiter/lookahead_ms", "x")["error"]["message"], "invalid limiter lookahead_ms value");

    const auto started = set(client, "micTest/start", {{"captureId", "engine-1"}, {"durationMs", 200}});
    EXPECT_EQ(started["result"]["value"]["fs"], 48000);
    const fs::path folder = roots.programData() / "Kavo" / "mictest" / "engine-1";
    for (int i = 0; i < 500 && !fs::exists(folder / "meta.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(folder / "meta.json"));
    const auto meta = json::parse(std::ifstream(folder / "meta.json"));
    EXPECT_EQ(meta["frames"], 9600);
    EXPECT_EQ(meta["ch"], 2);
    EXPECT_EQ(fs::file_size(folder / "pre_f32.raw"), 9600u * 2 * sizeof(float));
}

// Sets that switch every stage off and on again and retune the reverb, snapshots read between
// them, while the audio thread processes: the answers stay right, and scripts/sanitize.sh thread
// runs this to find any race between the pipe thread and the audio thread.
TEST_F(EngineClient, SwitchesStagesAndReadsSnapshotsWhileTheStreamRuns) {
    test::PipeTestClient client;
    ASSERT_TRUE(client.connect(roots.runtime() / "KavoStudio.Apo.Control.v1"));
    client.send({{"type", "negotiate"}, {"schemaVersion", 2}, {"pluginId", "host"}});
    const auto ack = client.readReply().value();
    client.send({{"type", "activate"}, {"sessionId", ack["sessionId"]}});
    ASSERT_EQ(client.readReply().value()["result"]["state"], "ESTABLISHED");
    // Without a parameter file the effect passes the voice through; switched on, the chain runs.
    ASSERT_EQ(set(client, "apo/enable", 1)["result"]["appliedValue"], 1);

    // The reverb's switch comes last, so the audio thread restarts the stage switched back on
    // after the pipe thread's last set, and the snapshot then reads it.
    const char* stages[] = {"reverb_compressor", "limiter",   "rnnoise",  "noise_gate", "compressor",
                            "de_popper",         "de_esser", "auto_gain", "eqchain",    "ir_reverb"};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const int on = round % 2;
        const float tail = 100.0f + 50.0f * round;
        EXPECT_EQ(set(client, "ir_reverb/tail_ms", tail)["result"]["appliedValue"], tail);
        for (const char* stage : stages) {
            const auto reply = set(client, std::string(stage) + "/enable", on);
            EXPECT_FALSE(reply.contains("error")) << stage << ": " << reply.dump();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a few periods of the stream
        client.send({{"type", "request"}, {"requestId", "get-" + std::to_string(round)}, {"op", "get"},
                     {"path", "ir_reverb"}, {"deviceKey", "TalumaM1"}, {"endpointId", kEndpointId}});
        const auto snapshot = client.readReply().value_or(json());
        EXPECT_EQ(snapshot["result"]["value"].value("tail_ms", 0.0), tail) << snapshot.dump();
    }
}

}  // namespace
}  // namespace kavo
