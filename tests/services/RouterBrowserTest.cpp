// End to end in a real browser (QtWebEngine, offscreen): the agent's UI side assembled as main
// assembles it, with the agent services, on the simulated Taluma M1, and the audio-engine
// stand-in running KavoAPO. A change on the device page travels page -> plug-in -> module ->
// facade -> router -> control pipe -> effect, and the effect's answer comes back to the page.
#include "AgentAssembly.h"
#include "BrowserTestSupport.h"
#include "PseudoTerminal.h"

#include "apo/host/WavFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

namespace {

using namespace kavo;
using kavo::test::evaluate;
using kavo::test::waitFor;

// Every frame the page receives, kept in window.__frames before any page script runs; the
// page's socket in window.__socket.
constexpr const char* kFrameRecorder = R"JS(
(function () {
  const Native = window.WebSocket;
  window.__frames = [];
  function Recording(url, protocols) {
    const socket = protocols === undefined ? new Native(url) : new Native(url, protocols);
    window.__socket = socket;
    socket.addEventListener("message", function (e) {
      try { window.__frames.push(JSON.parse(e.data)); } catch (err) {}
    });
    return socket;
  }
  Recording.prototype = Native.prototype;
  ["CONNECTING", "OPEN", "CLOSING", "CLOSED"].forEach(function (k) { Recording[k] = Native[k]; });
  window.WebSocket = Recording;
})();
)JS";

class AgentServicesInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // One report that takes a second, so the bundle is still being made while the page pings.
        agent.extraBundleCommands = {{"system/slow-report.txt", "/usr/bin/sleep", {"1"}, 15000}};
        // The capture before and after the effect, period by period.
        agent.engineArgs = {"--monitor", processedWav().string(), "--monitor-input", inputWav().string()};
        const QString failed = agent.start();
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString() << " did not start";
        QWebEngineScript recorder;
        recorder.setSourceCode(kFrameRecorder);
        recorder.setInjectionPoint(QWebEngineScript::DocumentCreation);
        recorder.setWorldId(QWebEngineScript::MainWorld);
        profile.scripts()->insert(recorder);
        view.setPage(new QWebEnginePage(&profile, &view));
        view.resize(1100, 800);
        view.show();
        view.load(agent.startUrl());
    }

    // The page's received frames of one op (and event name), as JSON.
    QJsonArray frames(const QString& op, const QString& name = {}) {
        const QString script =
            QString("JSON.stringify((window.__frames || []).filter(function (f) { return f.op === '%1' && "
                    "(!'%2' || f.name === '%2'); }))")
                .arg(op, name);
        return QJsonDocument::fromJson(evaluate(view, script).toString().toUtf8()).array();
    }
    QString text(const QString& script) { return evaluate(view, script).toString(); }
    // A line of the effect's log files (in the temporary roots) holds `line`.
    bool effectLogHas(const std::string& line) const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.roots.base())) {
            if (!entry.is_regular_file() || entry.path().extension() != ".log" ||
                entry.path().filename() == "engine.log")
                continue;
            std::ifstream in(entry.path());
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(line) != std::string::npos) return true;
        }
        return false;
    }
    bool showing(const QString& path) { return view.url().path() == path; }
    // From the picker with its one device to that device's page, routed to the engine.
    void openDevicePage() {
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.querySelectorAll('#devices li').length)") == "1"; }, 30000));
    agent.routeDevice(agent.module->devices().at(0));
    evaluate(view, "document.querySelector('#devices li button').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000));
    }

    std::filesystem::path processedWav() const { return agent.roots.base() / "processed.wav"; }
    std::filesystem::path inputWav() const { return agent.roots.base() / "input.wav"; }
    std::size_t streamFrames() const {
        host::WavAudio out;
        return host::readWav(processedWav(), out) ? out.frames() : 0;
    }
    // The largest difference between the stream as it came in and as it left the effect, over
    // the last `seconds` the monitors hold.
    double largestChange(double seconds) const {
        host::WavAudio in, out;
        if (!host::readWav(inputWav(), in) || !host::readWav(processedWav(), out) || in.channels != out.channels)
            return INFINITY;
        const std::size_t frames = std::min(in.frames(), out.frames());
        const std::size_t span = std::size_t(seconds * out.rate);
        if (frames < span) return INFINITY;
        double largest = 0;
        for (std::size_t i = (frames - span) * out.channels; i < frames * out.channels; ++i)
            largest = std::max(largest, std::fabs(double(in.samples[i]) - out.samples[i]));
        return largest;
    }
    QJsonObject sharedParams() const {
        QFile f(QString::fromStdString((agent.roots.programData() / "Kavo/TalumaM1/apo_params.json").string()));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

    test::AgentAssembly agent;
    QWebEngineProfile profile;
    QWebEngineView view;
};

TEST_F(AgentServicesInBrowser, AThresholdSetOnTheDevicePageReachesTheEffectAndComesBack) {
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.querySelectorAll('#devices li').length)") == "1"; }, 30000));
    const LogicalDevice device = agent.module->devices().at(0);

    agent.routeDevice(device);

    evaluate(view, "document.querySelector('#devices li button').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000));
    const QString control = "document.querySelector('[data-module=compressor] [data-key=threshold_db]')";
    ASSERT_TRUE(waitFor([&] { return text("String(!!" + control + ")") == "true"; }, 30000));

    // The activator opened the stream, the effect loaded and the bridge's session is up.
    ASSERT_TRUE(waitFor([&] { return agent.apoLoaded(); }, 60000))
        << QJsonDocument(agent.services->healthSnapshot()).toJson().toStdString();
    ASSERT_TRUE(waitFor([&] { return !frames("event", "realtimeStatus").isEmpty(); }, 10000));

    evaluate(view, "var r = " + control + "; r.value = -27; r.dispatchEvent(new Event('change')); true");
    // The acknowledgement of that set (the activation's own sync sets are acknowledged too).
    const auto ackOf = [&] {
        for (const QJsonValue& f : frames("event", "setAck"))
            if (f["payload"]["path"] == "compressor/threshold_db" && f["payload"]["result"]["appliedValue"] == -27)
                return f.toObject();
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !ackOf().isEmpty(); }, 30000))
        << QJsonDocument(agent.services->healthSnapshot()).toJson().toStdString();
    const QJsonObject ack = ackOf();
    EXPECT_EQ(ack["deviceId"].toString(), device.deviceId);
    EXPECT_EQ(ack["target"].toString(), "apo");
    EXPECT_FALSE(ack["payload"]["requestId"].toString().isEmpty());

    const auto delta = [&] {
        for (const QJsonValue& f : frames("delta"))
            if (f["target"] == "apo" && f["value"] == -27)
                return f.toObject();
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !delta().isEmpty(); }, 10000));
    // At the path the page set, so the page finds the control it changed.
    EXPECT_EQ(delta()["path"].toString(), "compressor/threshold_db");

    // The effect took the value into its compressor: its own log says so (its get snapshot
    // carries meters, not the compressor's settings).
    ASSERT_TRUE(waitFor([&] { return effectLogHas("module=compressor key=threshold_db reconfigured=1"); }, 10000));

    // The acknowledged value is kept in the active profile, not beside it.
    const QJsonObject document = agent.module->cacheRoot(device.deviceId);
    EXPECT_FALSE(document.contains("compressor"));
    const QString active = document["activeProfile"].toString();
    EXPECT_EQ(document["profiles"][active]["compressor"]["threshold_db"].toDouble(), -27);

    // The demo microphone's serial port (a live pseudo-terminal) was opened on activation.
    ASSERT_FALSE(device.comPort.isEmpty());
    ASSERT_TRUE(waitFor([&] { return !frames("event", "cdcOpened").isEmpty(); }, 10000));
    EXPECT_EQ(frames("event", "cdcOpened").at(0)["payload"]["comPort"].toString(), device.comPort);
    EXPECT_EQ(frames("event", "cdcOpened").at(0)["target"].toString(), "mcu");

    // What a device controller writes on its port reaches the page as "cdcRx" (a terminal of the
    // test's own stands in for the port, so the test can play the device).
    test::Pty controller;
    agent.services->onDeviceActivated(device.deviceId, controller.path());
    ASSERT_TRUE(controller.write("level=-12\n"));
    const auto received = [&] {
        QString raw;
        for (const QJsonValue& f : frames("event", "cdcRx"))
            if (f["deviceId"] == device.deviceId && f["target"] == "mcu") raw += f["payload"]["raw"].toString();
        return raw;
    };
    ASSERT_TRUE(waitFor([&] { return received() == "level=-12\n"; }, 10000)) << received().toStdString();

    const QJsonObject health = agent.services->healthSnapshot();
    EXPECT_EQ(health["overallStatus"].toString(), "active");
    EXPECT_EQ(health["summary"].toObject()["applySuccessRouteCount"].toInt(), 1);
}

// The page's master switch holds: off, the voice leaves the effect as it came in, also once the
// change is saved (the file then says "enable" 0 and nobody reloads it into 1), and also from
// an engine that starts again and reads the file afresh.
TEST_F(AgentServicesInBrowser, TheMasterSwitchOffHoldsPastTheSaveAndAnEngineRestart) {
    ASSERT_NO_FATAL_FAILURE(openDevicePage());
    ASSERT_TRUE(waitFor([&] { return agent.apoLoaded(); }, 60000))
        << QJsonDocument(agent.services->healthSnapshot()).toJson().toStdString();
    ASSERT_TRUE(waitFor([&] { return text("String(!document.getElementById('master').disabled)") == "true"; }, 30000));
    ASSERT_TRUE(waitFor([&] { return streamFrames() > 48000; }, 30000)) << "no stream on the engine";
    EXPECT_GT(largestChange(0.5), 1e-3) << "the effect should be processing before the switch";
    ASSERT_EQ(sharedParams()["APO"].toObject()["enable"].toInt(), 1);

    evaluate(view, "document.getElementById('master').click(); true");
    ASSERT_TRUE(waitFor([&] { return sharedParams()["APO"].toObject()["enable"] == 0; }, 10000)) << "the switch was not saved";
    // Well past the save (a reload of the file used to come 0.4 s after a change).
    const std::size_t saved = streamFrames();
    ASSERT_TRUE(waitFor([&] { return streamFrames() > saved + 72000; }, 30000));
    EXPECT_LE(largestChange(1.0), 1e-6) << "the voice is processed although the master switch is off";
    EXPECT_EQ(text("document.getElementById('realtime').dataset.state"), "bypassed");

    // The engine goes and comes back; the activator opens a stream on the new one.
    agent.engine.stop();
    ASSERT_TRUE(agent.startEngine());
    ASSERT_TRUE(waitFor([&] { return streamFrames() > 72000; }, 60000)) << "no stream on the restarted engine";
    EXPECT_LE(largestChange(1.0), 1e-6) << "the restarted effect processes the voice although the switch is off";
    EXPECT_EQ(sharedParams()["APO"].toObject()["enable"].toInt(), 0);
}

// A bundle asked for on the Shell page is made while the agent goes on answering the page: the
// page pings (a frame the agent answers at once) every 10 ms from the click on, and answers come
// back before the bundle's reply (one of the bundle's reports takes a second). The zip the page
// is told about is a valid zip.
TEST_F(AgentServicesInBrowser, ABundleFromTheShellPageIsAValidZipAndThePageIsAnsweredMeanwhile) {
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.querySelectorAll('#devices li').length)") == "1"; }, 30000));
    agent.routeDevice(agent.module->devices().at(0));

    evaluate(view, "document.getElementById('export-diagnostics').click();"
                   "window.__pings = 0;"
                   "window.__pinger = setInterval(function () {"
                   "  window.__socket.send(JSON.stringify({op: 'ping', page: 'shell', requestId: 'ping-' + (++window.__pings)}));"
                   "}, 10); true");
    ASSERT_TRUE(waitFor([&] { return !frames("diagnosticsBundle").isEmpty(); }, 120000));
    evaluate(view, "clearInterval(window.__pinger); true");

    const QJsonObject bundle = frames("diagnosticsBundle").at(0).toObject();
    EXPECT_TRUE(bundle["ok"].toBool()) << QJsonDocument(bundle).toJson().toStdString();
    EXPECT_EQ(bundle["page"].toString(), "shell");
    EXPECT_FALSE(bundle["requestId"].toString().isEmpty());
    const QString zip = bundle["zipPath"].toString();
    ASSERT_TRUE(waitFor([&] { return text("document.getElementById('diagnostics-status').textContent").contains(zip); }));

    // The page offers the folder holding the zip; the agent opens it through its opener.
    QList<QUrl> opened;
    agent.module->setUrlOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    EXPECT_EQ(text("String(document.getElementById('open-diagnostics-folder').hidden)"), "false");
    evaluate(view, "document.getElementById('open-diagnostics-folder').click(); true");
    ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }, 10000));
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(zip).absolutePath())});

    QProcess unzip;
    unzip.start("/usr/bin/unzip", {"-t", zip});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAll().toStdString();
    unzip.start("/usr/bin/unzip", {"-Z1", zip});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    const QString names = QString::fromUtf8(unzip.readAll());
    for (const char* name : {"summary.json", "apo_route_health.json", "system/kernel.txt", "system/audio-engine-endpoints.txt"})
        EXPECT_TRUE(names.contains(name)) << name << "\n" << names.toStdString();

    // Answers to pings sent after the click that arrived before the bundle's reply.
    const int answeredBefore = evaluate(view,
        "(function () { var n = 0; for (var i = 0; i < window.__frames.length; ++i) {"
        "  var f = window.__frames[i]; if (f.op === 'diagnosticsBundle') return n;"
        "  if (f.requestOp === 'ping') ++n; } return -1; })()").toInt();
    const int sent = evaluate(view, "window.__pings").toInt();
    std::cout << "pings sent while the bundle was made: " << sent << ", answered before its reply: " << answeredBefore
              << std::endl;
    EXPECT_GT(answeredBefore, 10);
}

// The engine comes up long after the agent: here after the route's last attempt, with the
// attempts shortened. As written, the route stayed given up and the page said "Processing is
// not running" until the agent restarted.
class AgentServicesWithALateEngine : public AgentServicesInBrowser {
protected:
    void SetUp() override {
        agent.routerEnvironment.activatorTiming = {0, 50, 5, 200};
        AgentServicesInBrowser::SetUp();
    }
};

TEST_F(AgentServicesWithALateEngine, TheDevicePageComesBackToReadyWithoutAnAgentRestart) {
    agent.engine.stop();
    ASSERT_NO_FATAL_FAILURE(openDevicePage());
    services::ApoEndpointActivator* activator = agent.services->router()->activator();
    ASSERT_TRUE(waitFor([&] { return activator->watchedRouteKeys().size() == 1; }, 30000));
    EXPECT_FALSE(agent.apoLoaded());

    ASSERT_TRUE(agent.startEngine());
    ASSERT_TRUE(waitFor([&] { return agent.apoLoaded(); }, 60000))
        << QJsonDocument(agent.services->healthSnapshot()).toJson().toStdString();
    // The effect's heartbeat brings the page's health to ready, and its live values come.
    ASSERT_TRUE(waitFor([&] { return text("document.getElementById('health').dataset.state") == "ready"; }, 60000))
        << text("document.getElementById('health').textContent").toStdString();
    ASSERT_TRUE(waitFor([&] { return text("document.getElementById('latency').textContent").startsWith("Chain "); }, 30000));
}

}  // namespace
