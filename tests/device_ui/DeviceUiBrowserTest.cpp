// The agent's UI side assembled as main assembles it (HTTP server, plug-ins, device UI module,
// WebSocket transport) with the simulated discovery backend, driven from a real browser
// (QtWebEngine, offscreen): the start page is sent to the Shell picker, the picker lists the
// simulated Taluma M1, and opening it shows the device page.
#include "BrowserTestSupport.h"
#include "MicFixture.h"
#include "PipeTestClient.h"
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
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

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
    EXPECT_TRUE(text("document.querySelector('#devices li .detail').textContent").contains("Taluma M1"));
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
    // The registry names the folder of the first microphone it sees.
    const QString statePath =
        QString::fromStdString((roots.roaming() / "KavoStudio/TalumaM1/TALUMAM1-001/state.json").string());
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

QString screenshotPath(const QString& name) {
    return QDir(qEnvironmentVariable("KAVO_SCREENSHOT_DIR", QDir::tempPath())).filePath(name);
}

TEST_F(AgentUiInBrowser, TheNameGivenOnTheDevicePageShowsOnThePickerAlsoAfterARestart) {
    assemble(programDir + "/devices/taluma-m1-demo.json");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#devices li').length") == "1"; }, 30000));
    // Without a name of its own the registry's default name shows.
    EXPECT_EQ(text("document.querySelector('#devices li .name').textContent"), "TALUMAM1-001");
    evaluate(view, "document.querySelector('#devices li button').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000));
    ASSERT_TRUE(waitFor([&] { return text("document.getElementById('device-name').textContent") == "TALUMAM1-001"; }, 30000));

    evaluate(view, "document.getElementById('rename-device').click();"
                   "document.getElementById('device-name-input').value = '  Studio   Mic ';"
                   "document.querySelector('#device-name-form button[type=submit]').click()");
    ASSERT_TRUE(waitFor([&] { return text("document.getElementById('device-name').textContent") == "Studio Mic"; }, 30000));
    EXPECT_EQ(text("String(document.getElementById('device-name-form').hidden)"), "true");
    waitFor([] { return false; }, 300);
    view.grab().toImage().save(screenshotPath("device-page-renamed.png"));

    evaluate(view, "document.getElementById('back').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 30000));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelector('#devices li .name') ? document.querySelector('#devices li .name').textContent : ''") == "Studio Mic"; }, 30000));
    waitFor([] { return false; }, 300);
    view.grab().toImage().save(screenshotPath("picker-renamed.png"));
    std::cout << "screenshots: " << screenshotPath("device-page-renamed.png").toStdString() << ", "
              << screenshotPath("picker-renamed.png").toStdString() << std::endl;

    // A restarted agent (new module, new socket) shows the name from the registry file.
    module.reset();
    web::WsServerTransport otherTransport{0, token};
    ASSERT_TRUE(otherTransport.listen());
    device::DeviceUiModule restarted(&plugins, nullptr,
                                     device::createSimulatedPlatformDeviceService(programDir + "/devices/taluma-m1-demo.json"));
    restarted.setTransport(&otherTransport);
    const device::DeviceUiConfig config = kavo::test::moduleConfig(plugins, programDir, http.baseUrl(), 800);
    restarted.start(config);
    QUrl start = config.loadingUrl;
    start.setFragment(QString("kavoWsPort=%1&kavoToken=%2").arg(otherTransport.port()).arg(token));
    view.load(start);
    ASSERT_TRUE(waitFor([&] { return view.url().fragment().contains(QString("kavoWsPort=%1").arg(otherTransport.port())) &&
                                     showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelector('#devices li .name') ? document.querySelector('#devices li .name').textContent : ''") == "Studio Mic"; }, 30000));
}

// The engine stand-in holding a stream on the demo microphone's endpoint, so its effect runs.
class EngineStandIn {
public:
    explicit EngineStandIn(const QString& programDir, const QString& fixture) {
        qputenv("KAVO_DEVICE_FIXTURE", fixture.toUtf8());
        std::vector<std::string> args{(programDir + "/KavoAudioEngine").toStdString(), "--capture",
                                      "{0.0.1.00000000}.{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}", "--capture-ms",
                                      "120000"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        qunsetenv("KAVO_DEVICE_FIXTURE");
    }
    ~EngineStandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The de-popper's switch of the effect, from its runtime snapshot over the control pipe.
class EffectSwitches {
public:
    bool connect(const std::filesystem::path& pipe) {
        client_ = std::make_unique<test::PipeTestClient>();
        if (!client_->connect(pipe)) return false;
        client_->send({{"type", "negotiate"}, {"schemaVersion", 2}, {"pluginId", "test"}});
        const auto ack = client_->readReply();
        if (!ack || (*ack)["type"] != "negotiateAck") return false;
        client_->send({{"type", "activate"}, {"sessionId", (*ack)["sessionId"]}});
        return client_->readReply().has_value();
    }
    std::optional<bool> dePopperOn() {
        client_->send({{"type", "request"}, {"op", "get"}, {"path", ""}, {"requestId", "get-" + std::to_string(++requests_)}});
        const auto reply = client_->readReply();
        if (!reply || !reply->contains("result")) return std::nullopt;
        const auto& snapshot = (*reply)["result"]["value"];
        if (!snapshot.contains("de_popper") || !snapshot["de_popper"].contains("enable")) return std::nullopt;
        const auto& enable = snapshot["de_popper"]["enable"];
        return enable.is_boolean() ? enable.get<bool>() : enable.is_number() && enable.get<double>() != 0;
    }

private:
    std::unique_ptr<test::PipeTestClient> client_;
    int requests_ = 0;
};

// Without the agent services nothing reaches a running effect live, and the agent does not make
// it reload the file it saves (a reload would be heard): the effect keeps running as it was. An
// effect that starts after the save reads the change from the file.
TEST_F(AgentUiInBrowser, ASavedChangeReachesAnEffectThatStartsAfterItAndNoRunningOneReloads) {
    const QString fixture = programDir + "/devices/taluma-m1-demo.json";
    assemble(fixture);  // the first scan writes the parameter files
    const QString sharedPath = QString::fromStdString((roots.programData() / "Kavo/TalumaM1/apo_params.json").string());
    ASSERT_TRUE(QFile::exists(sharedPath));
    const auto saved = [&] {
        QFile f(sharedPath);
        const QJsonObject shared = QJsonDocument::fromJson(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray()).object();
        return shared.value("de_popper").toObject().value("enable").toInt();
    };
    const auto pipe = roots.runtime() / "KavoStudio.Apo.Control.v1";
    auto engine = std::make_unique<EngineStandIn>(programDir, fixture);
    ASSERT_TRUE(engine->started());
    EffectSwitches effect;
    ASSERT_TRUE(effect.connect(pipe));
    // The effect runs with the parameters the agent wrote: the demo profile's de-popper is off.
    ASSERT_TRUE(waitFor([&] { return effect.dePopperOn() == std::optional<bool>(false); }, 30000));

    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#devices li').length") == "1"; }, 30000));
    evaluate(view, "document.querySelector('#devices li button').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000));
    ASSERT_TRUE(waitFor([&] { return text("String(!!document.querySelector('[data-module=de_popper] #on-de_popper'))") == "true"; }, 30000));
    ASSERT_EQ(text("String(document.querySelector('[data-module=de_popper] #on-de_popper').checked)"), "false");

    evaluate(view, "document.querySelector('[data-module=de_popper] #on-de_popper').click()");
    ASSERT_TRUE(waitFor([&] { return saved() == 1; }, 10000)) << "the change was not saved";
    waitFor([] { return false; }, 1000);  // where a reload of the saved file used to come
    EXPECT_EQ(effect.dePopperOn(), std::optional<bool>(false)) << "the running effect reloaded the file";

    engine.reset();
    engine = std::make_unique<EngineStandIn>(programDir, fixture);
    ASSERT_TRUE(engine->started());
    EffectSwitches restarted;
    ASSERT_TRUE(restarted.connect(pipe));
    EXPECT_TRUE(waitFor([&] { return restarted.dePopperOn() == std::optional<bool>(true); }, 30000))
        << "the effect started after the save did not read the change";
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
