/*
 * Runs the simulated device backend over fixture files and checks what its scans return and log. A
 * fixture path goes into createSimulatedPlatformDeviceService, or into SimulatedDeviceSource where
 * the raw snapshot is wanted, and a scan matches the fixture's devices against the UI map it is
 * given. Several tests replace, truncate or delete the fixture between scans of one live object,
 * so the order of file change and scan matters.
 */
#include "DeepJson.h"
#include "DeviceTestSupport.h"
#include "LogCapture.h"

#include "TempRoots.h"

#include "common/JsonDepth.h"
#include "device/IPlatformDeviceService.h"
#include "device/platform/simulated/SimulatedDeviceSource.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>

namespace kavo::device {
namespace {

using test::deskMic;
using kavo::test::LogCapture;

// The map claims VID 0x1209 and PID 0x0010 for the model name that the demo scan must report.
KnownDeviceUiMap taluma() { return deskMic(0x1209, 0x0010, "Taluma M1"); }

// QSaveFile writes a temporary file and renames it over the path on commit, so the fixture is
// replaced as a whole. The in-place case below uses QFile instead. A failed ASSERT here returns
// from this helper only; the calling test goes on.
void writeFile(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    ASSERT_TRUE(file.commit());
}

TEST(DemoDevice, ScanListsTheSimulatedTalumaWithEndpointAndPort) {
    const QString fixture = demoDeviceFixturePath(test::programDir());
    ASSERT_TRUE(QFileInfo::exists(fixture)) << fixture.toStdString();
    const auto service = createSimulatedPlatformDeviceService(fixture);
    const QList<LogicalDevice> rows = service->scanLogicalDevicesByVidPid({taluma()});
    ASSERT_EQ(rows.size(), 1);
    const LogicalDevice& d = rows.first();
    EXPECT_EQ(d.vid, 0x1209);
    EXPECT_EQ(d.pid, 0x0010);
    EXPECT_EQ(d.model, "Taluma M1");
    EXPECT_EQ(d.deviceId, "{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}");
    EXPECT_EQ(d.stableDeviceId, "USB-VID_1209&PID_0010-TM1-DEMO-0001");
    EXPECT_EQ(d.friendlyName, "Microphone (Taluma M1)");
    EXPECT_TRUE(d.endpointActive);
    EXPECT_TRUE(d.hasCdc);
    EXPECT_EQ(d.capabilities, QStringList({"eq", "audio", "mcu.cdc"}));
    // The port is a live pseudo-terminal that stays the same from scan to scan.
    EXPECT_TRUE(d.comPort.startsWith("/dev/pts/")) << d.comPort.toStdString();
    EXPECT_TRUE(QFileInfo::exists(d.comPort));
    EXPECT_EQ(service->scanLogicalDevicesByVidPid({taluma()}).first().comPort, d.comPort);

    const QJsonObject json = service->logicalDevicesToJson(rows).first().toObject();
    EXPECT_EQ(json.value("vid").toString(), "0x1209");
    EXPECT_EQ(json.value("comPort").toString(), d.comPort);
}

TEST(SimulatedDevices, EveryScanRereadsTheFixture) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/devices.json";
    writeFile(path, test::readFixture("composite.json"));
    const auto service = createSimulatedPlatformDeviceService(path);
    EXPECT_EQ(service->scanLogicalDevicesByVidPid({deskMic()}).size(), 1);

    // Unplugged: the fixture lists nothing any more.
    writeFile(path, "{}");
    // An empty JSON object is a usable fixture without devices, so the scan is empty because
    // nothing is plugged in, not because reading failed.
    EXPECT_TRUE(service->scanLogicalDevicesByVidPid({deskMic()}).isEmpty());
    // A recording of udev and ALSA facts replays through the real backend's model.
    writeFile(path, test::readFixture("recorded-desk.txt"));
    EXPECT_EQ(service->scanLogicalDevicesByVidPid({taluma()}).size(), 2);

    // An edit that keeps the file's size, written in place, is seen at once.
    const QByteArray composite = test::readFixture("composite.json");
    // SN001 and SN002 have the same length, so the file size gives no hint of the edit. Going back
    // to SN001 in the third round also catches a result kept from the second.
    for (const QByteArray& serial : {QByteArray("SN001"), QByteArray("SN002"), QByteArray("SN001")}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // replace() changes the array it is called on, so it works on a copy and composite keeps
        // SN001 for the next round.
        file.write(QByteArray(composite).replace("SN001", serial));
        file.close();
        const QList<LogicalDevice> rows = service->scanLogicalDevicesByVidPid({deskMic()});
        ASSERT_EQ(rows.size(), 1) << serial.constData();
        EXPECT_EQ(rows.first().stableDeviceId, "USB-VID_1A2B&PID_3C4D-" + QString::fromLatin1(serial));
    }
    // Gone and back with the same bytes: unusable meanwhile, found again after.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_TRUE(service->scanLogicalDevicesByVidPid({deskMic()}).isEmpty());
    writeFile(path, composite);
    EXPECT_EQ(service->scanLogicalDevicesByVidPid({deskMic()}).size(), 1);
}

// Scans of an unchanged fixture skip the discovery rules; what they return and log stays that of
// a first scan.
TEST(SimulatedDevices, RepeatedScansAnswerAndLogAsTheFirst) {
    const auto service = createSimulatedPlatformDeviceService(test::fixturePath("fallback.json"));
    for (int i = 0; i < 2; ++i) {
        // A new capture in each round means the second scan must log the fallback line itself; the
        // line from the first cannot satisfy the check.
        LogCapture log;
        const QList<LogicalDevice> rows = service->scanLogicalDevicesByVidPid({deskMic()});
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.first().stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001");
        EXPECT_TRUE(log.contains("scanLogicalDevicesByVidPid: paired endpoint by friendly fallback")) << i;
    }
    // Other claims over the same fixture.
    const auto composite = createSimulatedPlatformDeviceService(test::fixturePath("composite.json"));
    EXPECT_EQ(composite->scanLogicalDevicesByVidPid({deskMic()}).first().model, "Desk Mic One");
    // The same service and fixture now get another model name for the same ids. The answer must
    // follow the map passed to this scan, not the one from the scan before.
    EXPECT_EQ(composite->scanLogicalDevicesByVidPid({deskMic(0x1A2B, 0x3C4D, "Renamed")}).first().model, "Renamed");
}

// With a file clock ten seconds ahead the fixture counts as settled at once, so unchanged scans
// only look the file up: a replaced, rewritten or removed fixture is still seen by the next scan.
TEST(SimulatedDevices, ASettledFixtureIsReadAgainOnceItChanges) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/devices.json";
    const QByteArray composite = test::readFixture("composite.json");
    writeFile(path, composite);
    // The source takes its clock as a function, so the test needs no waiting: 10'000'000'000 ns is
    // the ten seconds added to the real time.
    SimulatedDeviceSource source(path, [] { return realTimeNowNs() + 10'000'000'000; });
    const auto nodes = [&] { return source.snapshot().nodes.size(); };
    const qsizetype plugged = nodes();
    // A count above zero is needed first, otherwise the later comparisons with 0 would prove no
    // change.
    ASSERT_GT(plugged, 0);
    EXPECT_EQ(nodes(), plugged);
    writeFile(path, "{}");
    EXPECT_EQ(nodes(), 0);
    writeFile(path, composite);
    EXPECT_EQ(nodes(), plugged);
    {
        // The inner scope closes the file, which flushes the two bytes to disk before the next
        // snapshot reads them.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{}");
    }
    EXPECT_EQ(nodes(), 0);
    ASSERT_TRUE(QFile::remove(path));
    // A missing fixture is told by endpointsEnumerated being false, which the node count alone
    // would not show.
    EXPECT_FALSE(source.snapshot().endpointsEnumerated);
    writeFile(path, composite);
    EXPECT_EQ(nodes(), plugged);
}

TEST(SimulatedDevices, UnusableFixtureFindsNothingAndWarnsOnce) {
    kavo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.str()) + "/devices.json";
    // The nested arrays already use the whole depth limit, and the object around them adds one
    // more level.
    const QByteArray tooDeep = QByteArray::fromStdString(R"({"nodes": )" + kavo::test::nestedJsonArrays(kavo::kMaxJsonDepth) + "}");
    // The cases are no file at all, JSON cut off in the middle, an endpoint state that is not
    // accepted, and nesting that is too deep. The null array must come first, while the folder is
    // still empty, because a null content writes nothing.
    for (const QByteArray& content : {QByteArray(), QByteArray("{\"nodes\": ["),
                                      QByteArray("{\"captureEndpoints\": [{\"id\": \"x\", \"state\": \"asleep\"}]}"),
                                      tooDeep}) {
        if (!content.isNull()) writeFile(path, content);
        // Each content gets its own source, so a warning already given for the previous content
        // cannot silence this one.
        SimulatedDeviceSource source(path);
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            const DeviceSnapshot s = source.snapshot();
            EXPECT_FALSE(s.endpointsEnumerated) << content.constData();
            EXPECT_TRUE(s.nodes.isEmpty());
        }
        // Two snapshots were taken under this capture, so exactly one line means the second did
        // not repeat the warning.
        EXPECT_EQ(log.lines().size(), 1) << content.constData();
    }
}

TEST(SimulatedDevices, FixtureVariableSelectsTheSimulatedBackend) {
    // The environment belongs to the whole process, so the old value is put back for later tests.
    // A null array means the variable was not set, which is why it is then unset rather than set
    // to an empty value.
    const QByteArray saved = qgetenv("KAVO_DEVICE_FIXTURE");
    qputenv("KAVO_DEVICE_FIXTURE", test::fixturePath("composite.json").toLocal8Bit());
    const auto service = createPlatformDeviceService();
    // The variable is restored before the first scan, so the scans below also show that the
    // backend is chosen when the service is created.
    if (saved.isNull()) qunsetenv("KAVO_DEVICE_FIXTURE");
    else qputenv("KAVO_DEVICE_FIXTURE", saved);
    const QList<LogicalDevice> rows = service->scanLogicalDevicesByVidPid({deskMic()});
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001");
    // Without any claimed ids the scan returns no rows, even though the fixture holds a device.
    EXPECT_TRUE(service->scanLogicalDevicesByVidPid({}).isEmpty());
}

}  // namespace
}  // namespace kavo::device
