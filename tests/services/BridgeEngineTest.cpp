// The control-pipe client against the real effect: the staged KavoAudioEngine holds a stream
// open on a simulated endpoint, so its KavoAPO stream effect serves the pipe.

#include "AudioEngineProcess.h"
#include "BridgeTestSupport.h"
#include "LogCapture.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

namespace kavo::test {
namespace {

constexpr const char* kEndpointId = "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}";
constexpr const char* kGuid = "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}";
constexpr const char* kDevice = "TalumaM1";

class BridgeEngine : public ::testing::Test {
protected:
    void SetUp() override { start(true); }
    void start(bool withService) {
        for (const char* name : {"KAVO_DISABLE_APO_BRIDGE", "KAVO_DISABLE_APO_MULTI_BRIDGE", "KAVO_ENABLE_APO_MULTI_BRIDGE"})
            env.unset(name);
        AudioEngineProcess::useSimulatedEndpoint(roots.base() / "devices.json", kEndpointId);
        ASSERT_TRUE(startEngine());
        if (withService) startService();
    }
    void startService() {
        service = std::make_unique<ApoBridgeService>(ApoBridgeService::Environment{[this] { return clock.now(); }, {}});
        sig.watch(*service);
        service->setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", kDevice}, {"endpointId", kEndpointId}}});
    }
    void TearDown() override {
        service.reset();
        engine.stop();
        unsetenv("KAVO_DEVICE_FIXTURE");
    }
    bool startEngine() { return engine.start({"--capture", kGuid, "--capture-ms", "120000"}); }
    // Waits for the n-th ESTABLISHED report, letting the pool's retry delay pass at once.
    bool established(int n) {
        return waitFor([&] {
            clock.advance(100);
            return sig.count("ESTABLISHED") >= n;
        });
    }

    TempRoots roots;
    EnvScope env;
    LogCapture log;
    TestClock clock;
    BridgeSignals sig;
    AudioEngineProcess engine;
    std::unique_ptr<ApoBridgeService> service;
};

TEST_F(BridgeEngine, HandshakeSetsGetsEventsAndKeepAliveWithTheEffect) {
    ASSERT_TRUE(established(1)) << log.dump().toStdString();
    EXPECT_EQ(sig.states.last().deviceKey, kDevice);
    EXPECT_EQ(sig.states.last().endpointId, kGuid);
    EXPECT_TRUE(sig.states.last().established);

    service->set(kDevice, kEndpointId, "compressor/threshold_db", -20, 800);
    service->set(kDevice, kEndpointId, "limiter/lookahead_ms", "x", 800);
    service->get(kDevice, kEndpointId, "order", 800);
    ASSERT_TRUE(waitFor([&] { return sig.answered() == 3; }));
    ASSERT_EQ(sig.responses.size(), 2);
    EXPECT_EQ(sig.responses[0].path, "compressor/threshold_db");
    EXPECT_EQ(sig.responses[0].result.value("appliedValue").toDouble(), -20.0);
    EXPECT_EQ(sig.responses[1].op, "get");
    EXPECT_FALSE(sig.responses[1].result.value("value").isUndefined());
    ASSERT_EQ(sig.failures.size(), 1);
    EXPECT_EQ(sig.failures[0].code, "ERR_APPLY_FAILED");
    EXPECT_EQ(sig.failures[0].message, "invalid limiter lookahead_ms value");
    EXPECT_FALSE(sig.failures[0].isTimeout);

    const auto sawEvent = [&](const QString& name) {
        for (const auto& e : sig.events)
            if (e.name == name && e.deviceKey == kDevice && e.endpointId == kGuid) return true;
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return sawEvent("heartbeat") && sawEvent("runtimeParams"); }));

    // Every ping is answered: the session outlives many keep-alive periods without a timeout.
    EXPECT_TRUE(pingsAnswered(*service, clock, 3));
    EXPECT_EQ(sig.count("DISCONNECTED"), 0);
}

TEST_F(BridgeEngine, ReconnectsWhenTheEngineRestarts) {
    ASSERT_TRUE(established(1)) << log.dump().toStdString();
    service->set(kDevice, kEndpointId, "compressor/threshold_db", -20, 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 1; }));

    engine.stop();
    ASSERT_TRUE(waitFor([&] { return sig.reached("DISCONNECTED"); }));
    EXPECT_FALSE(sig.states.last().established);
    // A request made while the effect is gone waits for its route to come back.
    service->set(kDevice, kEndpointId, "compressor/ratio", 3, 20000);
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(established(2)) << log.dump().toStdString();
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 2; }));
    EXPECT_EQ(sig.responses[1].path, "compressor/ratio");

    // The new session holds its own values: the value acknowledged before is written again.
    service->set(kDevice, kEndpointId, "compressor/threshold_db", -20, 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 3; }));
    EXPECT_EQ(Probe::skippedSets(*service), 0u);
    EXPECT_TRUE(sig.failures.isEmpty());
}

class BridgeEngineBusy : public BridgeEngine {
protected:
    void SetUp() override { start(false); }
};

TEST_F(BridgeEngineBusy, AConnectionWhileTheEffectServesAnotherClientWaitsWithoutBlocking) {
    // Another client holds the effect's one session.
    QLocalSocket other;
    ASSERT_TRUE(waitFor([&] {
        if (other.state() == QLocalSocket::UnconnectedState) other.connectToServer(services::pipe::controlPipePath());
        return other.state() == QLocalSocket::ConnectedState;
    }));
    other.write(R"({"type":"negotiate","schemaVersion":2})" "\n");
    ASSERT_TRUE(waitFor([&] { return other.canReadLine(); }));
    EXPECT_EQ(QJsonDocument::fromJson(other.readLine()).object().value("type"), "negotiateAck");

    // The service's connection waits in the pipe's queue; the event loop keeps running meanwhile.
    startService();
    ASSERT_TRUE(waitFor([&] { return sig.reached("NEGOTIATE_SENT"); }));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    ASSERT_TRUE(waitFor([&] { return ticks >= 20; }));
    EXPECT_FALSE(sig.reached("ESTABLISHED"));

    // Once the other client leaves, the effect takes the waiting connection.
    other.disconnectFromServer();
    ASSERT_TRUE(established(1)) << log.dump().toStdString();
    EXPECT_EQ(sig.states.last().deviceKey, kDevice);
}

// A peer that connects and says nothing would hold the effect's one session for as long as it
// stays; the effect drops it, so the service's connection queued behind it gets through.
TEST_F(BridgeEngineBusy, ASilentPeerDoesNotKeepTheServiceOut) {
    QLocalSocket silent;
    ASSERT_TRUE(waitFor([&] {
        if (silent.state() == QLocalSocket::UnconnectedState) silent.connectToServer(services::pipe::controlPipePath());
        return silent.state() == QLocalSocket::ConnectedState;
    }));
    QElapsedTimer elapsed;
    elapsed.start();
    startService();
    EXPECT_TRUE(waitFor(
        [&] {
            clock.advance(100);
            return sig.count("ESTABLISHED") >= 1;
        },
        5000))
        << log.dump().toStdString();
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_TRUE(waitFor([&] { return silent.state() == QLocalSocket::UnconnectedState; }, 5000));
}

}  // namespace
}  // namespace kavo::test
