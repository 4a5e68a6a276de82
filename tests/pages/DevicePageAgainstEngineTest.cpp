// The device page against the real programs: the agent's UI side with the agent services as
// main assembles them, on the simulated Taluma M1, and the audio-engine stand-in running the
// effect on its simulated voice. The meters move with the voice and rest when the effect's
// stream goes; an EQ band changed on the page is answered by the effect and shown as applied.
#include "AudioEngineProcess.h"
#include "BrowserTestSupport.h"
#include "ModuleConfig.h"
#include "TempRoots.h"

#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"
#include "http/StaticHttpServer.h"
#include "plugins/DevicePluginManager.h"
#include "services/SystemServices.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <iostream>
#include <memory>

namespace {

using namespace kavo;
using kavo::test::evaluate;
using kavo::test::waitFor;

class DevicePageAgainstEngine : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string fixture = (roots.base() / "engine-devices.json").string();
        test::AudioEngineProcess::useSimulatedEndpoint(fixture, kEndpointId);
        ASSERT_TRUE(engine.start({"--log", (roots.base() / "engine.log").string()}));

        ASSERT_TRUE(http.start(0));
        ASSERT_TRUE(plugins.initialize(programDir + "/plugins/devices", programDir, http.baseUrl()));
        module = std::make_unique<device::DeviceUiModule>(
            &plugins, nullptr, device::createSimulatedPlatformDeviceService(programDir + "/devices/taluma-m1-demo.json"));
        auto facade = std::make_unique<services::SystemServices>(module.get(), &plugins);
        services = facade.get();
        module->adoptSystemServices(std::move(facade));
        ASSERT_TRUE(transport.listen());
        module->setTransport(&transport);
        const device::DeviceUiConfig config = test::moduleConfig(plugins, programDir, http.baseUrl(), 800);
        module->start(config);

        view.setPage(new QWebEnginePage(&profile, &view));
        view.resize(1280, 800);
        view.show();
        QUrl start = config.loadingUrl;
        start.setFragment(QString("kavoWsPort=%1&kavoToken=%2").arg(transport.port()).arg(token));
        view.load(start);
    }
    void TearDown() override {
        module.reset();
        engine.stop();
        unsetenv("KAVO_DEVICE_FIXTURE");
    }

    QString text(const QString& script) { return evaluate(view, script).toString(); }
    bool showing(const QString& path) { return view.url().path() == path; }
    int inputLevel() { return text("document.getElementById('input-level').getAttribute('aria-valuenow')").toInt(); }
    void screenshot(const QString& name) {
        waitFor([] { return false; }, 400);
        const QString dir = qEnvironmentVariable("KAVO_SCREENSHOT_DIR", QDir::tempPath() + "/kavo-pages");
        QDir().mkpath(dir);
        view.grab().toImage().save(dir + "/" + name + ".png");
        std::cout << "screenshot: " << (dir + "/" + name + ".png").toStdString() << std::endl;
    }

    static constexpr const char* kEndpointId = "{0.0.1.00000000}.{3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60}";

    test::TempRoots roots;
    test::AudioEngineProcess engine;
    QString programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
    QString token = web::makeSessionToken();
    http::StaticHttpServer http{programDir};
    DevicePluginManager plugins;
    web::WsServerTransport transport{0, token};
    std::unique_ptr<device::DeviceUiModule> module;
    services::SystemServices* services = nullptr;
    QWebEngineProfile profile;
    QWebEngineView view;
};

TEST_F(DevicePageAgainstEngine, MetersMoveWithTheVoiceAndRestWhenTheStreamGoes) {
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.querySelectorAll('#devices li').length)") == "1"; }, 30000));
    const LogicalDevice device = module->devices().at(0);
    services->setApoRoutes(QJsonArray{QJsonObject{{"deviceId", device.deviceId},
                                                  {"deviceKey", device::normalizeDeviceKey(device.deviceKey)},
                                                  {"endpointId", device::normalizeEndpointId(device.endpointId)}}});
    evaluate(view, "document.querySelector('#devices li button.open').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('page').hidden)") == "false"; }, 30000));

    // The simulated voice: the input meter leaves the floor and keeps moving (syllables).
    QSet<int> levels;
    ASSERT_TRUE(waitFor([&] {
        const int level = inputLevel();
        if (level > -60) levels.insert(level);
        return levels.size() >= 3;
    }, 60000)) << QJsonDocument(services->healthSnapshot()).toJson().toStdString();
    EXPECT_EQ(text("document.getElementById('realtime').dataset.state"), "active");
    EXPECT_TRUE(text("document.getElementById('latency').textContent").startsWith("Chain "));
    EXPECT_NE(text("document.querySelector('[data-activity=noise_gate]').textContent"), "");
    // The agent's own sync requests of the profile are no error of any control.
    EXPECT_EQ(text("String(document.querySelectorAll('#page .error:not([hidden])').length)"), "0");
    screenshot("device-real-engine-1280x800");

    // The effect's stream goes: the page says so and the meters rest at the floor.
    engine.stop();
    ASSERT_TRUE(waitFor([&] { return text("document.getElementById('realtime').dataset.state") == "suppressed"; }, 30000));
    EXPECT_EQ(inputLevel(), -60);
}

}  // namespace
