// The device UI module on the simulated discovery backend with the real Shell and talumam1
// plug-ins of the staged program folder, a recording page channel and a hand-driven clock.
#include "FakeTransport.h"
#include "EventLoopWait.h"
#include "FileSizeLimit.h"
#include "LogCapture.h"
#include "MicFixture.h"
#include "ModuleConfig.h"
#include "TempRoots.h"

#include "common/FileLogger.h"
#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"
#include "plugins/DevicePluginManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using namespace kavo;
using namespace kavo::device;
using kavo::test::FakeTransport;
using kavo::test::writeMicFixture;

QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// A file that is missing, unreadable or not a JSON object gives an empty object here. The value()
// chains in the tests then yield empty strings and zeros, so a check on a file that was never
// written fails with a plain mismatch and does not crash.
QJsonObject readObject(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// QFile does not create folders, so the parent path is made first; the tests use this to place
// documents before any module has run. Even an empty object serialises to a few bytes, so a count
// above zero means there was something to write. The file is closed on return, and a module
// started afterwards reads the whole text.
bool writeObject(const QString& path, const QJsonObject& object) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QJsonDocument(object).toJson()) > 0;
}

// Test double for the agent services. It answers at once and notes routeSet, routeGet and
// onDeviceActivated in the order they arrive. setApoRoutes is dropped without a note, so the exact
// call counts in the tests are not disturbed by the route refresh that a scan may bring.
class RecordingServices : public ISystemServices {
public:
    void routeSet(const QString& deviceKey, const QString& path, const QJsonValue& value, const QString& target,
                  const QString& endpointId) override {
        calls.append(QJsonObject{{"call", "routeSet"}, {"deviceKey", deviceKey}, {"path", path}, {"value", value},
                                 {"target", target}, {"endpointId", endpointId}});
    }
    void routeGet(const QString& deviceKey, const QString& path, const QString& endpointId) override {
        calls.append(QJsonObject{{"call", "routeGet"}, {"deviceKey", deviceKey}, {"path", path}, {"endpointId", endpointId}});
    }
    void setApoRoutes(const QJsonArray&) override {}
    QJsonObject healthSnapshot() override { return {}; }
    QJsonObject diagnosticsBundle() override { return {{"ok", true}, {"path", "/tmp/bundle"}}; }
    // Calls done before returning, on the caller's stack, so code using this double must cope with
    // an answer that arrives while the request is still being made.
    void requestDiagnosticsBundle(std::function<void(const QJsonObject&)> done) override { done(diagnosticsBundle()); }
    void onDeviceActivated(const QString& deviceId, const QString& comPort) override {
        calls.append(QJsonObject{{"call", "onDeviceActivated"}, {"deviceId", deviceId}, {"comPort", comPort}});
    }
    // Each entry names its method under "call" and holds the arguments as the module passed them,
    // so a test can compare a whole entry at once. The tests read this list through a raw pointer
    // kept from before the module took ownership, which is valid only while that module lives.
    QList<QJsonObject> calls;
};

// Shared ground for the tests: temporary folders, the staged plug-ins, a text file listing the
// plugged microphones, and a module whose clocks, link opener and page transport are all under the
// test's control. A test changes the machine with plug(), lets the module notice with doScan(),
// and reads the outcome from the transport, the recorded signals or the files under the roots.
class DeviceUiModuleTest : public ::testing::Test {
protected:
    // The order matters: the fixture file must exist before a service is given its path, and the
    // plug-in manager must be initialised before a module that holds a pointer to it is started.
    // Nothing in these tests listens on the base address; it only gives page addresses their
    // origin, and the transport records them without loading anything.
    void SetUp() override {
        programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
        fixture = q(roots.base() / "machine.txt");
        ASSERT_TRUE(writeMicFixture(fixture, {}));
        ASSERT_TRUE(manager.initialize(programDir + "/plugins/devices", programDir, QUrl("http://127.0.0.1:8123/")));
        makeModule();
    }

    void makeModule() {
        // The old module is destroyed before the new one is built. A module writes its waiting
        // changes when it ends, so with a plain assignment the new one would be constructed on the
        // same folders while the old one had yet to save.
        module.reset();
        module = std::make_unique<DeviceUiModule>(&manager, nullptr, createSimulatedPlatformDeviceService(fixture));
        // The lambdas read the fixture's fields at each call, so a test moves time by changing now
        // or wall and needs no sleep. Timers are not driven by these clocks; tests about the save
        // window still wait in real time.
        module->setClocks([this] { return now; }, [this] { return wall; });
        // Addresses are noted and reported as opened, so no desktop program starts during a test
        // and the exact address can be compared.
        module->setUrlOpener([this](const QUrl& url) {
            opened << url;
            return true;
        });
        // Attaching the transport is what makes start() scan and show the picker. Tests about a
        // module without one build it themselves and leave this step out.
        module->setTransport(&transport);
        QObject::connect(module.get(), &DeviceUiModule::deviceActivated,
                         [this](const LogicalDevice& device) { activated << device.deviceId; });
        QObject::connect(module.get(), &DeviceUiModule::cacheRootChanged,
                         [this](const QString& id, const QJsonObject& root) { changed.append({id, root}); });
    }

    // The last argument is the scan interval, 24 * 3600 * 1000 = 86,400,000 ms or one day, so the
    // periodic scan cannot fall between two steps of a test. Tests count scans exactly, and one
    // extra scan would turn "seen once" into "seen twice".
    DeviceUiConfig config() {
        // The tests run every scan themselves.
        return kavo::test::moduleConfig(manager, programDir, QUrl("http://127.0.0.1:8123/"), 24 * 3600 * 1000);
    }

    // Replaces the whole set of plugged microphones, so plug({2}) after plug({1}) also unplugs the
    // first, and plug({}) empties the machine. The module notices at its next scan. A failed
    // assertion here leaves only this helper; the calling test goes on.
    void plug(const QList<int>& numbers) { ASSERT_TRUE(writeMicFixture(fixture, numbers)); }
    QStringList shownIds() const {
        QStringList ids;
        for (const LogicalDevice& d : module->devices()) ids << d.deviceId;
        return ids;
    }
    // The device ids of microphones 1..n as the simulated backend names them.
    QStringList idsOf(const QList<int>& numbers) {
        // The fixture file stays as written here, so a test that wants an empty machine at start
        // must call plug({}) afterwards, while others count on the microphones still being
        // plugged. The ids come from a separate service, which leaves the module's own scan
        // history untouched.
        plug(numbers);
        const auto service = createSimulatedPlatformDeviceService(fixture);
        QStringList ids;
        for (const LogicalDevice& d : service->scanLogicalDevicesByVidPid(manager.knownDeviceUiMaps())) ids << d.deviceId;
        return ids;
    }
    QString shellPath() const { return q(roots.roaming() / "KavoStudio/shell/__shell__.json"); }

    // Members are destroyed in reverse order, so the module goes before the transport, the manager
    // and the temporary folders. It needs that order because ending a module writes its unsaved
    // documents into those folders. Keep module declared after these.
    kavo::test::TempRoots roots;
    QString programDir;
    QString fixture;
    DevicePluginManager manager;
    FakeTransport transport;
    std::unique_ptr<DeviceUiModule> module;
    // Milliseconds of the first clock given to setClocks, by which a missing device's place in the
    // list expires. It is apart from wall so that a test can move one without the other.
    qint64 now = 0;
    // Milliseconds of the second clock, by which repeated log lines are held back.
    // UiReadyAndOutgoingLinesAreThrottledWhileEveryMessageIsSent moves it far ahead first, because
    // that record outlives a single module.
    qint64 wall = 1'000'000;
    QStringList activated;
    QList<QUrl> opened;
    QList<std::pair<QString, QJsonObject>> changed;
};

// No doScan() is called here: start() with a transport runs the first scan itself. Even an empty
// result must reach the page, both as a device list and as an active device with no members, so
// that the picker can leave its waiting state.
TEST_F(DeviceUiModuleTest, StartShowsThePickerAndAnEmptyScanReportsNoDevices) {
    module->start(config());
    EXPECT_EQ(transport.pages(), QStringList{"picker"});
    EXPECT_EQ(module->mode(), ShellMode);
    const auto lists = transport.sentWithOp("deviceList");
    ASSERT_EQ(lists.size(), 1);  // the first scan always counts as a change
    EXPECT_EQ(lists[0].value("source").toString(), "scan/empty");
    EXPECT_TRUE(lists[0].value("devices").toArray().isEmpty());
    EXPECT_TRUE(transport.sentWithOp("activeDevice").at(0).value("device").toObject().isEmpty());
}

// A module with no transport loads the shell document but does not scan, which is why the plugged
// microphone stays out of devices(). start() is called twice to show that the boot check is
// scheduled once per module and not once per call.
TEST_F(DeviceUiModuleTest, WithoutATransportStartLoadsTheShellDocumentAndSchedulesTheBootCheckOnce) {
    module = std::make_unique<DeviceUiModule>(&manager, nullptr, createSimulatedPlatformDeviceService(fixture));
    kavo::test::LogCapture log;
    plug({1});
    module->start(config());
    module->start(config());
    EXPECT_TRUE(module->devices().isEmpty());
    EXPECT_FALSE(module->cacheRoot(shellDeviceId()).isEmpty());
    // Both starts ran; the boot check runs once, not once per start.
    const QString boot = "Checking for updates on boot...";
    ASSERT_TRUE(kavo::test::waitFor([&] { return log.count(boot) >= 1; }, 10000)) << log.dump().toStdString();
    // The condition never holds, so this just runs the event loop for 500 ms. A second boot check,
    // had one been scheduled, gets time to appear in the log before the count is taken.
    kavo::test::waitFor([] { return false; }, 500);
    EXPECT_EQ(log.count(boot), 1);
}

// A new device is in devices() after one scan, but the page is told only when a second scan in a
// row finds the same set, so a device that flickers while it is being plugged in does not make the
// picker jump. The source then tells the count: scan/single for one device, scan/multi for two.
TEST_F(DeviceUiModuleTest, APluggedDeviceReachesThePickerOnTheSecondScan) {
    module->start(config());
    transport.clear();
    plug({1});
    module->doScan();
    EXPECT_EQ(module->devices().size(), 1);
    EXPECT_TRUE(transport.sentWithOp("deviceList").isEmpty());  // seen once: not yet a change
    module->doScan();
    const auto lists = transport.sentWithOp("deviceList");
    ASSERT_EQ(lists.size(), 1);
    EXPECT_EQ(lists[0].value("source").toString(), "scan/single");
    const QJsonObject listed = lists[0].value("devices").toArray().at(0).toObject();
    EXPECT_EQ(listed.value("deviceId").toString(), module->devices().at(0).deviceId);
    EXPECT_EQ(listed.value("model").toString(), "Taluma M1");
    EXPECT_TRUE(transport.navigations.isEmpty());  // the picker stays; no device page opens by itself
    module->doScan();
    EXPECT_EQ(transport.sentWithOp("deviceList").size(), 1);  // unchanged set: nothing more

    // The set {1, 2} is again new and needs its own two scans; the confirmation that {1} received
    // does not carry over.
    plug({1, 2});
    module->doScan();
    module->doScan();
    EXPECT_EQ(transport.sentWithOp("deviceList").last().value("source").toString(), "scan/multi");
}

// Losing the shown device is acted on in the first scan that misses it, unlike the two scans a
// device list change needs, because the open page has nothing left to control. With no device left
// the picker comes directly; with another one present the loading page comes first.
TEST_F(DeviceUiModuleTest, UnpluggingTheShownDeviceReturnsToThePickerInOneScan) {
    module->start(config());
    plug({1});
    module->doScan();
    module->doScan();
    const QString id = module->devices().at(0).deviceId;
    transport.clear();
    module->switchToDeviceMode(id);
    ASSERT_EQ(transport.pages(), QStringList{"device"});
    EXPECT_EQ(transport.navigations[0].deviceId, id);
    EXPECT_EQ(transport.navigations[0].url.path(), "/plugins/devices/talumam1/ui/index.html");
    EXPECT_EQ(module->mode(), DeviceMode);

    module->doScan();  // still there: the page stays
    EXPECT_EQ(transport.pages(), QStringList{"device"});

    plug({});
    module->doScan();
    EXPECT_EQ(transport.pages(), (QStringList{"device", "picker"}));
    EXPECT_EQ(module->mode(), ShellMode);
    EXPECT_TRUE(module->currentDeviceId().isEmpty());

    // A second device still present: loading first, then the picker, in the same scan.
    plug({1, 2});
    module->doScan();
    module->doScan();
    // The first listed device is microphone 1 here: its place from earlier is still remembered, as
    // the test's clock has not moved. That is why plugging only microphone 2 below removes the
    // device being shown and not the other one.
    module->switchToDeviceMode(module->devices().at(0).deviceId);
    transport.clear();
    plug({2});
    module->doScan();
    EXPECT_EQ(transport.pages(), (QStringList{"loading", "picker"}));
}

// The requested id is kept although no page can be opened for it, and the mode stays the shell's.
// A scan that still finds some device leaves the id alone; the scan that finds none clears it.
// Code that reads currentDeviceId() must therefore not take it as proof that the device exists.
TEST_F(DeviceUiModuleTest, SwitchingToAnUnknownDeviceSendsNothing) {
    module->start(config());
    plug({1});
    module->doScan();
    module->doScan();
    transport.clear();
    module->switchToDeviceMode("{NOT-SCANNED}");
    EXPECT_TRUE(transport.navigations.isEmpty());
    EXPECT_EQ(module->currentDeviceId(), "{NOT-SCANNED}");
    module->doScan();  // shell mode with devices present: the id stays
    EXPECT_EQ(module->currentDeviceId(), "{NOT-SCANNED}");
    plug({});
    module->doScan();
    EXPECT_TRUE(module->currentDeviceId().isEmpty());
}

TEST_F(DeviceUiModuleTest, TheDeviceIsActivatedOnlyByAConfirmedDeviceNavigation) {
    auto services = std::make_unique<RecordingServices>();
    // The raw pointer is taken before the move, because the module owns the services from
    // adoptSystemServices on. It stays valid as long as the module does.
    RecordingServices* recorded = services.get();
    module->adoptSystemServices(std::move(services));
    module->start(config());
    plug({1});
    module->doScan();
    module->doScan();
    const QString id = module->devices().at(0).deviceId;
    // This confirmation carries the right id but comes before switchToDeviceMode, so there is no
    // device page it could belong to and it must not activate anything.
    transport.confirm("device", id);  // before any device page was asked for
    module->switchToDeviceMode(id);
    // Each row breaks one condition for activation: the load failed, the id is another device's,
    // or the page is not a device page. After all four the list is still empty, and the same
    // device confirmed with success then activates it.
    const struct {
        const char* page;
        QString deviceId;
        bool ok;
    } ignored[] = {{"device", id, false}, {"device", "{OTHER}", true}, {"picker", "", true}, {"loading", "", true}};
    for (const auto& c : ignored) transport.confirm(c.page, c.deviceId, c.ok);
    EXPECT_TRUE(activated.isEmpty());
    transport.confirm("device", id);
    transport.confirm("device", id);
    // Every matching confirmation activates the device again, so a reloaded page gives a second
    // signal and a second service call. Receivers of deviceActivated have to cope with repeats.
    EXPECT_EQ(activated, (QStringList{id, id}));
    ASSERT_EQ(recorded->calls.size(), 2);
    EXPECT_EQ(recorded->calls[0].value("call").toString(), "onDeviceActivated");
    EXPECT_EQ(recorded->calls[0].value("deviceId").toString(), id);
    EXPECT_EQ(recorded->calls[0].value("comPort").toString(), "");  // this fixture has no serial port
}

// A device that vanishes keeps its place in the list for a while, so a brief reconnect does not
// reorder the picker. The time counts from the first scan that misses the device, and the place is
// lost once 3000 ms are reached: 2999 ms gives a, b, c again, while 3000 ms gives a, c, b.
TEST_F(DeviceUiModuleTest, DevicesKeepTheirPlacesForJustUnderThreeSeconds) {
    const QString a = idsOf({1}).at(0), b = idsOf({2}).at(0), c = idsOf({3}).at(0);
    // idsOf left microphone 3 plugged; without this step it would be seen first and take the first
    // place.
    plug({});
    module->start(config());
    // Plugging the microphones one at a time fixes the remembered order as a, b, c whatever order
    // the backend lists them in. Had all three arrived in one scan, the expected order would
    // depend on the backend.
    for (const QList<int>& set : {QList<int>{1}, QList<int>{1, 2}, QList<int>{1, 2, 3}}) {
        plug(set);
        module->doScan();
    }
    ASSERT_EQ(shownIds(), (QStringList{a, b, c}));

    plug({1, 3});
    // The scan that first misses b runs at 1000, so at 3999 it has been missing for 2999 ms. The
    // second round starts counting at 3999 and reaches 6999, exactly 3000 ms later.
    now += 1000;
    module->doScan();
    EXPECT_EQ(shownIds(), (QStringList{a, c}));
    now += 2999;  // missing 2999 ms
    module->doScan();
    plug({1, 2, 3});
    module->doScan();
    EXPECT_EQ(shownIds(), (QStringList{a, b, c}));

    plug({1, 3});
    module->doScan();
    now += 3000;
    module->doScan();  // missing 3000 ms: its place is given up
    plug({1, 2, 3});
    module->doScan();
    EXPECT_EQ(shownIds(), (QStringList{a, c, b}));
}

// The microphone that the scan lists second is plugged first, so the remembered order is the
// reverse of the scan's. With the other choice both orders would agree, and the test would pass
// even if nothing were remembered.
TEST_F(DeviceUiModuleTest, ARememberedOrderWinsOverTheScansOwnOrder) {
    const QStringList scanOrder = idsOf({1, 2});
    // The ids decide which microphone this is, since its number does not tell where the backend
    // lists it. If the second id in scan order belongs to microphone 2 the result is 2, otherwise
    // 1.
    const int second = scanOrder.at(1) == idsOf({2}).at(0) ? 2 : 1;  // the microphone the scan lists second
    plug({});
    module->start(config());
    plug({second});
    module->doScan();
    plug({1, 2});
    module->doScan();
    EXPECT_EQ(shownIds(), (QStringList{scanOrder.at(1), scanOrder.at(0)}));
}

// Each page message with what must come back (or happen) for it.
TEST_F(DeviceUiModuleTest, PageMessageTranscript) {
    // Two scans come first so that microphone 1 is both listed and confirmed; the rows can then
    // expect exactly the messages their own request causes, with no late device list among them.
    module->start(config());
    plug({1});
    module->doScan();
    module->doScan();
    const QString id = module->devices().at(0).deviceId;
    const QString endpoint = normalizeEndpointId(module->devices().at(0).endpointId);

    // One page message and a check on what was sent for it. The rows run in order on one module,
    // so what a row changes stays for the later ones: the language remains set, and once a row has
    // opened the device page the module stays in device mode.
    const struct Row {
        const char* name;
        QJsonObject message;
        std::function<void(const QList<QJsonObject>& sent)> check;
    } rows[] = {
        {"uiReady of the picker: queue released, health, device list, then the Shell plug-in",
         {{"op", "uiReady"}, {"page", "shell"}},
         [&](const QList<QJsonObject>& sent) {
             EXPECT_EQ(transport.readyCalls, QList<bool>{true});
             ASSERT_GE(sent.size(), 4);
             EXPECT_EQ(sent[0].value("op").toString(), "deviceHealth");
             EXPECT_EQ(sent[0].value("payload").toObject().value("devices").toArray().size(), 1);
             EXPECT_EQ(sent[1].value("op").toString(), "deviceList");
             EXPECT_EQ(sent[1].value("source").toString(), "ui/ready");
             EXPECT_EQ(sent[1].value("devices").toArray().size(), 1);
             // No heartbeat has come from the effect yet, so a listed device is "checking".
             // HealthGoesToThePageOnlyWhenItChanged shows a heartbeat turning it into "ready".
             EXPECT_EQ(sent[1].value("devices").toArray().at(0).toObject().value("health").toObject().value("state").toString(),
                       "checking");
             EXPECT_EQ(sent[2].value("op").toString(), "activeDevice");
             EXPECT_EQ(sent[3].value("op").toString(), "shellState");
             EXPECT_EQ(sent[3].value("deviceId").toString(), "__shell__");
         }},
        {"getDeviceHealth is answered by the snapshot alone, also when nothing changed",
         {{"op", "getDeviceHealth"}, {"page", "device"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             EXPECT_EQ(sent[0].value("op").toString(), "deviceHealth");
             EXPECT_EQ(sent[0].value("payload").toObject().value("version").toInt(), 1);
         }},
        {"a shell page operation goes to the Shell plug-in",
         {{"op", "getState"}, {"page", "shell"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             EXPECT_EQ(sent[0].value("op").toString(), "shellState");
             EXPECT_EQ(sent[0].value("state").toObject().value("appVersion").toString(), "0.1.0");
         }},
        {"a shell setting is changed by the Shell plug-in",
         {{"op", "set"}, {"page", "shell"}, {"path", "/global/language"}, {"value", "Español"}, {"requestId", "r1"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_GE(sent.size(), 1);
             EXPECT_EQ(sent[0].value("op").toString(), "setAck");
             EXPECT_TRUE(sent[0].value("ok").toBool());
             EXPECT_EQ(module->cacheRoot("__shell__").value("global").toObject().value("language").toString(), "Español");
             ASSERT_FALSE(changed.isEmpty());
             EXPECT_EQ(changed.last().first, "__shell__");
         }},
        {"a device page message without ids reaches the shown device's plug-in",
         {{"op", "syncState"}, {"page", "device"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_FALSE(sent.isEmpty());
             EXPECT_EQ(sent.last().value("op").toString(), "state");
             EXPECT_EQ(sent.last().value("deviceId").toString(), id);
             EXPECT_EQ(sent.last().value("endpointId").toString(), endpoint);
             EXPECT_FALSE(sent.last().value("payload").toObject().isEmpty());
         }},
        {"a device page that names the shell is redirected to its device by key",
         {{"op", "syncState"}, {"page", "device"}, {"deviceId", "__shell__"}, {"deviceKey", "Taluma-M1"}},
         [&](const QList<QJsonObject>& sent) {
             // The page spells the key Taluma-M1 while the route file has TalumaM1. Both must lead
             // to the same device, and the shell's id in the message must not win over the key on
             // a device page.
             ASSERT_FALSE(sent.isEmpty());
             EXPECT_EQ(sent.last().value("deviceId").toString(), id);
         }},
        {"diagnostics from the shell without agent services",
         {{"op", "exportDiagnostics"}, {"page", " Shell "}, {"requestId", "r2"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             // The page was sent as " Shell " and comes back as "shell": page names are trimmed
             // and lower-cased before they are compared or returned. The comparison is on the
             // whole object, so an extra member in the reply would fail it too.
             EXPECT_EQ(sent[0], (QJsonObject{{"op", "diagnosticsBundle"}, {"page", "shell"}, {"requestId", "r2"},
                                             {"ok", false}, {"error", "System services are not available."}}));
         }},
        {"a web address opens through the desktop",
         {{"op", "openExternalUrl"}, {"url", " https://example.org/help "}},
         [&](const QList<QJsonObject>& sent) {
             // A successful opening is silent. The spaces around the address are removed before it
             // is handed to the opener.
             EXPECT_TRUE(sent.isEmpty());
             EXPECT_EQ(opened, QList<QUrl>{QUrl("https://example.org/help")});
         }},
        {"a local file does not open",
         {{"op", "openExternalUrl"}, {"url", "file:///etc/passwd"}, {"requestId", "r3"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             EXPECT_EQ(sent[0].value("op").toString(), "error");
             EXPECT_EQ(sent[0].value("requestId").toString(), "r3");
             EXPECT_TRUE(opened.isEmpty());
         }},
        {"a message without op",
         {{"page", "shell"}, {"requestId", "r4"}, {"path", "/global/logLevel"}, {"value", 4}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             // The message names a valid path and value but no op. The module must not guess that
             // a set was meant, and the check after each row confirms that the shell document is
             // unchanged.
             EXPECT_EQ(sent[0].value("error").toString(), "missing op");
             EXPECT_EQ(sent[0].value("requestId").toString(), "r4");
         }},
        {"an unknown op",
         {{"op", "formatDisk"}, {"page", "shell"}, {"requestId", "r5"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             EXPECT_EQ(sent[0].value("op").toString(), "error");
             EXPECT_EQ(sent[0].value("requestOp").toString(), "formatDisk");
             EXPECT_EQ(sent[0].value("error").toString(), "not handled: formatDisk");
         }},
        {"a device page set its plug-in turns down without a word",
         {{"op", "set"}, {"page", "device"}, {"requestId", "r7"}, {"value", 1}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             EXPECT_EQ(sent[0].value("requestOp").toString(), "set");
             EXPECT_EQ(sent[0].value("error").toString(), "not handled: set");
         }},
        {"a plug-in's own refusal is not answered twice",
         {{"op", "set"}, {"page", "shell"}, {"path", "/global/noSuchSetting"}, {"value", 1}, {"requestId", "r6"}},
         [&](const QList<QJsonObject>& sent) {
             ASSERT_EQ(sent.size(), 1);
             EXPECT_EQ(sent[0].value("op").toString(), "setAck");
             // The default of true makes a reply without "ok" fail here, so the plug-in's refusal
             // has to be stated and not merely left out.
             EXPECT_FALSE(sent[0].value("ok").toBool(true));
         }},
        {"an unknown op without requestId only warns",
         {{"op", "formatDisk"}, {"page", "shell"}},
         [&](const QList<QJsonObject>& sent) { EXPECT_TRUE(sent.isEmpty()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row names steer the test: those that begin with "a device page" get the device
        // opened first, so renaming a row can change what it tests. The switch comes before
        // transport.clear(), which keeps its navigation and messages out of the row's count.
        if (QString(row.name).startsWith("a device page")) module->switchToDeviceMode(id);
        transport.clear();
        opened.clear();
        // Taken anew for each row, so it already includes the language an earlier row has set.
        // Only the row that sets /global/language may leave a different shell document behind.
        const QJsonObject shellBefore = module->cacheRoot("__shell__");
        transport.fromPage(row.message);
        row.check(transport.sent);
        if (row.message.value("path").toString() != "/global/language") {
            EXPECT_EQ(module->cacheRoot("__shell__"), shellBefore) << "documents must stay as they were";
        }
    }
}

// The Shell page may have the agent show where its bundles are; the folder is the agent's, never
// a path the page names, and only the Shell page may ask.
TEST_F(DeviceUiModuleTest, TheShellPageOpensTheDiagnosticsFolderAndNoOtherPath) {
    module->start(config());
    // The path in the request is there to be ignored: the reply below must name the agent's own
    // folder and not /etc. The first request is refused because the folder does not exist yet,
    // which also shows that asking does not create it.
    const QJsonObject ask{{"op", "openDiagnosticsFolder"}, {"page", "shell"}, {"path", "/etc"}, {"requestId", "d1"}};
    transport.clear();
    transport.fromPage(ask);
    ASSERT_EQ(transport.sent.size(), 1);
    EXPECT_EQ(transport.sent[0].value("op").toString(), "error");
    EXPECT_EQ(transport.sent[0].value("error").toString(), "no diagnostics have been exported yet");
    EXPECT_TRUE(opened.isEmpty());

    const QString folder = q(roots.roaming() / "KavoStudio" / "diagnostics");
    ASSERT_TRUE(QDir().mkpath(folder));
    transport.clear();
    transport.fromPage(ask);
    ASSERT_EQ(transport.sent.size(), 1);
    EXPECT_EQ(transport.sent[0], (QJsonObject{{"op", "diagnosticsFolderOpened"}, {"page", "shell"}, {"ok", true},
                                              {"path", folder}, {"requestId", "d1"}}));
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(folder)});

    opened.clear();
    transport.clear();
    // The folder exists by now, so the refusal can only come from the page being the device page.
    // last() is used because the device plug-in may be given the message before the error is sent.
    transport.fromPage({{"op", "openDiagnosticsFolder"}, {"page", "device"}, {"requestId", "d2"}});
    EXPECT_TRUE(opened.isEmpty());
    ASSERT_FALSE(transport.sent.isEmpty());
    EXPECT_EQ(transport.sent.last().value("op").toString(), "error");
}

// Routed calls reach the services in one agreed spelling. The shell's id becomes the key "shell",
// a device that was never scanned gets an empty key and is still forwarded, and an endpoint id is
// trimmed and upper-cased. start() is not needed for any of this.
TEST_F(DeviceUiModuleTest, RoutedSetsCarryTheNormalFormsToTheAgentServices) {
    auto services = std::make_unique<RecordingServices>();
    RecordingServices* recorded = services.get();
    module->adoptSystemServices(std::move(services));
    kavo::test::LogCapture log;
    module->forwardRouteSet("__shell__", "/global/logLevel", 3, "", "");
    module->forwardRouteSet("{UNSEEN}", "/profiles/P1/compressor/threshold_db", -18, "apo",
                            " {0.0.1.00000000}.{a1b2c3d4-0000-1111-2222-333344445555} ");
    module->forwardRouteGet("{UNSEEN}", "/apo/runtime", "");
    ASSERT_EQ(recorded->calls.size(), 3);
    EXPECT_EQ(recorded->calls[0], (QJsonObject{{"call", "routeSet"}, {"deviceKey", "shell"}, {"path", "/global/logLevel"},
                                               {"value", 3}, {"target", ""}, {"endpointId", ""}}));
    EXPECT_EQ(recorded->calls[1].value("deviceKey").toString(), "");
    EXPECT_EQ(recorded->calls[1].value("endpointId").toString(), "{A1B2C3D4-0000-1111-2222-333344445555}");
    EXPECT_EQ(recorded->calls[2].value("call").toString(), "routeGet");
    // The log shows an empty target as "auto" and other empty fields as "-", so a line always has
    // the same fields. The parameter is the last part of the path; /global/logLevel belongs to no
    // effect unit, hence module=unknown.
    EXPECT_TRUE(log.contains("[ROUTE-PARAM] stage=host.forward target=auto deviceKey=shell endpointId=- module=unknown param=logLevel"));
    // The module is read from the path, here compressor before threshold_db. valueType is the
    // number of the QJsonValue type, and 2 is Double, the type Qt gives to every JSON number, so
    // -18 is logged as 2 as well.
    EXPECT_TRUE(log.contains("target=apo deviceKey=- endpointId={A1B2C3D4-0000-1111-2222-333344445555} module=compressor param=threshold_db "
                             "path=/profiles/P1/compressor/threshold_db value=[-18] valueType=2"));
}

TEST_F(DeviceUiModuleTest, HostSlotsReachThePageOnlyThroughAnAttachedTransport) {
    module = std::make_unique<DeviceUiModule>(&manager, nullptr, createSimulatedPlatformDeviceService(fixture));
    int routed = 0;
    QObject::connect(module.get(), &DeviceUiModule::requestSet, [&] { ++routed; });
    module->start(config());  // the shell document is loaded, so a delta would have somewhere to go
    const QJsonObject shellBefore = module->cacheRoot("__shell__");
    ASSERT_FALSE(shellBefore.isEmpty());
    // With no transport the event, the delta and the state push must leave no trace, not even in
    // the document. Only the routed set is passed on, through the requestSet signal, because its
    // receiver is the effect and not the page.
    module->emitEvent("__shell__", "plugin", "x", {});
    module->applyDelta("__shell__", "apo", "/global/language", "Español");
    module->pushDeviceState("__shell__", "test");
    module->forwardRouteSet("__shell__", "/x", 1, "apo", "");
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(module->cacheRoot("__shell__"), shellBefore);

    // The same calls with a transport attached: the event goes out with its target spelled as
    // given, and the delta is sent even with an empty path. The count of exactly two shows that
    // neither call causes a further message.
    makeModule();
    module->start(config());
    transport.clear();
    module->emitEvent("__shell__", "APO", "heartbeat", {{"n", 1}});
    module->applyDelta("__shell__", "apo", "", 5);
    ASSERT_EQ(transport.sent.size(), 2);
    EXPECT_EQ(transport.sent[0], (QJsonObject{{"op", "event"}, {"deviceId", "__shell__"}, {"target", "APO"},
                                              {"name", "heartbeat"}, {"payload", QJsonObject{{"n", 1}}}}));
    EXPECT_EQ(transport.sent[1].value("op").toString(), "delta");
}

// Both documents are written before start() in an old, nearly empty form. idsOf has left
// microphone 1 plugged, so its document is loaded as well. The plug-ins must add what is missing
// while keeping what the user had set, here the language.
TEST_F(DeviceUiModuleTest, DocumentsLoadedAtStartAreNormalisedByTheirPlugIns) {
    const QString id = idsOf({1}).at(0);
    const QString statePath = q(roots.roaming() / "KavoStudio/TalumaM1/TALUMAM1-001/state.json");
    ASSERT_TRUE(writeObject(shellPath(), {{"version", "1.0.0"}, {"global", QJsonObject{{"language", "Español"}}}}));
    ASSERT_TRUE(writeObject(statePath, {{"version", "1.0.0"}}));
    module->start(config());
    module->doScan();

    const QJsonObject shell = module->cacheRoot("__shell__");
    EXPECT_EQ(shell.value("global").toObject().value("language").toString(), "Español");
    EXPECT_TRUE(shell.value("profiles").isObject()) << "the Shell plug-in fills in what the old document lacks";
    const QJsonObject device = module->cacheRoot(id);
    EXPECT_EQ(device.value("schemaVersion").toInt(), 2);
    EXPECT_TRUE(device.contains("rev") && device.contains("activeProfile") && device.value("profiles").isObject())
        << QJsonDocument(device).toJson().toStdString();
}

// The file appears in the very scan that first sees the device, with no saveDirtyDevices() and no
// wait for the save window, even though the picker hears of the device only after a second scan.
TEST_F(DeviceUiModuleTest, ANewDeviceGetsItsStateFileAtOnce) {
    module->start(config());
    plug({1});
    module->doScan();
    // The folder is the registered id the registry gives the first microphone of its key.
    const QString statePath = q(roots.roaming() / "KavoStudio/TalumaM1/TALUMAM1-001/state.json");
    EXPECT_TRUE(QFile::exists(statePath));
    EXPECT_EQ(readObject(statePath).value("version").toString(), "1.0.0");
}

TEST_F(DeviceUiModuleTest, AnEarlierPerEndpointDocumentMovesToTheRegisteredFolder) {
    // Called only to plug microphone 1; the ids are not used. The device itself is then read
    // through a separate service, because its endpoint id is needed to build the old folder's name
    // before the module starts.
    idsOf({1});
    const auto service = createSimulatedPlatformDeviceService(fixture);
    const LogicalDevice mic = service->scanLogicalDevicesByVidPid(manager.knownDeviceUiMaps()).at(0);
    const QString legacy = q(roots.roaming() / "KavoStudio/TalumaM1") + "/" + normalizeEndpointId(mic.endpointId) + "/state.json";
    ASSERT_TRUE(writeObject(legacy, {{"version", "1.0.0"}, {"rev", 41}}));
    kavo::test::LogCapture log;
    module->start(config());
    const QString statePath = q(roots.roaming() / "KavoStudio/TalumaM1/TALUMAM1-001/state.json");
    EXPECT_TRUE(log.contains("[APO-CACHE] legacy cache migrated deviceId=" + mic.deviceId + " stableId=TALUMAM1-001 from=" + legacy));
    // A new document would not start at revision 41, so finding 41 both in memory and in the new
    // file shows that the old content was carried over. The old file stays where it was; the
    // migration copies it.
    EXPECT_EQ(module->cacheRoot(mic.deviceId).value("rev").toInteger(), 41);
    EXPECT_EQ(readObject(statePath).value("rev").toInteger(), 41);
    EXPECT_TRUE(QFile::exists(legacy));
}

TEST_F(DeviceUiModuleTest, ChangesWaitingToBeSavedAreWrittenWhenTheModuleEnds) {
    module->start(config());
    // Flushes what start() itself left to save. The save timer seen below then belongs to the
    // replaced document alone, and the file on disk is known to hold the earlier language.
    module->saveDirtyDevices();
    QJsonObject shell = module->cacheRoot("__shell__");
    QJsonObject global = shell.value("global").toObject();
    global.insert("language", "简体中文");
    shell.insert("global", global);
    module->replaceCacheRoot("__shell__", shell, true);
    EXPECT_TRUE(module->saveTimerActive());
    EXPECT_NE(readObject(shellPath()).value("global").toObject().value("language").toString(), "简体中文");
    // Ending the module writes the document at once, without waiting for the save window. Without
    // this, a change made just before the agent quits would be lost.
    module.reset();
    EXPECT_EQ(readObject(shellPath()).value("global").toObject().value("language").toString(), "简体中文");
}

// Replacing is allowed only for a document that has been loaded. Accepting an unknown id would
// create a document with no file or plug-in behind it, so the call leaves no document, sends no
// change signal and says so in the log.
TEST_F(DeviceUiModuleTest, AReplaceForADocumentThatNeverLoadedIsRefused) {
    module->start(config());
    module->saveDirtyDevices();
    kavo::test::LogCapture log;
    module->replaceCacheRoot("{NEVER-SCANNED}", {{"global", QJsonObject()}}, true);
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_TRUE(module->cacheRoot("{NEVER-SCANNED}").isEmpty());
    EXPECT_TRUE(log.contains("replaceCacheRoot refused, document not loaded deviceId={NEVER-SCANNED}"));
}

TEST_F(DeviceUiModuleTest, ShellLogSettingsFollowTheDocument) {
    // A level of 4 is taken as given. 7 is not accepted and the logger falls back to 2, the same
    // as when the setting is missing, yet the log line still quotes the 7 that the document holds.
    // Both switches count as off when absent.
    const struct {
        QJsonObject global;
        int level;
        const char* line;
    } cases[] = {
        {{{"logLevel", 4}, {"enableQtLog", true}}, 4, "level=4 enableQtLog=true enableJsLog=false"},
        {{{"logLevel", 7}}, 2, "level=7 enableQtLog=false enableJsLog=false"},
        {{}, 2, "level=2 enableQtLog=false enableJsLog=false"},
    };
    for (const auto& c : cases) {
        kavo::test::LogCapture log;
        applyShellLogSettings({{"global", c.global}});
        EXPECT_EQ(FileLogger::instance().level(), c.level);
        EXPECT_TRUE(log.contains(QString("[LOG-CONFIG] applied immediately ") + c.line)) << log.dump().toStdString();
    }
    // The logger is shared by the whole process, and the last case leaves it at level 2 with Qt
    // logging off. It is set back so that later tests do not depend on whether this one ran before
    // them.
    FileLogger::instance().setLevel(FileLogger::Debug);
    FileLogger::setQtLogEnabled(true);
}

}  // namespace

namespace {

// QJsonObject hands out copies, so the changed inner object has to be inserted again or the change
// would be lost. The document is taken by value: the caller's own stays as it was, and all other
// members are kept.
QJsonObject withLanguage(QJsonObject document, const QString& language) {
    QJsonObject global = document.value("global").toObject();
    global.insert("language", language);
    document.insert("global", global);
    return document;
}

// The save timer only fires from the event loop, which the test does not run between the
// changes; so sleeping only ever makes the changes further apart, and what the single turn of the
// loop at the end finds shows whether the first change's timer was kept (due at 300 ms) or
// restarted by the last one (due at 500 ms).
TEST_F(DeviceUiModuleTest, ChangesInsideTheSaveWindowAreWrittenOnceWithTheLastDocument) {
    module->start(config());
    // start() has a save of its own pending. It has to be finished before the log is captured, or
    // its write would be counted with those of the three changes.
    ASSERT_TRUE(kavo::test::waitFor([&] { return !module->saveTimerActive(); }));  // start's own save
    const QJsonObject base = module->cacheRoot("__shell__");
    kavo::test::LogCapture log;
    for (const char* language : {"Español", "繁體中文", "简体中文"}) {
        module->replaceCacheRoot("__shell__", withLanguage(base, language), false);
        QThread::msleep(100);
    }
    QThread::msleep(60);  // 360 ms after the first change
    EXPECT_EQ(log.count("write"), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(log.count("write"), 1) << log.dump().toStdString();
    EXPECT_EQ(readObject(shellPath()).value("global").toObject().value("language").toString(), "简体中文");
    // A change that armed the timer a second time would still be waiting here. Once no timer is
    // left and the count is still one, the three changes are known to have cost a single write.
    ASSERT_TRUE(kavo::test::waitFor([&] { return !module->saveTimerActive(); }));
    EXPECT_EQ(log.count("write"), 1);
}

// With the last argument true, the next revision is one more than the stored one, and a missing or
// negative value counts as zero: -5 gives 1, and 41 gives 42. The time stamp is filled in as well.
// With false the document is taken with its revision unchanged.
TEST_F(DeviceUiModuleTest, RevisionsCountUpFromTheStoredOne) {
    module->start(config());
    const QJsonObject base = module->cacheRoot("__shell__");
    const struct {
        QJsonValue stored;
        qint64 next;
    } cases[] = {{-5, 1}, {QJsonValue::Undefined, 1}, {0, 1}, {41, 42}};
    for (const auto& c : cases) {
        QJsonObject document = base;
        document.remove("rev");
        // An undefined value marks the case with no "rev" at all. The member was removed above and
        // is simply not put back.
        if (!c.stored.isUndefined()) document.insert("rev", c.stored);
        module->replaceCacheRoot("__shell__", document, true);
        EXPECT_EQ(module->cacheRoot("__shell__").value("rev").toInteger(), c.next);
        EXPECT_FALSE(module->cacheRoot("__shell__").value("updatedData").toString().isEmpty());
    }
    module->replaceCacheRoot("__shell__", base, false);
    EXPECT_EQ(module->cacheRoot("__shell__").value("rev"), base.value("rev")) << "no step unless asked";
}

TEST_F(DeviceUiModuleTest, AFailedSaveIsTriedAgainUntilItLands) {
    module->start(config());
    module->saveDirtyDevices();
    // The document has been saved once before the disk fills up, so the failure that follows comes
    // from the size limit and not from a folder that was never made.
    ASSERT_TRUE(QFile::exists(shellPath()));
    kavo::test::LogCapture log;
    {
        // A full disk: every write comes up short until the limit is lifted.
        kavo::test::FileSizeLimit fullDisk(16);
        ASSERT_TRUE(fullDisk.active());
        module->replaceCacheRoot("__shell__", withLanguage(module->cacheRoot("__shell__"), "Español"), false);
        // Runs the event loop until the save timer has fired, which is the attempt that fails
        // under the 16-byte limit. The limit must still be in force at this point, so the wait
        // belongs inside the block.
        ASSERT_TRUE(kavo::test::waitFor([&] { return !module->saveTimerActive(); }));
        EXPECT_TRUE(log.contains("settings save failed, retry in 1000 ms"));
        EXPECT_FALSE(module->saveTimerActive()) << "nothing else will start a save";
    }
    // The limit is gone once the block above ends. The test asks for no further save, so the new
    // language can only reach the file through the module's own retry, which the log announced for
    // 1000 ms later.
    ASSERT_TRUE(kavo::test::waitFor([&] {
        return readObject(shellPath()).value("global").toObject().value("language").toString() == "Español";
    })) << log.dump().toStdString();
}

}  // namespace

namespace {

// The order of the summary is fixed and does not follow the message. Only string members are
// shown, trimmed, so the numeric page 7 is left out, and so is the value 3; keys still counts
// every member, which gives 4 for the second message. An empty message gives just keys=0.
TEST(UiMessageSummary, ListsTheKnownStringMembersThenTheMemberCount) {
    EXPECT_EQ(summarizeUiMessage({{"op", "set"}, {"path", "/global/language"}, {"value", 3}}),
              "op=set path=/global/language keys=3");
    EXPECT_EQ(summarizeUiMessage({{"source", " scan "}, {"op", "deviceList"}, {"devices", QJsonArray()}, {"page", 7}}),
              "op=deviceList source=scan keys=4");
    EXPECT_EQ(summarizeUiMessage({}), "keys=0");
}

// Repeated log lines are held back while every message still goes out. In milliseconds after the
// first uiReady: at 1999 neither line is logged again, at 2000 the outgoing line is, and at 5000
// both are. Each kind of line has its own waiting time, counted from the last time it was logged.
TEST_F(DeviceUiModuleTest, UiReadyAndOutgoingLinesAreThrottledWhileEveryMessageIsSent) {
    module->start(config());
    wall = 50'000'000;  // the throttle table is process-wide: start past every other test's lines
    kavo::test::LogCapture log;
    transport.clear();
    transport.fromPage({{"op", "uiReady"}, {"page", "shell"}});
    wall += 1999;
    transport.fromPage({{"op", "uiReady"}, {"page", "shell"}});
    EXPECT_EQ(log.count("onFromWeb page=shell op=uiReady"), 1);
    EXPECT_EQ(log.count("pushToWeb op=shellState"), 1);
    // The messages themselves are not throttled: both requests have been answered, though only one
    // outgoing line was logged.
    EXPECT_EQ(transport.sentWithOp("shellState").size(), 2);
    wall += 1;  // 2000 ms after the first: the outgoing line again, the uiReady line not yet
    transport.fromPage({{"op", "uiReady"}, {"page", "shell"}});
    EXPECT_EQ(log.count("onFromWeb page=shell op=uiReady"), 1);
    EXPECT_EQ(log.count("pushToWeb op=shellState"), 2);
    wall += 3000;
    transport.fromPage({{"op", "uiReady"}, {"page", "shell"}});
    EXPECT_EQ(log.count("onFromWeb page=shell op=uiReady"), 2);
    EXPECT_EQ(log.count("pushToWeb op=shellState"), 3);
}

// An empty device id means the shell while the picker is shown and the open device otherwise; the
// resolved id tells the caller which one was changed. A failed call sets the revision to 0, so an
// earlier value in the caller's variable cannot pass for a new one.
TEST_F(DeviceUiModuleTest, SetValueByPathActsOnTheShellInShellModeAndOnTheShownDeviceOtherwise) {
    module->start(config());
    QString source, resolved;
    qint64 revision = -1;
    ASSERT_TRUE(module->setValueByPath("", "/global/language", "Español", &source, &resolved, &revision, ""));
    EXPECT_EQ(resolved, "__shell__");
    EXPECT_GT(revision, 0);
    EXPECT_EQ(module->cacheRoot("__shell__").value("global").toObject().value("language").toString(), "Español");
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().first, "__shell__");
    EXPECT_FALSE(module->setValueByPath("", "", 1, &source, &resolved, &revision, ""));
    EXPECT_EQ(revision, 0);

    plug({1});
    module->doScan();
    module->doScan();
    const QString id = module->devices().at(0).deviceId;
    module->switchToDeviceMode(id);
    // Setting the profile that is already active counts as success, while a name that is not among
    // the profiles is refused. The null pointer shows that a caller with no interest in the
    // revision may leave it out.
    const QString active = module->cacheRoot(id).value("activeProfile").toString();
    ASSERT_TRUE(module->setValueByPath("", "/activeProfile", active, &source, &resolved, nullptr, ""));
    EXPECT_EQ(resolved, id);
    EXPECT_EQ(source, "plugin/activeProfile");
    EXPECT_FALSE(module->setValueByPath("", "/activeProfile", "NO-SUCH-PROFILE", &source, &resolved, nullptr, ""));
}

// start() removes the old cache folder along with what is in it. It lies inside the shell folder
// that also holds the current document, so the last check makes sure that the document is still
// available afterwards.
TEST_F(DeviceUiModuleTest, TheOldShellCacheFolderIsRemoved) {
    const QString old = q(roots.roaming() / "KavoStudio/shell/cache");
    ASSERT_TRUE(writeObject(old + "/stale.json", {{"x", 1}}));
    module->start(config());
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_FALSE(module->cacheRoot("__shell__").isEmpty());
}

// The page's "micTest" goes to the effect as a routed set and is acknowledged; a capture that
// was never finalised cannot be rendered.
TEST_F(DeviceUiModuleTest, MicTestGoesToTheEffectAsARoutedSetAndIsAcknowledged) {
    // Collects what the module sends towards the effect. No services are adopted in this test, so
    // the signal is the place where routed sets can be seen.
    QList<QJsonObject> sets;
    QObject::connect(module.get(), &DeviceUiModule::requestSet,
                     [&](const QString& key, const QString& path, const QJsonValue& value, const QString& target,
                         const QString& endpoint) {
                         sets.append({{"deviceKey", key}, {"path", path}, {"value", value}, {"target", target},
                                      {"endpointId", endpoint}});
                     });
    DeviceUiConfig c = config();
    // The captures go into the temporary local folder. It does not exist yet; the check further
    // down shows that the module creates it.
    c.mictestDir = q(roots.local() / "KavoStudio/mictest");
    module->start(c);
    transport.clear();
    transport.fromPage({{"op", "micTest"}, {"page", "device"}, {"action", "start"}, {"durationMs", 20000},
                        {"deviceKey", "TalumaM1"}, {"endpointId", "{0.0.1.00000000}.{a1b2c3d4-0000-1111-2222-333344445555}"},
                        {"requestId", "r1"}});
    ASSERT_EQ(sets.size(), 1);
    EXPECT_EQ(sets[0].value("path").toString(), "micTest/start");
    EXPECT_EQ(sets[0].value("target").toString(), "apo");
    EXPECT_EQ(sets[0].value("deviceKey").toString(), "TalumaM1");
    EXPECT_EQ(sets[0].value("endpointId").toString(), "{A1B2C3D4-0000-1111-2222-333344445555}");
    // The page asked for 20000 ms, and the module passes on 15000, its upper limit for one
    // recording.
    EXPECT_EQ(sets[0].value("value").toObject().value("durationMs").toInt(), 15000);
    const auto acks = transport.sentWithOp("micTest");
    ASSERT_EQ(acks.size(), 1);
    EXPECT_EQ(acks[0].value("event").toString(), "ack");
    EXPECT_EQ(acks[0].value("action").toString(), "start");
    EXPECT_EQ(acks[0].value("requestId").toString(), "r1");
    EXPECT_TRUE(acks[0].value("ok").toBool());
    // The module makes up the capture id and gives the same one to the effect and to the page. The
    // page has to send it back when it asks for the recording to be rendered.
    const QString id = acks[0].value("captureId").toString();
    EXPECT_EQ(sets[0].value("value").toObject().value("captureId").toString(), id);
    EXPECT_TRUE(QFileInfo(c.mictestDir).isDir());

    transport.fromPage({{"op", "micTest"}, {"action", "stop"}, {"deviceKey", "TalumaM1"}});
    ASSERT_EQ(sets.size(), 2);
    EXPECT_EQ(sets[1].value("path").toString(), "micTest/stop");
    transport.fromPage({{"op", "micTest"}, {"action", "render"}, {"captureId", id}});
    EXPECT_EQ(transport.sentWithOp("micTest").last().value("error").toString(), "render: bad fs/ch");
    // A device whose effect is not known to run is refused with a sentence and the reason.
    plug({1});
    module->doScan();
    module->doScan();
    const QString deviceId = module->devices().at(0).deviceId;
    // The first start named only a key while no microphone was plugged and was accepted. This one
    // names a listed device, so its health is known and decides: no heartbeat has come,
    // processingReady is false, and the request ends here.
    transport.fromPage({{"op", "micTest"}, {"action", "start"}, {"deviceId", deviceId}});
    const QJsonObject refused = transport.sentWithOp("micTest").last();
    EXPECT_FALSE(refused.value("ok").toBool());
    EXPECT_EQ(refused.value("reason"), refused.value("health").toObject().value("reason"));
    EXPECT_EQ(refused.value("error").toString(), deviceHealthSentence(refused.value("health").toObject()));
    // The reason is a code for the program and the error a sentence for the user. An underscore in
    // the error would mean that the code had slipped through in place of the sentence.
    EXPECT_FALSE(refused.value("error").toString().contains('_')) << refused.value("error").toString().toStdString();
    EXPECT_FALSE(refused.value("health").toObject().value("processingReady").toBool());
    EXPECT_EQ(sets.size(), 2);  // nothing sent to the effect
    transport.fromPage({{"op", "micTest"}, {"action", "dance"}});
    // An unknown action is still acknowledged, so the page is not left waiting. The request had no
    // requestId, and the reply has none either.
    EXPECT_EQ(transport.sentWithOp("micTest").last(),
              (QJsonObject{{"op", "micTest"}, {"event", "ack"}, {"action", "dance"}, {"ok", false},
                           {"error", "unknown micTest action"}}));
}

}  // namespace

namespace {

// The active profile with one member of `section` set.
QJsonObject withSetting(QJsonObject document, const char* section, int enable) {
    // Only the active profile is changed; the others stay as they are. Each level is read as a
    // copy and has to be inserted again from the inside out. A section the profile lacks is
    // created with "enable" as its only member.
    const QString active = document.value("activeProfile").toString();
    QJsonObject profiles = document.value("profiles").toObject();
    QJsonObject profile = profiles.value(active).toObject();
    QJsonObject unit = profile.value(section).toObject();
    unit.insert("enable", enable);
    profile.insert(section, unit);
    profiles.insert(active, profile);
    document.insert("profiles", profiles);
    return document;
}

}  // namespace

// The files follow every load and save, and no running effect is told: it has the live values
// over the pipe already, and a reload would be heard.
TEST_F(DeviceUiModuleTest, ParameterFilesFollowLoadsAndSavesWithoutWakingTheEffects) {
    module->start(config());
    // The place where a signalled change event would show up as a file. It must be absent after
    // the save and again after the second microphone arrives.
    const QString event = q(roots.runtime() / "Kavo_ApoParams_Changed");
    plug({1});
    module->doScan();
    const LogicalDevice mic = module->devices().at(0);
    // The same parameters are kept under three names: by the registered id, by the stable id and,
    // for the model as a whole, in the machine-wide folder. Each has to be checked, because
    // writing one does not show that the others were written.
    const QString deviceCopy = q(roots.roaming() / "KavoStudio/TalumaM1/TALUMAM1-001/apo_params.json");
    const QString stableCopy = q(roots.roaming() / "KavoStudio/TalumaM1") + "/" + stableIdForDevice(mic) + "/apo_params.json";
    const QString sharedCopy = q(roots.programData() / "Kavo/TalumaM1/apo_params.json");
    for (const QString& path : {deviceCopy, stableCopy, sharedCopy}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(readObject(path).value("APO").toObject().value("version").toString(), "V1.0.004");
        EXPECT_EQ(readObject(path).value("APO").toObject().value("enable").toInt(), 1);
    }

    // The page's master switch and a unit's switch, saved: both reach every copy.
    QJsonObject document = withSetting(module->cacheRoot(mic.deviceId), "de_popper", 1);
    // Built on the result of the line before, so one document carries both changes: de_popper goes
    // from 0 to 1 and APO from 1 to 0. Opposite directions rule out a file that simply has one
    // value everywhere.
    document = withSetting(document, "APO", 0);
    // Replacing the document changes memory only. The files keep the old values until the save,
    // which is checked before and after saveDirtyDevices().
    module->replaceCacheRoot(mic.deviceId, document, true);
    EXPECT_EQ(readObject(sharedCopy).value("de_popper").toObject().value("enable").toInt(), 0) << "only the save writes";
    module->saveDirtyDevices();
    for (const QString& path : {deviceCopy, stableCopy, sharedCopy}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(readObject(path).value("de_popper").toObject().value("enable").toInt(), 1);
        EXPECT_EQ(readObject(path).value("APO").toObject().value("enable").toInt(), 0);
    }
    EXPECT_FALSE(QFile::exists(event)) << "the effects' change event is never signalled";

    // A second microphone of the model: the shared copy goes, each keeps its own.
    plug({1, 2});
    module->doScan();
    // The shared path names the model and no single microphone, so with two of them it could not
    // say whose parameters it holds. It is removed in the first scan that sees both, while the
    // first microphone's own copy keeps the saved change.
    EXPECT_FALSE(QFile::exists(sharedCopy));
    EXPECT_EQ(readObject(deviceCopy).value("de_popper").toObject().value("enable").toInt(), 1);
    EXPECT_TRUE(QFile::exists(q(roots.roaming() / "KavoStudio/TalumaM1/TALUMAM1-002/apo_params.json")));
    EXPECT_FALSE(QFile::exists(event));
}

TEST_F(DeviceUiModuleTest, TheRouteFileIsWrittenWhenRoutesChangeAndAFailedWriteIsRetried) {
    const QString routesPath = q(roots.roaming() / "KavoStudio/apo_routes.json");
    {
        kavo::test::LogCapture log;
        // The first scan writes the file although there are no routes and nothing has changed.
        // Routes left over from an earlier run are cleared that way, and readers find an empty
        // list.
        module->start(config());
        EXPECT_TRUE(log.contains("[APO-ROUTE] refresh reason=scan-device-list-changed routes=0 changed=false firstSync=true"));
        EXPECT_EQ(readObject(routesPath).value("routes").toArray(), QJsonArray{});
    }
    plug({1});
    // One scan is enough here: the route file follows the scanned devices directly and does not
    // wait for the second scan that the picker's list needs.
    module->doScan();
    const QJsonArray routes = readObject(routesPath).value("routes").toArray();
    ASSERT_EQ(routes.size(), 1);
    const LogicalDevice mic = module->devices().at(0);
    const QJsonObject route = routes.at(0).toObject();
    EXPECT_EQ(route.value("deviceId").toString(), mic.deviceId);
    EXPECT_EQ(route.value("deviceKey").toString(), "TalumaM1");
    EXPECT_EQ(route.value("endpointId").toString(), normalizeEndpointId(mic.endpointId));
    EXPECT_EQ(route.value("stableDeviceId").toString(), stableIdForDevice(mic));
    EXPECT_EQ(route.value("registeredDeviceId").toString(), "TALUMAM1-001");
    EXPECT_EQ(route.value("vid").toString(), "0x1209");
    EXPECT_EQ(route.value("pid").toString(), "0x0010");
    EXPECT_EQ(route.value("displayName").toString(), "TALUMAM1-001");
    {
        kavo::test::LogCapture log;
        module->doScan();
        EXPECT_FALSE(log.contains("[APO-ROUTE] refresh")) << "unchanged routes are not written again";
    }
    // A new name is a new route.
    ASSERT_TRUE(module->handleRenameDevice({{"deviceId", mic.deviceId}, {"name", "Desk"}}).value("ok").toBool());
    // A rename alone does not touch the route file; the next scan compares the routes, finds the
    // new display name and writes them.
    module->doScan();
    EXPECT_EQ(readObject(routesPath).value("routes").toArray().at(0).toObject().value("displayName").toString(), "Desk");

    // The file cannot be replaced (a folder stands in its place): every scan tries again.
    ASSERT_TRUE(QFile::remove(routesPath));
    ASSERT_TRUE(QDir().mkpath(routesPath));
    plug({1, 2});
    // The routes change only in the first of these two scans. The second one warns as well, which
    // shows that routes are not taken as written until the file has really been replaced.
    for (int scan = 0; scan < 2; ++scan) {
        kavo::test::LogCapture log;
        module->doScan();
        EXPECT_TRUE(log.contains("[APO-CACHE] route map write failed path=" + routesPath + " routes=2"));
    }
    ASSERT_TRUE(QDir(routesPath).removeRecursively());
    // The devices are the same as in the last two scans, so this write happens only because the
    // earlier ones failed.
    module->doScan();
    EXPECT_EQ(readObject(routesPath).value("routes").toArray().size(), 2);
}

TEST_F(DeviceUiModuleTest, RoutesResolveToTheirDevice) {
    // Both microphones stay plugged, so the scan inside start() already finds them and the routes
    // below have two candidates of the same model.
    const QStringList ids = idsOf({1, 2});
    module->start(config());
    module->doScan();
    const auto& scanned = module->devices();
    // A copy and not a reference, because later scans rebuild the list it comes from. It is found
    // by id, since its position depends on the scan order.
    const LogicalDevice first = *std::find_if(scanned.begin(), scanned.end(),
                                              [&](const LogicalDevice& d) { return d.deviceId == ids.at(0); });
    struct Case {
        const char* name;
        QString key;
        QString endpoint;
        QString expected;
        QString logged;
    };
    // An exact match accepts the key in its hyphenated spelling too. A blank key gives no device
    // even when the endpoint is right. An endpoint that no longer exists gives no device while two
    // microphones of the model could be meant, as picking one might change the wrong one.
    const QList<Case> cases{
        {"exact", "Taluma-M1", first.endpointId, first.deviceId, ""},
        {"blank key", "  ", first.endpointId, "", ""},
        {"stale endpoint, two candidates", "TalumaM1", "{00000000-0000-0000-0000-000000000000}", "",
         "[APO-ROUTE] stale endpoint unresolved deviceKey=TalumaM1 requestedEndpoint={00000000-0000-0000-0000-000000000000} candidates=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavo::test::LogCapture log;
        EXPECT_EQ(module->resolveDeviceIdForRoute(c.key, c.endpoint), c.expected);
        // An empty expectation means that nothing at all may be logged: exact matches and blank
        // keys are ordinary and would otherwise fill the log.
        if (c.logged.isEmpty()) EXPECT_TRUE(log.lines().isEmpty()) << log.dump().toStdString();
        else EXPECT_TRUE(log.contains(c.logged)) << log.dump().toStdString();
    }
    // With a single microphone of the model left, the same outdated endpoint is no longer
    // ambiguous and resolves to that one. The recovery is logged with both endpoints, so a wrong
    // guess could be traced.
    plug({2});
    module->doScan();
    const QString only = module->devices().at(0).deviceId;
    kavo::test::LogCapture log;
    const QString stale = "{00000000-0000-0000-0000-000000000000}";
    EXPECT_EQ(module->resolveDeviceIdForRoute("TalumaM1", stale), only);
    EXPECT_TRUE(log.contains("[APO-ROUTE] stale endpoint recovered deviceKey=TalumaM1 requestedEndpoint=" + stale +
                             " currentEndpoint=" + normalizeEndpointId(module->devices().at(0).endpointId) +
                             " deviceId=" + only))
        << log.dump().toStdString();
}

// A scan that finds the list of the last one keeps its per-device tables, but a device without a
// key is warned about on every scan.
TEST_F(DeviceUiModuleTest, ADeviceWithoutKeyIsWarnedAboutOnEveryScan) {
    // Returns the same single device at every scan, with an id, a model and a plug-in but no key.
    // start() runs the first scan, so both scans in the loop meet an unchanged list, the case in
    // which the per-device work is skipped.
    struct FixedScan : IPlatformDeviceService {
        QList<LogicalDevice> scanLogicalDevicesByVidPid(const QList<KnownDeviceUiMap>&) override {
            LogicalDevice d;
            d.deviceId = "{KEYLESS}";
            d.model = "Keyless";
            d.pluginId = "none";
            return {d};
        }
        QJsonArray logicalDevicesToJson(const QList<LogicalDevice>&) const override { return {}; }
    };
    module = std::make_unique<DeviceUiModule>(&manager, nullptr, std::make_unique<FixedScan>());
    module->setTransport(&transport);
    module->start(config());
    for (int scan = 0; scan < 2; ++scan) {
        kavo::test::LogCapture log;
        module->doScan();
        EXPECT_TRUE(log.contains("deviceKey missing for deviceId={KEYLESS} model=Keyless pluginId=none")) << scan;
    }
    EXPECT_TRUE(module->deviceKeyForDevice("{KEYLESS}").isEmpty());
}

// Health is sent when its content changes and not once per scan. A new device makes it change in
// the first scan that sees it, and a repeated scan sends nothing. A page that needs it without a
// change asks with getDeviceHealth.
TEST_F(DeviceUiModuleTest, HealthGoesToThePageOnlyWhenItChanged) {
    module->start(config());
    transport.clear();
    plug({1});
    module->doScan();
    EXPECT_EQ(transport.sentWithOp("deviceHealth").size(), 1);
    const QString id = module->devices().at(0).deviceId;
    transport.clear();
    module->doScan();
    EXPECT_TRUE(transport.sentWithOp("deviceHealth").isEmpty());

    // A heartbeat from the "apo" target proves that the effect is running, so the state becomes
    // "ready" and health goes out at once, without a scan. The event itself is still passed to the
    // page.
    module->emitEvent(id, "apo", "heartbeat", {});
    const auto health = transport.sentWithOp("deviceHealth");
    ASSERT_EQ(health.size(), 1);
    const QJsonObject entry = health[0].value("payload").toObject().value("devices").toArray().at(0).toObject();
    EXPECT_EQ(entry.value("state").toString(), "ready");
    EXPECT_EQ(transport.sentWithOp("event").size(), 1);
    // Events for other targets leave health alone.
    transport.clear();
    module->emitEvent(id, "ui", "deviceStatus", {{"status", "permissionDenied"}});
    EXPECT_TRUE(transport.sentWithOp("deviceHealth").isEmpty());
}

TEST_F(DeviceUiModuleTest, TheIdentityTraceFollowsDeviceListChanges) {
    const QString tracePath = q(roots.roaming() / "KavoStudio/device_identity_trace.json");
    // The first scan counts as a list change even on an empty machine, so the trace file exists
    // from the start with a count of 0.
    module->start(config());
    QJsonObject trace = readObject(tracePath);
    EXPECT_EQ(trace.value("reason").toString(), "scan-device-list-changed");
    EXPECT_EQ(trace.value("activeDeviceCount").toInt(), 0);
    EXPECT_EQ(trace.value("identityContract").toObject().size(), 6);

    plug({1});
    module->doScan();  // seen once: not yet a change
    module->doScan();
    trace = readObject(tracePath);
    ASSERT_EQ(trace.value("activeDeviceCount").toInt(), 1);
    const QJsonObject active = trace.value("activeDevices").toArray().at(0).toObject();
    EXPECT_EQ(active.value("registeredDeviceId").toString(), "TALUMAM1-001");
    EXPECT_EQ(active.value("displayName").toString(), "TALUMAM1-001");
    EXPECT_EQ(trace.value("registryDeviceCount").toInt(), 1);
    // The routes on disk are the previous scan's: the device's own, resolved exactly.
    EXPECT_EQ(trace.value("previousRouteRecovery").toArray().at(0).toObject().value("decision").toString(), "exact");

    // The file is removed so that its return would show a new write; comparing contents could not
    // tell an unchanged file from one written again with the same data.
    ASSERT_TRUE(QFile::remove(tracePath));
    module->doScan();
    EXPECT_FALSE(QFile::exists(tracePath)) << "an unchanged device list leaves the trace alone";
}

// A device page can still name its device after the scan has lost it (the page is on its way
// back to the picker): the message carries the identity the registry gives that id, the one the
// route file and the identity trace use, rather than none.
TEST_F(DeviceUiModuleTest, ActiveDeviceCarriesTheRegistryIdentityOfADeviceNoLongerListed) {
    module->start(config());
    plug({1});
    module->doScan();
    module->doScan();
    const QString id = module->devices().at(0).deviceId;
    plug({});
    module->doScan();  // gone from the scan; the device set has not changed yet
    ASSERT_TRUE(module->devices().isEmpty());
    transport.clear();
    // The message names the device by id alone. The module adds the identity on the way out, so
    // callers need not do it and the page always gets the same set of members.
    module->pushToWeb({{"op", "activeDevice"}, {"device", QJsonObject{{"deviceId", id}}}});
    ASSERT_EQ(transport.sent.size(), 1);
    const QJsonObject device = transport.sent[0].value("device").toObject();
    QJsonObject expected = module->registryIdentityForDevice(id);
    // For an id that the scan no longer lists, the registered id is the device id itself made fit
    // for a path, and not a name such as TALUMAM1-001. Apart from deviceId the page must get
    // exactly the members registryIdentityForDevice gives.
    ASSERT_EQ(expected.value("registeredDeviceId").toString(), sanitizePathComponent(id));
    expected.insert("deviceId", id);
    EXPECT_EQ(device, expected);
}
