// The mic test from the device page in a real browser (QtWebEngine, offscreen) against the
// engine stand-in: the page's Record goes to the agent as "micTest", on to the effect as the
// routed set "micTest/start" over the control pipe; the effect records, the agent writes a.wav
// and renders b1.wav, and the page's players load both from "/mictest/" with the session's
// token. Render again gives b2.wav.
#include "AudioEngineProcess.h"
#include "BrowserTestSupport.h"
#include "ModuleConfig.h"
#include "TempRoots.h"

#include "device/DeviceUiModule.h"
#include "http/StaticHttpServer.h"
#include "plugins/DevicePluginManager.h"
#include "services/ApoBridgeService.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <iostream>

namespace {

using namespace kavo;
using kavo::test::evaluate;
using kavo::test::waitFor;

constexpr const char* kEndpointId = "{0.0.1.00000000}.{3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60}";
constexpr const char* kGuid = "{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}";

QString soxi(const QString& path, const char* what) {
    QProcess p;
    p.start("soxi", {what, path});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(MicTestInBrowser, RecordPlaysBothTakesAndRendersAgain) {
    kavo::test::TempRoots roots;
    const QString programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
    for (const char* name : {"KAVO_DISABLE_APO_BRIDGE", "KAVO_DISABLE_APO_MULTI_BRIDGE", "KAVO_ENABLE_APO_MULTI_BRIDGE"})
        qunsetenv(name);
    kavo::test::AudioEngineProcess engine;
    kavo::test::AudioEngineProcess::useSimulatedEndpoint(roots.base() / "engine-devices.json", kEndpointId);
    ASSERT_TRUE(engine.start({"--capture", kGuid, "--capture-ms", "120000"}));

    // The agent's UI side as main assembles it, the mic-test folder mounted with the token.
    const QString token = web::makeSessionToken();
    http::StaticHttpServer http{programDir};
    const QString mictestDir = QString::fromStdString((roots.local() / "KavoStudio" / "mictest").string());
    QDir().mkpath(mictestDir);
    http.addMount("/mictest/", mictestDir, token);
    ASSERT_TRUE(http.start(0));
    DevicePluginManager plugins;
    ASSERT_TRUE(plugins.initialize(programDir + "/plugins/devices", programDir, http.baseUrl()));
    device::DeviceUiModule module(&plugins, nullptr,
                                  device::createSimulatedPlatformDeviceService(programDir + "/devices/taluma-m1-demo.json"));
    web::WsServerTransport transport{0, token};
    ASSERT_TRUE(transport.listen());
    module.setTransport(&transport);

    // Routed sets to "apo" go to the control pipe, the road the backend router gives them.
    services::ApoBridgeService bridge;
    bridge.setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", "TalumaM1"}, {"endpointId", kEndpointId}}});
    QStringList routed;
    QObject::connect(&module, &device::DeviceUiModule::requestSet,
                     [&](const QString& key, const QString& path, const QJsonValue& value, const QString& target,
                         const QString& endpoint) {
                         if (target != "apo") return;
                         routed << path;
                         bridge.set(key, endpoint, path, value, 3000);
                     });
    // The effect's events reach the page's device as the router hands them on: its heartbeats
    // make the device ready to record.
    int heartbeats = 0;
    QObject::connect(&bridge, &services::ApoBridgeService::apoEventReceived,
                     [&](const QString&, const QString&, const QString& name, const QJsonObject& payload) {
                         if (module.currentDeviceId().isEmpty()) return;
                         module.emitEvent(module.currentDeviceId(), "apo", name, payload);
                         if (name == "heartbeat") ++heartbeats;
                     });
    device::DeviceUiConfig config = kavo::test::moduleConfig(plugins, programDir, http.baseUrl(), 800);
    config.mictestDir = mictestDir;
    module.start(config);

    QWebEngineProfile profile;
    QWebEngineView view;
    view.setPage(new QWebEnginePage(&profile, &view));
    view.resize(1100, 900);
    view.show();
    QUrl start = config.loadingUrl;
    start.setFragment(QString("kavoWsPort=%1&kavoToken=%2").arg(transport.port()).arg(token));
    view.load(start);
    const auto text = [&](const QString& script) { return evaluate(view, script).toString(); };
    const auto showing = [&](const QString& path) { return view.url().path() == path; };

    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#devices li').length") == "1"; }, 30000));
    evaluate(view, "document.querySelector('#devices li button').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#units *').length") != "0"; }, 30000));

    heartbeats = 0;
    ASSERT_TRUE(waitFor([&] { return heartbeats >= 1; }, 30000));
    // A one-second take.
    evaluate(view, "var d = document.getElementById('mictest-duration'); d.add(new Option('1 s', '1000')); d.value = '1000';"
                   "document.getElementById('mictest-record').click()");
    const QString ready = "document.getElementById('mictest-b').readyState >= 1 && "
                          "document.getElementById('mictest-a').readyState >= 1";
    ASSERT_TRUE(waitFor([&] { return text("String(" + ready + ")") == "true"; }, 60000))
        << text("document.getElementById('mictest-status').textContent").toStdString() << " routed "
        << routed.join(",").toStdString();
    EXPECT_EQ(routed.first(), "micTest/start");
    EXPECT_NEAR(evaluate(view, "document.getElementById('mictest-a').duration").toDouble(), 1.0, 0.05);
    EXPECT_NEAR(evaluate(view, "document.getElementById('mictest-b').duration").toDouble(), 1.0, 0.05);
    const QString aUrl = text("document.getElementById('mictest-a').src");
    EXPECT_TRUE(aUrl.startsWith(http.baseUrl().toString() + "mictest/")) << aUrl.toStdString();
    const QString captureDir = mictestDir + "/" + aUrl.section('/', -2, -2);
    for (const char* name : {"a.wav", "b1.wav"}) {
        const QString wav = captureDir + "/" + name;
        EXPECT_EQ(soxi(wav, "-r"), "48000") << name;
        EXPECT_EQ(soxi(wav, "-c"), "2") << name;
        EXPECT_EQ(soxi(wav, "-s"), "48000") << name;
    }

    waitFor([] { return false; }, 300);
    const QString shot = QDir(qEnvironmentVariable("KAVO_SCREENSHOT_DIR", QDir::tempPath())).filePath("mictest-page.png");
    view.grab().toImage().save(shot);
    std::cout << "mic test screenshot: " << shot.toStdString() << std::endl;

    // After a change (the equaliser switched off), the same take again with the settings as they
    // are now: the render first writes the change to the parameter file.
    evaluate(view, "document.querySelector('[data-path=\"EqChain/enable\"]').click()");
    evaluate(view, "document.getElementById('mictest-render').click()");
    ASSERT_TRUE(waitFor([&] { return text("document.getElementById('mictest-b').src").endsWith("/b2.wav"); }, 60000))
        << text("document.getElementById('mictest-status').textContent").toStdString();
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('mictest-b').readyState >= 1)") == "true"; }, 30000));
    EXPECT_EQ(soxi(captureDir + "/b2.wav", "-s"), "48000");
    QFile b1(captureDir + "/b1.wav"), b2(captureDir + "/b2.wav");
    ASSERT_TRUE(b1.open(QIODevice::ReadOnly) && b2.open(QIODevice::ReadOnly));
    EXPECT_NE(b1.readAll(), b2.readAll());

    // The effect's refusal of a recording request, as the router reports it, is shown in the
    // mic-test section (and nothing waits for a take any more).
    evaluate(view, "document.getElementById('mictest-record').click()");
    ASSERT_TRUE(waitFor([&] {
        return text("document.getElementById('mictest-status').textContent").startsWith("Recording");
    }, 10000));
    module.emitEvent(module.currentDeviceId(), "apo", "requestFailed",
                     QJsonObject{{"path", "micTest/start"}, {"op", "set"},
                                 {"error", QJsonObject{{"code", "ERR_APPLY_FAILED"},
                                                       {"message", "capture already in progress"}}}});
    ASSERT_TRUE(waitFor([&] {
        return text("document.getElementById('mictest-status').textContent") == "capture already in progress";
    }, 10000));
    EXPECT_EQ(text("String(document.getElementById('mictest-record').disabled)"), "false");
    engine.stop();
}

}  // namespace
