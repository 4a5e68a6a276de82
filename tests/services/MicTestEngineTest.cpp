// A mic test end to end below the page: the service asks the real effect (the staged engine
// stand-in holding a stream open on a simulated endpoint) over the control pipe to record,
// the effect writes the capture, and the service writes a.wav and renders b1.wav, which sox
// reads with the recording's rate, channels and length.

#include "services/ApoBridgeService.h"
#include "services/mictest/MicTestService.h"

#include "AudioEngineProcess.h"
#include "BridgeTestSupport.h"
#include "EventLoopWait.h"
#include "LogCapture.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

namespace kavo::test {
namespace {

constexpr const char* kEndpointId = "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}";
constexpr const char* kGuid = "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}";
constexpr const char* kDevice = "TalumaM1";

QString soxInfo(const QString& path, const char* what) {
    QProcess p;
    p.start("soxi", {what, path});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(MicTestEngine, ARecordingThroughTheEffectBecomesAWavAndAProcessedTake) {
    TempRoots roots;
    EnvScope env;
    LogCapture log;
    for (const char* name : {"KAVO_DISABLE_APO_BRIDGE", "KAVO_DISABLE_APO_MULTI_BRIDGE", "KAVO_ENABLE_APO_MULTI_BRIDGE"})
        env.unset(name);
    AudioEngineProcess::useSimulatedEndpoint(roots.base() / "devices.json", kEndpointId);
    const QString programData = QString::fromStdString((roots.programData() / "Kavo").string());
    QDir().mkpath(programData + "/" + kDevice);
    QFile params(programData + "/" + kDevice + "/apo_params.json");
    ASSERT_TRUE(params.open(QIODevice::WriteOnly));
    params.write(R"({"APO": {"enable": 1}, "compressor": {"enable": 1}, "limiter": {"enable": 1},
                     "EqChain": {"enable": 1, "bands": [{"enable": 1, "type": "hpf", "freq": 80}]}})");
    params.close();

    AudioEngineProcess engine;
    ASSERT_TRUE(engine.start({"--capture", kGuid, "--capture-ms", "120000"}));
    TestClock clock;
    ApoBridgeService bridge(ApoBridgeService::Environment{[&] { return clock.now(); }, {}});
    BridgeSignals sig;
    sig.watch(bridge);
    bridge.setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", kDevice}, {"endpointId", kEndpointId}}});
    ASSERT_TRUE(waitFor([&] {
        clock.advance(100);
        return sig.count("ESTABLISHED") >= 1;
    })) << log.dump().toStdString();

    mictest::MicTestService service;
    const QString output = QString::fromStdString((roots.local() / "KavoStudio" / "mictest").string());
    service.configure("", QUrl("http://127.0.0.1:8123/"), output);
    // The routed set's road from the device UI module to the pipe, as the backend router takes it.
    service.setApoSender([&](const QString& key, const QString& endpoint, const QString& path, const QJsonValue& v) {
        bridge.set(key, endpoint, path, v, 2000);
    });
    QList<QJsonObject> messages;
    QObject::connect(&service, &mictest::MicTestService::emitToWeb, [&](const QJsonObject& m) { messages << m; });

    const QString id = service.start(kDevice, kEndpointId, 1000).value("captureId").toString();
    ASSERT_TRUE(waitFor([&] { return !messages.isEmpty(); }, 60000)) << log.dump().toStdString();
    ASSERT_EQ(messages[0].value("event").toString(), "ready") << QJsonDocument(messages[0]).toJson().constData();
    const int fs = messages[0].value("fs").toInt(), ch = messages[0].value("ch").toInt();
    const qint64 frames = messages[0].value("frames").toInteger();
    EXPECT_EQ(fs, 48000);
    EXPECT_GE(frames, 48000 - 480);
    for (const char* name : {"a.wav", "b1.wav"}) {
        const QString wav = output + "/" + id + "/" + name;
        EXPECT_EQ(soxInfo(wav, "-r"), QString::number(fs)) << name;
        EXPECT_EQ(soxInfo(wav, "-c"), QString::number(ch)) << name;
        EXPECT_EQ(soxInfo(wav, "-s"), QString::number(frames)) << name;
    }
    // The processed take differs from the unprocessed one.
    QFile a(output + "/" + id + "/a.wav"), b(output + "/" + id + "/b1.wav");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_NE(a.readAll(), b.readAll());
    engine.stop();
}

}  // namespace
}  // namespace kavo::test
