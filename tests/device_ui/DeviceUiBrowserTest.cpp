// The agent's UI side assembled as main assembles it (HTTP server, plug-ins, device UI module,
// WebSocket transport) with the simulated discovery backend, driven from a real browser
// (QtWebEngine, offscreen): the start page is sent to the Shell picker, the picker lists the
// simulated Taluma M1, and opening it shows the device page.
#include "BrowserTestSupport.h"
#include "MicFixture.h"
#include "ModuleConfig.h"
#include "TempRoots.h"

#include "common/cache/ProfileFilesLayout.h"
#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"
#include "http/StaticHttpServer.h"
#include "plugins/DevicePluginManager.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QImage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <iostream>
#include <memory>

namespace {

using namespace kavo;
using kavo::test::evaluate;
using kavo::test::waitFor;

// How many EQ bands numbered `band` (from 0) are switched on in all profiles of a document.
int bandsOn(const QJsonObject& document, int band) {
    int on = 0;
    for (const QJsonValue& profile : document.value("profiles").toObject()) {
        const QJsonObject eqs = profile.toObject().value("EqChain").toObject().value("eqProfiles").toObject();
        for (const QJsonValue& eq : eqs) on += eq.toObject().value("bands").toArray().at(band).toObject().value("enable").toInt() ? 1 : 0;
    }
    return on;
}

// The device's document as its files hold it, read as a later start would.
QJsonObject documentOnDisk(const QString& statePath) {
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return loadProfileFilesRoot(statePath, QJsonDocument::fromJson(file.readAll()).object());
}

class AgentUiInBrowser : public ::testing::Test {
protected:
    void assemble(const QString& fixture) {
        ASSERT_TRUE(http.start(0));
        ASSERT_TRUE(plugins.initialize(programDir + "/plugins/devices", programDir, http.baseUrl()));
        module = std::make_unique<device::DeviceUiModule>(&plugins, nullptr,
                                                          device::createSimulatedPlatformDeviceService(fixture));
        ASSERT_TRUE(transport.listen());
        module->setTransport(&transport);
        const device::DeviceUiConfig config = kavo::test::moduleConfig(plugins, programDir, http.baseUrl(), 800);
        module->start(config);

        view.setPage(new QWebEnginePage(&profile, &view));
        view.resize(1100, 800);
        view.show();
        QUrl start = config.loadingUrl;
        start.setFragment(QString("kavoWsPort=%1&kavoToken=%2").arg(transport.port()).arg(token));
        view.load(start);
    }

    bool showing(const QString& path) { return view.url().path() == path; }
    QString text(const QString& script) { return evaluate(view, script).toString(); }

    kavo::test::TempRoots roots;
    QString programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
    QString token = web::makeSessionToken();
    http::StaticHttpServer http{programDir};
    DevicePluginManager plugins;
    web::WsServerTransport transport{0, token};
    std::unique_ptr<device::DeviceUiModule> module;
    QWebEngineProfile profile;
    QWebEngineView view;
};

TEST_F(AgentUiInBrowser, TheSimulatedMicrophoneIsPickedAndItsPageOpens) {
    assemble(programDir + "/devices/taluma-m1-demo.json");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000)) << view.url().toString().toStdString();
    EXPECT_TRUE(view.url().fragment().contains("kavoToken=" + token));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#devices li').length") == "1"; }, 30000));
    EXPECT_TRUE(text("document.querySelector('#devices li .name').textContent").contains("Taluma M1"));
    EXPECT_EQ(text("String(document.getElementById('no-devices').hidden)"), "true");

    evaluate(view, "document.querySelector('#devices li button.open').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000)) << view.url().toString().toStdString();
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#units *').length") != "0"; }, 30000));
    EXPECT_EQ(module->mode(), device::DeviceMode);
    EXPECT_EQ(module->currentDeviceId(), module->devices().at(0).deviceId);
    waitFor([] { return false; }, 500);  // let the page finish drawing
    const QString shot = QDir(qEnvironmentVariable("KAVO_SCREENSHOT_DIR", QDir::tempPath())).filePath("device-page.png");
    const QImage image = view.grab().toImage();
    EXPECT_FALSE(image.isNull());
    image.save(shot);
    std::cout << "device page screenshot: " << shot.toStdString() << std::endl;

    // A change on the page is saved by the agent's save window and found again after a restart.
    const QString id = module->currentDeviceId();
    const QString statePath = QString::fromStdString((roots.roaming() / "KavoStudio/TalumaM1").string()) + "/" +
                              device::sanitizePathComponent(id) + "/state.json";
    const int before = bandsOn(documentOnDisk(statePath), 6);
    evaluate(view, "document.querySelectorAll('#bands tr')[6].querySelector('input[type=checkbox]').click()");
    ASSERT_TRUE(waitFor([&] { return bandsOn(documentOnDisk(statePath), 6) == before + 1; }, 30000));
    EXPECT_EQ(bandsOn(module->cacheRoot(id), 6), before + 1);

    // The page's own way back goes to the picker, which again lists the device.
    evaluate(view, "document.getElementById('back').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 30000));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#devices li').length") == "1"; }, 30000));

    // Restart: a new module on the same folders loads what was saved.
    module.reset();
    device::DeviceUiModule restarted(&plugins, nullptr,
                                     device::createSimulatedPlatformDeviceService(programDir + "/devices/taluma-m1-demo.json"));
    web::WsServerTransport otherTransport{0, token};
    ASSERT_TRUE(otherTransport.listen());
    restarted.setTransport(&otherTransport);
    restarted.start(kavo::test::moduleConfig(plugins, programDir, http.baseUrl(), 800));
    EXPECT_EQ(bandsOn(restarted.cacheRoot(id), 6), before + 1);
}

TEST_F(AgentUiInBrowser, WithoutAMicrophoneThePickerShowsItsEmptyState) {
    const QString fixture = QString::fromStdString((roots.base() / "nothing.txt").string());
    ASSERT_TRUE(kavo::test::writeMicFixture(fixture, {}));
    assemble(fixture);
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('no-devices').hidden)") == "false"; }, 30000));
    EXPECT_EQ(text("String(document.querySelectorAll('#devices li').length)"), "0");
}

}  // namespace
