// The staged device page and Shell page in a real browser engine (offscreen) behind a stand-in
// for the agent's WebSocket, with the staged "Taluma M1" plug-in answering the device page's
// requests: the live values the agent relays from the effect, the away state, the equaliser's
// limits and curve, the title bar, the Shell page's device row, and screenshots of both pages.
#include "plugins/DevicePluginContract.h"

#include "BrowserTestSupport.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPluginLoader>

#include <iostream>
#include <memory>

using namespace kavo;

namespace {

using kavo::test::evaluate;
using kavo::test::FakeAgentSocket;
using kavo::test::waitFor;

// The same constant goes to the socket in startAgent() and into the page's URL in open(), so the
// two ends hold one token.
const char* kToken = "page-token";

// Gives an empty object when the file cannot be opened, does not parse, or holds something other
// than an object at the top. There is no error text for these cases, so a bad default config shows
// up no earlier than in what normalizeCacheRoot() makes of the empty object.
QJsonObject readJson(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

// The temp folder applies when the variable is unset. mkpath() creates missing parents and accepts
// a folder that already exists, so calling this for each picture is harmless.
QString screenshotDir() {
    const QString dir = qEnvironmentVariable("KAVO_SCREENSHOT_DIR", QDir::tempPath() + "/kavo-pages");
    QDir().mkpath(dir);
    return dir;
}

// A runtime snapshot as the effect sends it in "runtimeParams", at one input and output level.
QJsonObject snapshot(double inDb, double outDb, int inputPeak, bool gateOpen) {
    // gateOpen stands for "someone is speaking" and moves voice probability, gate, auto gain and
    // limiter together. The right input channel is 1 dB below the left one on purpose, so a test
    // can tell which of the two the page shows. inputPeak is a value of its own and is not derived
    // from inDb.
    return {{"input_peak", inputPeak},
            {"channel_probe", QJsonObject{{"in_l_db", inDb}, {"in_r_db", inDb - 1}, {"out_l_db", outDb}, {"out_r_db", outDb}}},
            {"processing_order", QJsonArray{"de_popper", "Rnnoise", "EqChain", "de_esser", "noise_gate", "auto_gain",
                                            "compressor", "reverb_compressor", "ir_reverb", "limiter"}},
            {"delay", QJsonObject{{"totalMs", 1.25}, {"bufferMs", 10.0}, {"cpuLoadPct", 12.5}, {"streamFs", 48000}}},
            {"rnnoise", QJsonObject{{"enable", 1}, {"vad_probability", gateOpen ? 0.93 : 0.02}}},
            {"noise_gate", QJsonObject{{"enable", 1}, {"gate_open", gateOpen ? 1 : 0}, {"gain_db", gateOpen ? 0.0 : -18.0}}},
            {"auto_gain", QJsonObject{{"enable", 1}, {"current_gain_db", gateOpen ? 4.5 : 0.0}}},
            {"limiter", QJsonObject{{"enable", 1}, {"gain_reduction_db", gateOpen ? -1.5 : 0.0}}}};
}

// Wires the real plug-in runtime between a recording host and a fake agent socket, and points a
// browser view at that socket. An edit runs page, socket, runtime, host document, and comes back
// as a state frame through the host's callbacks. Googletest builds a fresh fixture for each test,
// so stored documents and received messages do not carry over from one to the next.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        loader.setFileName(pluginDir + "/talumam1.so");
        // instance() is null when the library cannot be loaded, and qobject_cast passes null
        // through, so the one assertion covers both a failed load and a plug-in of the wrong
        // interface. A fatal failure in SetUp also keeps the test body from running with a null
        // runtime.
        auto* plugin = qobject_cast<IDevicePlugin*>(loader.instance());
        ASSERT_NE(plugin, nullptr) << loader.errorString().toStdString();
        runtime.reset(plugin->createRuntime());
        // This id is the key of the document in the host and the address in event() and in the
        // state frames. All of them read it from device, so it has to be set before anything below
        // uses it.
        device.deviceId = "{0.0.1.00000000}.{7A1C0E52-0C5E-5B51-9D1E-2F5B3C1A9E01}";
        device.endpointId = device.deviceId;
        device.model = "Taluma M1";
        device.friendlyName = "Taluma M1";
        device.deviceKey = "TalumaM1";
        device.pluginId = "TalumaM1";
        device.defaultConfigPath = pluginDir + "/default-config.json";
        QJsonObject document;
        // The stored document starts from the plug-in's own default config with nothing cached, so
        // the tests see the profile values that ship with it.
        ASSERT_TRUE(runtime->normalizeCacheRoot(device, {}, readJson(device.defaultConfigPath), &document));
        // Both documents are in place before the host is attached and before an agent exists that
        // could route a message to the runtime.
        host.documents.insert(device.deviceId, document);
        host.documents.insert("__shell__", QJsonObject{{"global", QJsonObject{{"language", "English"}}}});
        runtime->attachHost(&host);
        // The callbacks look up agent at the time of the call and do not hold on to one socket, so
        // they keep working after startAgent() has replaced it. They need a running agent: between
        // agent.reset() and startAgent() nothing may make the runtime push.
        host.onPushToWeb = [this](const QJsonObject& message) { agent->send(message); };
        host.onPushDeviceState = [this](const QString& id, const QString& source) {
            // Holding back the state frame keeps the page in its loading look while the connection
            // and the other messages work as usual. The payload is built from the host's current
            // document, so it includes the edits stored so far.
            if (!withholdState)
                agent->send({{"op", "state"}, {"page", "device"}, {"deviceId", id}, {"source", source},
                             {"payload", runtime->buildStatePayload(device, host.documents.value(id))}});
        };
        // Port 0 leaves the choice of a port to the socket; open() reads the real one back through
        // port(). Tests that bring the agent back pass that number instead.
        startAgent(0);
    }

    // The stand-in agent: page messages go to the plug-in as the agent routes them.
    void startAgent(quint16 port) {
        // The new socket is constructed before the assignment destroys the old one. To reuse a
        // port, call agent.reset() first, as the tests do, or both sockets would want it at the
        // same time.
        agent = std::make_unique<FakeAgentSocket>(kToken, port);
        agent->onMessage = [this](const QJsonObject& message) {
            // Operations that begin with "__" stop here and do not reach the runtime. A test that
            // plays the agent itself sets onMessage to nullptr; calling startAgent() again brings
            // the plug-in back.
            if (!message.value("op").toString().startsWith("__")) runtime->handleMessage(device, message);
        };
    }

    // Loads a page with the port and token of the current agent in the URL fragment, so an agent
    // has to be running at this point. It returns after the load has finished, which does not yet
    // mean that the page has connected or received any state.
    void open(const QString& page, QSize size = {1280, 800}) {
        QUrl url = QUrl::fromLocalFile(page);
        url.setFragment(QStringLiteral("kavoWsPort=%1&kavoToken=%2").arg(agent->port()).arg(kToken));
        // Cleared before the load, so sent() and waitForOp() do not see messages that an earlier
        // page left behind.
        agent->received.clear();
        view.resize(size);
        bool loaded = false;
        // Connected before load() so the signal cannot be missed. The handler ignores the signal's
        // success flag, so a failed load ends the wait too and surfaces in the caller's next
        // check.
        const auto connection = QObject::connect(&view, &QWebEngineView::loadFinished, [&] { loaded = true; });
        view.load(url);
        view.show();
        waitFor([&] { return loaded; });
        // The handler writes to a local variable by reference. It has to be gone before this
        // function returns, because the view lives on and emits loadFinished again on the next
        // load.
        QObject::disconnect(connection);
    }
    void openDevicePage(QSize size = {1280, 800}) {
        open(pluginDir + "/ui/index.html", size);
        // Waits past the load until the page has uncovered its controls. The assertion leaves this
        // helper and not the calling test, so after a failure here the test's own checks run and
        // fail as well.
        ASSERT_TRUE(waitFor([&] { return js("document.getElementById('page').hidden") == "false"; }));
    }

    // Everything comes back as text: a boolean reads "true" or "false", and numbers have to be
    // converted by the caller.
    QString js(const QString& script) { return evaluate(view, script).toString(); }
    // Sends an effect event straight from the fake agent to the page, past the runtime. The page's
    // reaction is therefore to the frame itself and not to a change in the stored document.
    void event(const QString& name, const QJsonObject& payload) {
        agent->send({{"op", "event"}, {"deviceId", device.deviceId}, {"target", "apo"}, {"name", name}, {"payload", payload}});
    }
    // Keeps the order of arrival, which is what makes first() and last() on the result meaningful.
    // It covers the time since received was last cleared, by open() or by the test, or since the
    // agent was created.
    QList<QJsonObject> sent(const QString& op) {
        QList<QJsonObject> out;
        for (const QJsonObject& m : agent->received)
            if (m.value("op").toString() == op) out << m;
        return out;
    }
    // Pictures are for people to look at: a test fails on an empty grab but compares no pixels. A
    // picture of the same name is overwritten, so names carry the page, its state and the window
    // size.
    void screenshot(const QString& name) {
        waitFor([] { return false; }, 400);  // let the page finish drawing
        const QString path = screenshotDir() + "/" + name + ".png";
        const QImage image = view.grab().toImage();
        EXPECT_FALSE(image.isNull());
        image.save(path);
        std::cout << "screenshot: " << path.toStdString() << std::endl;
    }

    // Both paths are built when the fixture is constructed, ahead of SetUp(). Without
    // KAVO_PROGRAM_DIR they start at the file system root, and SetUp() stops with the loader's
    // error text.
    QString pluginDir = qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/plugins/devices/talumam1";
    QString shellPage = qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/plugins/devices/Shell/ui/index.html";
    // The runtime's code lives in the library this loader opened, so the library must stay loaded
    // for as long as runtime exists.
    QPluginLoader loader;
    std::unique_ptr<IDeviceRuntime> runtime;
    LogicalDevice device;
    RecordingHost host;
    bool withholdState = false;
    // Resetting this pointer is how a test makes the agent go away: the page loses its connection
    // while the view and the runtime stay.
    std::unique_ptr<FakeAgentSocket> agent;
    // Declared last and so destroyed first: the page is gone before the socket it talks to and
    // before the runtime behind that socket.
    QWebEngineView view;
};

// With the master switch off the effect passes the voice on unprocessed: the header says so
// instead of "live", and says "live" again once the switch is back on.
TEST_F(Pages, ProcessingIsShownBypassedWhileTheMasterSwitchIsOff) {
    openDevicePage();
    event("runtimeParams", snapshot(-12.4, -12.4, 35, true));
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('realtime').dataset.state") == "active"; }));
    EXPECT_EQ(js("document.getElementById('realtime').textContent"), "Processing is live");

    js("document.getElementById('master').click()");
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('realtime').dataset.state") == "bypassed"; }));
    EXPECT_EQ(js("document.getElementById('realtime').textContent"), "Processing is bypassed: the master switch is off");
    // Both frames that otherwise mean live processing arrive while the switch is off. The state
    // has to stay "bypassed", so the switch outranks the effect's own "active".
    event("runtimeParams", snapshot(-12.4, -12.4, 35, true));
    event("realtimeStatus", {{"stream", "runtime"}, {"status", "active"}, {"reason", "request_ok"}});
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('latency').textContent").contains("Chain"); }));
    EXPECT_EQ(js("document.getElementById('realtime').dataset.state"), "bypassed");

    js("document.getElementById('master').click()");
    // The test sends no further snapshot after the second click, so the return to "active" must
    // not depend on a fresh one from it.
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('realtime').dataset.state") == "active"; }));
    EXPECT_EQ(js("document.getElementById('realtime').textContent"), "Processing is live");
}

TEST_F(Pages, MetersAndUnitActivityFollowTheEffectsLiveValues) {
    openDevicePage();
    // Before the first snapshot the meter already rests at its floor of -60 and is not empty or at
    // 0, which would read as full scale.
    EXPECT_EQ(js("document.getElementById('input-level').getAttribute('aria-valuenow')"), "-60");

    // A voice: levels, the gate open, the gains at work and the chain's delay.
    event("runtimeParams", snapshot(-12.4, -9.0, 35, true));
    // The snapshot has -12.4 dB on the left and -13.4 dB on the right. The meter says -12, the
    // louder channel rounded; an average would be -12.9 and give -13.
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('input-level').getAttribute('aria-valuenow')") == "-12"; }));
    EXPECT_EQ(js("document.getElementById('output-level').getAttribute('aria-valuenow')"), "-9");
    EXPECT_EQ(js("document.querySelector('[data-activity=noise_gate]').textContent"), "open");
    EXPECT_EQ(js("document.querySelector('[data-activity=Rnnoise]').textContent"), "voice 93%");
    // The snapshot reports auto_gain as enabled with 4.5 dB of gain, yet the page says "off": the
    // profile's switch decides here, not the figures from the effect.
    EXPECT_EQ(js("document.querySelector('[data-activity=auto_gain]').textContent"), "off");  // off in this profile
    // The page writes negative figures with the true minus sign U+2212. A plain hyphen in the
    // expected text would not match.
    EXPECT_EQ(js("document.querySelector('[data-activity=limiter]').textContent"), "\u22121.5 dB");
    // Each figure has its own precision: 1.25 keeps two decimals, 10.0 keeps one, and a CPU load
    // of 12.5 is rounded up to 13%.
    EXPECT_EQ(js("document.getElementById('latency').textContent"), "Chain 1.25 ms \u00b7 block 10.0 ms \u00b7 CPU 13%");
    EXPECT_EQ(js("document.getElementById('realtime').dataset.state"), "active");
    EXPECT_EQ(js("String(document.getElementById('clip').classList.contains('on'))"), "false");
    screenshot("device-running-1280x800");

    // Silence: the meters rest at the floor, the gate closes.
    event("runtimeParams", snapshot(-120, -120, 0, false));
    // The snapshot says -120 dB, far below the scale, and the meter value is held at -60. The
    // visible text then says "silent" instead of a number.
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('input-level').getAttribute('aria-valuenow')") == "-60"; }));
    EXPECT_EQ(js("document.getElementById('input-level').textContent"), "In silent");
    EXPECT_EQ(js("document.querySelector('[data-activity=noise_gate]').textContent"), "closed \u221218.0 dB");

    // Full scale lights the clip light.
    event("runtimeParams", snapshot(0, -1, 100, true));
    ASSERT_TRUE(waitFor([&] { return js("String(document.getElementById('clip').classList.contains('on'))") == "true"; }));

    // The effect's route goes unusable: the page says why and stops showing levels.
    event("realtimeStatus", {{"stream", "runtime"}, {"status", "suppressed"}, {"reason", "handshake_not_established"}});
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('realtime').dataset.state") == "suppressed"; }));
    EXPECT_TRUE(js("document.getElementById('realtime').textContent").contains("not connected"));
    // The last snapshot was at full scale, so -60 here can only come from the status frame having
    // put the meter back to rest.
    EXPECT_EQ(js("document.getElementById('input-level').getAttribute('aria-valuenow')"), "-60");

    // Health comes with the device and with every change of it.
    agent->send({{"op", "deviceHealth"}, {"payload", QJsonObject{{"version", 1}, {"devices", QJsonArray{QJsonObject{
                     {"deviceId", device.deviceId}, {"state", "replugRequired"}, {"reason", "capture_endpoint_missing"}}}}}}});
    // The health frame names the device inside its list and not at the top level, unlike the
    // frames that event() sends.
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('health').dataset.state") == "replugRequired"; }));
    EXPECT_TRUE(js("document.getElementById('health').textContent").contains("plug it in again"));
}

// As written, the last chain timing and meters stayed on the page after the effect had gone.
TEST_F(Pages, WhileTheEffectIsGoneThePageShowsNoStaleFigures) {
    openDevicePage();
    // Run before each of the two ways of losing the effect, so that expectRest() cannot pass
    // merely because the page was empty already. The assertions leave this lambda and not the test
    // around it.
    const auto showLive = [&] {
        event("runtimeParams", snapshot(-12.4, -9.0, 35, true));
        ASSERT_TRUE(waitFor([&] { return js("document.getElementById('latency').textContent").startsWith("Chain 1.25 ms"); }));
        ASSERT_EQ(js("document.querySelector('[data-activity=noise_gate]').textContent"), "open");
    };
    // Checks at once, without waiting. Callers first wait for the new health or status to show,
    // which means the page has to clear its figures in the same step in which it shows the new
    // state.
    const auto expectRest = [&] {
        EXPECT_EQ(js("document.getElementById('latency').textContent"), "");
        EXPECT_EQ(js("document.getElementById('input-level').getAttribute('aria-valuenow')"), "-60");
        EXPECT_EQ(js("document.querySelector('[data-activity=noise_gate]').textContent"), "");
    };
    const auto health = [&](const char* state, const char* reason) {
        agent->send({{"op", "deviceHealth"}, {"payload", QJsonObject{{"version", 1}, {"devices", QJsonArray{QJsonObject{
                         {"deviceId", device.deviceId}, {"state", state}, {"reason", reason}}}}}}});
        ASSERT_TRUE(waitFor([&] { return js("document.getElementById('health').dataset.state") == state; }));
    };

    showLive();
    health("processingUnavailable", "heartbeat_timeout");
    expectRest();
    // Recovering in between makes the second half a separate case, and shows that figures come
    // back after the device is ready again.
    health("ready", "");
    showLive();
    event("realtimeStatus", {{"stream", "runtime"}, {"status", "suppressed"}, {"reason", "handshake_not_established"}});
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('realtime').dataset.state") == "suppressed"; }));
    expectRest();
}

TEST_F(Pages, WhileTheAgentIsAwayTheControlsAreRefusedAndComeBackWithIt) {
    openDevicePage();
    EXPECT_EQ(js("String(document.getElementById('kavo-banner').hidden)"), "true");
    EXPECT_EQ(js("String(document.getElementById('page').disabled)"), "false");
    EXPECT_EQ(js("String(document.getElementById('master').disabled)"), "false");
    // Read before the socket is destroyed. The port is part of the loaded page's URL, so the page
    // can find a new agent without a reload only if that agent listens on the same port.
    const quint16 port = agent->port();

    agent.reset();
    ASSERT_TRUE(waitFor([&] { return js("String(document.getElementById('kavo-banner').hidden)") == "false"; }));
    EXPECT_TRUE(js("document.getElementById('kavo-banner').textContent").contains("not running"));
    EXPECT_EQ(js("String(document.getElementById('page').disabled)"), "true");
    EXPECT_EQ(js("String(document.getElementById('master').disabled)"), "true");
    // A disabled control takes no edit: nothing is queued to go out later.
    EXPECT_EQ(js("var t = document.getElementById('on-compressor'), was = t.checked; t.click();"
                 "String(t.matches(':disabled') && t.checked === was)"), "true");
    screenshot("device-agent-gone-1280x800");

    startAgent(port);
    // Nothing reloads the page here: reconnecting is up to its own retries, hence the longer
    // limit.
    ASSERT_TRUE(waitFor([&] { return js("String(document.getElementById('kavo-banner').hidden)") == "true"; }, 15000));
    EXPECT_EQ(js("String(document.getElementById('page').disabled)"), "false");
    EXPECT_EQ(js("String(document.getElementById('master').disabled)"), "false");
    // The new agent starts with an empty list, so an edit that the page had kept back and sent on
    // reconnecting would show up here.
    EXPECT_TRUE(sent("set").isEmpty());

    // An edit the agent took but never answered before it went: the control says so.
    agent->onMessage = nullptr;
    js("var t = document.getElementById('on-compressor'); t.click(); true");
    // The edit must have reached the agent before the agent goes. Otherwise this would test an
    // edit lost on the way and not one left unanswered.
    ASSERT_TRUE(waitFor([&] { return !sent("set").isEmpty(); }));
    agent.reset();
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('error-compressor').textContent") == "The agent went away before it answered."; }));
}

TEST_F(Pages, EveryControlHasANameForScreenReaders) {
    // The device page has to come first: it needs the plug-in's answers, and the handler is
    // removed for good once the Shell page's turn comes.
    for (const QString& page : {pluginDir + "/ui/index.html", shellPage}) {
        const bool shell = page == shellPage;
        if (shell) agent->onMessage = nullptr;  // the Shell page's agent is played by the test
        open(page);
        if (shell) {
            // uiReady shows that the page is connected and listening; frames sent before it might
            // find nobody there.
            agent->waitForOp("uiReady");
            agent->send({{"op", "shellState"}, {"page", "shell"}, {"state", QJsonObject{{"global", QJsonObject{}}}}});
            // One device is enough to make the page build a row, so the row's own controls are
            // part of the check.
            agent->send({{"op", "deviceList"}, {"page", "shell"}, {"devices", QJsonArray{QJsonObject{
                             {"deviceId", "{EP-1}"}, {"model", "Taluma M1"}}}}});
        }
        ASSERT_TRUE(waitFor([&] { return js("String(document.getElementById('page').hidden)") == "false"; })) << page.toStdString();
        // Collects the controls without a name and returns the first 80 characters of their
        // markup, so a failure prints the culprits and an empty string means none. A name may come
        // from aria-label, the first attached label, the element that aria-labelledby points to,
        // or, for a button, its own text. Canvas and meters are included because they carry
        // information too. Hidden controls count as well, since the selector does not look at
        // visibility.
        const QString unnamed = js(
            "Array.prototype.filter.call(document.querySelectorAll('button, input, select, canvas, [role=meter]'), function (e) {"
            "  var byId = (e.getAttribute('aria-labelledby') || '').split(' ').some(function (id) {"
            "    var l = document.getElementById(id); return l && l.textContent.trim(); });"
            "  return !(e.getAttribute('aria-label') || (e.labels && e.labels.length && e.labels[0].textContent.trim()) ||"
            "           (e.tagName === 'BUTTON' && e.textContent.trim()) || byId);"
            "}).map(function (e) { return e.outerHTML.slice(0, 80); }).join('\\n')");
        EXPECT_EQ(unnamed, "") << page.toStdString();
        // Everything that takes input is reachable with the keyboard.
        EXPECT_EQ(js("String(Array.prototype.filter.call(document.querySelectorAll('button, input, select'),"
                     " function (e) { return e.tabIndex < 0; }).length)"), "0") << page.toStdString();
    }
}

TEST_F(Pages, EqualiserFieldsStayWithinTheirLimitsAndTheCurveFollowsTheBands) {
    openDevicePage();
    // Reads the host's document anew on each call, so it shows what has been stored by then and
    // not what the page displays.
    const auto activeProfile = [&] {
        const QJsonObject document = host.documents.value(device.deviceId);
        return document["profiles"].toObject()[document["activeProfile"].toString()].toObject();
    };
    const QString eq = activeProfile()["EqChain"].toObject()["activeEqProfileId"].toString();
    // Builds a JavaScript expression for the field, not its value, so that callers can add
    // ".value" or assign from it. Bands count from 0: band 3 here is the fourth row.
    const auto field = [](int band, const char* name) {
        return QStringLiteral("document.querySelector('#bands tr[data-band=\"%1\"] [data-field=%2]')").arg(band).arg(name);
    };
    // Setting value from a script fires no event, so the change event that a user's edit would
    // cause is dispatched by hand.
    const auto enter = [&](int band, const char* name, const QString& value) {
        js(QStringLiteral("var f = %1; f.value = '%2'; f.dispatchEvent(new Event('change')); true").arg(field(band, name), value));
    };

    // Out of range or empty: refused at the page, in words, and not sent.
    const struct { int band; const char* field; const char* value; const char* message; } refused[] = {
        {2, "freq", "-5", "Between 10 and 22800 Hz."},
        {2, "freq", "30000", "Between 10 and 22800 Hz."},
        {3, "gainDb", "40", "Between -24 and 24 dB."},
        {4, "q", "0", "Between 0.1 and 20."},
        {4, "q", "", "Between 0.1 and 20."},
    };
    // The messages are read without waiting: the page checks the value inside its change handler,
    // with no round trip to the agent.
    for (const auto& r : refused) {
        enter(r.band, r.field, r.value);
        EXPECT_EQ(js(QStringLiteral("document.getElementById('eq-%1-%2-error').textContent").arg(r.band).arg(r.field)), r.message)
            << r.field << "=" << r.value;
    }
    EXPECT_TRUE(sent("set").isEmpty());

    // A value within the limits is sent, the error goes, and the curve is drawn again with it.
    const int drawn = js("document.getElementById('curve').dataset.drawn").toInt();
    // Taken before the edit, together with the draw counter, so that the checks below compare
    // against the preset's own curve.
    const double peak = js("document.getElementById('curve').dataset.maxDb").toDouble();
    enter(3, "gainDb", "9");
    ASSERT_TRUE(waitFor([&] { return !sent("set").isEmpty(); }));
    // The page sends a path relative to the active profile, with the band's index from 0. The
    // effect's answers further down carry the full path that starts with "/profiles/Default".
    EXPECT_EQ(sent("set").last().value("path").toString(), "EqChain/eqProfiles/" + eq + "/bands/3/gainDb");
    EXPECT_EQ(sent("set").last().value("value").toDouble(), 9);
    EXPECT_EQ(js("String(document.getElementById('eq-3-gainDb-error').hidden)"), "true");
    EXPECT_GT(js("document.getElementById('curve').dataset.drawn").toInt(), drawn);
    // A 9 dB peak at 1 kHz on top of the preset's small bands: the curve's highest point is about 9 dB.
    EXPECT_GT(js("document.getElementById('curve').dataset.maxDb").toDouble(), peak);
    EXPECT_NEAR(js("document.getElementById('curve').dataset.maxDb").toDouble(), 9.0, 1.0);
    // The round trip ends in the host's document: the runtime has taken the edit and stored it in
    // the band with index 3.
    ASSERT_TRUE(waitFor([&] {
        return activeProfile()["EqChain"].toObject()["eqProfiles"].toObject()[eq].toObject()["bands"].toArray()[3]
                   .toObject()["gainDb"].toDouble() == 9;
    }));

    // Dragging band 4's point (1 kHz, now +9 dB) moves its frequency and gain.
    agent->received.clear();
    // at() turns a frequency and a gain into the pixel where the page draws them. The horizontal
    // axis spans three decades from 20 Hz: 1000 Hz gives log10(50) / 3, about 0.57 of the plot's
    // width, and 2000 Hz gives 0.67. The vertical axis runs from +18 down to -18 dB: +9 dB lies at
    // 0.25 of the height, +3 dB at about 0.42. The margins 34, 8, 8 and 18 must equal those of the
    // page's own drawing, or the press misses the point.
    js("var c = document.getElementById('curve'), r = c.getBoundingClientRect();"
       "function at(f, db) { var w = r.width, h = r.height, left = 34, right = w - 8, top = 8, bottom = h - 18;"
       "  return { clientX: r.left + left + Math.log10(f / 20) / 3 * (right - left),"
       "           clientY: r.top + top + (1 - (db + 18) / 36) * (bottom - top), pointerId: 1, bubbles: true }; }"
       "c.dispatchEvent(new PointerEvent('pointerdown', at(1000, 9)));"
       "c.dispatchEvent(new PointerEvent('pointermove', at(2000, 3)));"
       "c.dispatchEvent(new PointerEvent('pointerup', at(2000, 3))); true");
    // Frequency and gain go out as two separate edits, so a drag is complete with no fewer than
    // two messages.
    ASSERT_TRUE(waitFor([&] { return sent("set").size() >= 2; }));
    QJsonObject freq, gain;
    // Later messages overwrite earlier ones, so the last value of each kind is left, however many
    // the drag produced.
    for (const QJsonObject& s : sent("set")) {
        if (s.value("path").toString().endsWith("/bands/3/freq")) freq = s;
        if (s.value("path").toString().endsWith("/bands/3/gainDb")) gain = s;
    }
    // The tolerance of 40 Hz allows for the drag landing on a pixel and not on an exact frequency.
    EXPECT_NEAR(freq.value("value").toDouble(), 2000, 40);
    EXPECT_NEAR(gain.value("value").toDouble(), 3, 0.5);
    // The field must show the value that was sent, whatever the pixel came to, and not a rounded
    // 2000.
    EXPECT_EQ(js(field(3, "freq") + ".value").toDouble(), freq.value("value").toDouble());

    // What the effect applied shows beside the band; its refusal shows beside the equaliser.
    event("setAck", {{"requestId", "apo-1"}, {"op", "set"},
                     {"path", "/profiles/Default/EqChain/eqProfiles/" + eq + "/bands/3/freq"},
                     {"result", QJsonObject{{"appliedValue", 1990}}}});
    // 1990 differs from the roughly 2000 Hz that the page sent, so this text can only come from
    // the effect's answer.
    ASSERT_TRUE(waitFor([&] { return js("document.querySelector('[data-applied=\"3\"]').textContent") == "1990 Hz"; }));
    // A failure of a path no control of the page sent (the agent's own sync) is not pinned on one.
    event("requestFailed", {{"requestId", "apo-2"}, {"op", "set"}, {"path", "/profiles/Default/EqChain/eqProfiles/" + eq + "/bands/3/q"},
                            {"isTimeout", true}, {"error", QJsonObject{{"code", "timeout"}, {"message", "no answer"}}}});
    // Sent after the failure for "q" on purpose. Frames arrive in order, so once this one's text
    // shows, the page has dealt with the other, and the check that the "q" error is still hidden
    // needs no delay of its own.
    event("requestFailed", {{"requestId", "apo-3"}, {"op", "set"}, {"path", "/profiles/Default/EqChain/eqProfiles/" + eq + "/bands/3/freq"},
                            {"isTimeout", true}, {"error", QJsonObject{{"code", "timeout"}, {"message", "no answer"}}}});
    ASSERT_TRUE(waitFor([&] { return js("document.getElementById('eq-error').textContent").contains("did not answer in time"); }));
    EXPECT_EQ(js("String(document.getElementById('eq-3-q-error').hidden)"), "true");
}

TEST_F(Pages, SlidersApplyWhileDraggedAndResetAsksFirst) {
    openDevicePage();
    const QString threshold = "document.querySelector('[data-module=compressor] [data-key=threshold_db]')";
    // Four input events and no change event: this is a slider still being held, not one that has
    // been let go.
    js(QStringLiteral("var r = %1; [-39, -35, -30, -28].forEach(function (v) {"
                      " r.value = v; r.dispatchEvent(new Event('input')); }); true").arg(threshold));
    // No release needed: the first value goes at once, the last one after the throttle.
    ASSERT_TRUE(waitFor([&] { return !sent("set").isEmpty() && sent("set").last().value("value").toDouble() == -28; }));
    EXPECT_EQ(sent("set").first().value("value").toDouble(), -39);
    // Fewer than four messages for four values: the throttle drops values in between, but never
    // the final one, which the wait above has seen.
    EXPECT_LT(sent("set").size(), 4);
    EXPECT_EQ(js("document.querySelector('[data-module=compressor] output').textContent"), "\u221228 dB");
    EXPECT_EQ(js("document.querySelector('[data-module=compressor] [data-key=ratio]').getAttribute('aria-valuetext')").right(2), ":1");

    // Reset asks in the page; cancelling sends nothing, confirming sends the reset.
    js("document.getElementById('reset-profile').click(); true");
    ASSERT_TRUE(waitFor([&] { return js("String(!!document.querySelector('dialog.kavo-dialog[open]'))") == "true"; }));
    screenshot("device-reset-dialog-1280x800");
    js("document.querySelector('dialog.kavo-dialog .kavo-buttons button').click(); true");  // Cancel
    // Waits until the dialog has left the document, not just closed, so that the wait after the
    // second click cannot be met by the old one.
    ASSERT_TRUE(waitFor([&] { return js("String(!!document.querySelector('dialog.kavo-dialog'))") == "false"; }));
    EXPECT_TRUE(sent("resetProfile").isEmpty());
    js("document.getElementById('reset-profile').click(); true");
    ASSERT_TRUE(waitFor([&] { return js("String(!!document.querySelector('dialog.kavo-dialog[open]'))") == "true"; }));
    js("document.querySelector('dialog.kavo-dialog .kavo-danger').click(); true");
    ASSERT_TRUE(waitFor([&] { return !sent("resetProfile").isEmpty(); }));
}

TEST_F(Pages, TheTitleBarCommandsTheWindowOnEveryPage) {
    for (const QString& page : {pluginDir + "/ui/index.html", shellPage,
                                qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/ui/loading.html"}) {
        open(page);
        ASSERT_TRUE(waitFor([&] { return js("String(!!document.querySelector('.kavo-titlebar'))") == "true"; })) << page.toStdString();
        // Replaces the bridge to the host window with one that records requests. Each load brings
        // a new window object, so the stub is set up again for every page, and the list starts
        // empty.
        js("window.commands = []; window.cefQuery = function (q) { commands.push(q.request); return 1; };"
           "['minimize', 'maximize', 'close'].forEach(function (w) {"
           "  document.querySelector('.kavo-titlebar [data-window=' + w + ']').click(); }); true");
        EXPECT_EQ(js("commands.join(' ')"), "window:minimize window:maximize window:close") << page.toStdString();
        // The bar moves the window when dragged. Its buttons have to be excluded from that, or
        // pressing one would count as a drag and not as a click.
        EXPECT_EQ(js("getComputedStyle(document.querySelector('.kavo-titlebar')).getPropertyValue('-webkit-app-region').trim()"), "drag");
        EXPECT_EQ(js("getComputedStyle(document.querySelector('.kavo-titlebar button')).getPropertyValue('-webkit-app-region').trim()"),
                  "no-drag");
        EXPECT_EQ(js("document.querySelector('.kavo-titlebar [data-window=close]').getAttribute('aria-label')"), "Close");
        // The start page is photographed here because the Screenshots test covers the device and
        // Shell pages but not this one.
        if (page.endsWith("loading.html")) screenshot("start-page-1280x800");
    }
}

TEST_F(Pages, TheShellPageShowsHealthAndProfileAndRenamesInThePage) {
    agent->onMessage = nullptr;  // the Shell page's agent is played by the test
    open(shellPage);
    agent->waitForOp("uiReady");
    agent->send({{"op", "shellState"}, {"page", "shell"},
                 {"state", QJsonObject{{"activeProfile", "S1"},
                                       {"profiles", QJsonObject{{"S1", QJsonObject{{"name", "default"}, {"bindings", QJsonObject{
                                           {"TalumaM1", QJsonObject{{"sceneProfileId", "Podcast"}, {"sceneProfileName", "Podcast"}}}}}}}}},
                                       {"global", QJsonObject{{"language", "English"}, {"logLevel", 2}}}}}});
    // Model, registered id and display name all differ, so the text in the row shows which of them
    // the page picked.
    const QJsonObject mic{{"deviceId", "{EP-1}"}, {"deviceKey", "TalumaM1"}, {"model", "Taluma M1"},
                          {"registeredDeviceId", "TALUMAM1-001"}, {"defaultDeviceName", "TALUMAM1-001"},
                          {"displayName", "Desk mic"}, {"userDefinedDeviceName", "Desk mic"},
                          {"health", QJsonObject{{"deviceId", "{EP-1}"}, {"state", "ready"}, {"reason", ""}}}};
    agent->send({{"op", "deviceList"}, {"page", "shell"}, {"devices", QJsonArray{mic}}});
    ASSERT_TRUE(waitFor([&] { return js("document.querySelectorAll('#devices li').length") == "1"; }));
    EXPECT_EQ(js("document.querySelector('#devices .name').textContent"), "Desk mic");
    EXPECT_EQ(js("document.querySelector('#devices .health').textContent"), "Ready");
    // The name is found through the active shell profile: S1, its bindings, the entry for the
    // device's key TalumaM1, and from there "Podcast".
    EXPECT_EQ(js("document.querySelector('#devices .profile').textContent"), "Profile: Podcast");
    // The logging options sit under "Advanced".
    EXPECT_EQ(js("document.getElementById('logLevel').closest('details').id"), "advanced");
    EXPECT_EQ(js("String(document.getElementById('language').closest('details'))"), "null");
    screenshot("shell-running-1280x800");

    agent->send({{"op", "deviceHealth"}, {"payload", QJsonObject{{"devices", QJsonArray{QJsonObject{
                     {"deviceId", "{EP-1}"}, {"state", "processingUnavailable"}, {"reason", "heartbeat_timeout"}}}}}}});
    // No new device list was sent, so the row has to be updated in place from the health frame,
    // matched by "{EP-1}".
    ASSERT_TRUE(waitFor([&] { return js("document.querySelector('#devices .health').dataset.state") == "processingUnavailable"; }));

    // Rename in an in-page dialog; a name another microphone carries asks before it moves.
    js("document.querySelector('#devices button.rename').click(); true");
    ASSERT_TRUE(waitFor([&] { return js("String(!!document.querySelector('dialog.kavo-dialog[open] input'))") == "true"; }));
    EXPECT_EQ(js("document.querySelector('dialog.kavo-dialog input').value"), "Desk mic");
    // The spaces around the name check that the page trims it: "Studio" is expected in the
    // request.
    js("var i = document.querySelector('dialog.kavo-dialog input'); i.value = '  Studio  ';"
       "document.querySelector('dialog.kavo-dialog .kavo-buttons button:last-child').click(); true");
    QJsonObject rename = agent->waitForOp("renameDevice");
    EXPECT_EQ(rename.value("name"), "Studio");
    EXPECT_EQ(rename.value("registeredDeviceId"), "TALUMAM1-001");
    EXPECT_EQ(rename.value("page"), "shell");
    // The first request must not claim the name. Taking it from another microphone needs the
    // user's second confirmation, and the flag is how the agent is told of it.
    EXPECT_FALSE(rename.contains("allowConflictTakeover"));
    // Drops the first request, so that the next waitForOp() reports the one sent after the
    // conflict has been confirmed.
    agent->received.clear();
    agent->send({{"op", "deviceRenameAck"}, {"page", "shell"}, {"ok", false}, {"registeredDeviceId", "TALUMAM1-001"},
                 {"conflict", true}, {"conflictRegisteredDeviceId", "TALUMAM1-002"}, {"conflictDisplayName", "Studio"},
                 {"name", "Studio"}});
    ASSERT_TRUE(waitFor([&] { return js("String(!!document.querySelector('dialog.kavo-dialog[open]'))") == "true"; }));
    EXPECT_TRUE(js("document.querySelector('dialog.kavo-dialog p').textContent").contains("\u201cStudio\u201d"));
    js("document.querySelector('dialog.kavo-dialog .kavo-buttons button:last-child').click(); true");
    rename = agent->waitForOp("renameDevice");
    EXPECT_EQ(rename.value("allowConflictTakeover"), true);
    agent->send({{"op", "deviceRenameAck"}, {"page", "shell"}, {"ok", false}, {"registeredDeviceId", "TALUMAM1-001"},
                 {"error", "Failed to save device registry."}});
    // A failure without a conflict opens no question; its reason appears in the device's row.
    ASSERT_TRUE(waitFor([&] { return js("document.querySelector('#devices .error').textContent") == "Not renamed: Failed to save device registry."; }));
}

// Beside the processing state the page names the input that carries the processed voice, as
// the audio engine names its virtual microphone, and follows the device's renames.
TEST_F(Pages, TheDevicePageNamesTheInputThatCarriesTheProcessedVoice) {
    openDevicePage();
    EXPECT_EQ(js("document.getElementById('recording-input').parentNode.contains(document.getElementById('realtime'))"),
              "true");
    // The rows show the order of choice: the display name first, with double quotes removed
    // (Studio "B" becomes Studio B), then the part of the friendly name in brackets, then plain
    // "Microphone". The model alone is not used as a name. "(Kavo)" is added in each case.
    const struct {
        QJsonObject device;
        const char* text;
    } cases[] = {
        {{{"displayName", "Desk mic"}, {"friendlyName", "Microphone (Taluma M1)"}}, "Use 'Desk mic (Kavo)' in your recording program"},
        {{{"displayName", "Studio \"B\""}}, "Use 'Studio B (Kavo)' in your recording program"},  // renamed
        {{{"friendlyName", "Microphone (Taluma M1)"}}, "Use 'Taluma M1 (Kavo)' in your recording program"},
        {{{"model", "Taluma M1"}}, "Use 'Microphone (Kavo)' in your recording program"},
    };
    for (const auto& c : cases) {
        // A copy, because the table is constant. The id makes each frame speak of the device that
        // the page has open.
        QJsonObject frameDevice = c.device;
        frameDevice.insert("deviceId", device.deviceId);
        agent->send({{"op", "activeDevice"}, {"device", frameDevice}});
        // A soft check, so one wrong name does not keep the remaining cases from running.
        EXPECT_TRUE(waitFor([&] { return js("document.getElementById('recording-input').textContent") == c.text; }))
            << c.text << " / " << js("document.getElementById('recording-input').textContent").toStdString();
    }
}

// Both pages at both sizes in their loading, running and agent-gone states, for a person to look at.
TEST_F(Pages, Screenshots) {
    for (QSize size : {QSize(1280, 800), QSize(900, 600)}) {
        const QString suffix = QStringLiteral("-%1x%2").arg(size.width()).arg(size.height());
        // Loading: connected, but no state has come yet.
        withholdState = true;
        open(pluginDir + "/ui/index.html", size);
        // The message shows that the page is connected, so the picture is of waiting for state and
        // not of a missing agent.
        agent->waitForOp("uiReady");
        screenshot("device-loading" + suffix);
        // Has to be lifted before the reload, since the state frame that answers the new page
        // would otherwise be dropped as well.
        withholdState = false;
        agent->received.clear();
        open(pluginDir + "/ui/index.html", size);
        ASSERT_TRUE(waitFor([&] { return js("document.getElementById('page').hidden") == "false"; }));
        agent->send({{"op", "activeDevice"}, {"device", QJsonObject{{"deviceId", device.deviceId}, {"displayName", "Desk mic"},
                                                                     {"health", QJsonObject{{"state", "ready"}}}}}});
        event("runtimeParams", snapshot(-14, -10, 30, true));
        screenshot("device-running" + suffix);
        js("document.getElementById('eq').scrollIntoView(); true");
        screenshot("device-running-eq" + suffix);
        // The root element may not be wider than the window. This matters most at 900 pixels, the
        // narrower of the two sizes.
        EXPECT_LE(js("document.documentElement.scrollWidth").toInt(), size.width()) << "no sideways scrolling";
        const quint16 port = agent->port();
        agent.reset();
        ASSERT_TRUE(waitFor([&] { return js("String(document.getElementById('kavo-banner').hidden)") == "false"; }));
        screenshot("device-agent-gone" + suffix);
        startAgent(port);

        // From here on the test plays the Shell page's agent, so the plug-in must not answer the
        // messages of that page.
        agent->onMessage = nullptr;
        open(shellPage, size);
        agent->waitForOp("uiReady");
        screenshot("shell-loading" + suffix);
        agent->send({{"op", "shellState"}, {"page", "shell"},
                     {"state", QJsonObject{{"appVersion", "1.4.0"}, {"languages", QJsonArray{"English", "Deutsch"}},
                                           {"activeProfile", "S1"},
                                           {"profiles", QJsonObject{{"S1", QJsonObject{{"bindings", QJsonObject{
                                               {"TalumaM1", QJsonObject{{"sceneProfileId", "Podcast"}}}}}}}}},
                                           {"global", QJsonObject{{"language", "English"}, {"launchOnStart", true}}}}}});
        agent->send({{"op", "deviceList"}, {"page", "shell"}, {"devices", QJsonArray{QJsonObject{
                         {"deviceId", "{EP-1}"}, {"deviceKey", "TalumaM1"}, {"model", "Taluma M1"}, {"displayName", "Desk mic"},
                         {"health", QJsonObject{{"state", "ready"}}}}}}});
        ASSERT_TRUE(waitFor([&] { return js("document.querySelectorAll('#devices li').length") == "1"; }));
        screenshot("shell-running" + suffix);
        EXPECT_LE(js("document.documentElement.scrollWidth").toInt(), size.width());
        agent.reset();
        ASSERT_TRUE(waitFor([&] { return js("String(document.getElementById('kavo-banner').hidden)") == "false"; }));
        screenshot("shell-agent-gone" + suffix);
        // Besides the socket this restores the routing to the plug-in, which the device page needs
        // when the loop comes round with the next size.
        startAgent(port);
    }
}

}  // namespace
