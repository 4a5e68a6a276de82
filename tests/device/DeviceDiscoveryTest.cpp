/*
 * Checks the whole path from a device snapshot to the ordered list of logical devices. Most tests
 * load a JSON fixture, some then edit the snapshot in place, and the shared scan helper runs it
 * against one or two known models. The expectations pin which id a row takes, which endpoint it is
 * paired with and where it stands in the list. Rows with an active endpoint are named after that
 * endpoint, the others after their container. The two fallback tests also read the log, since it
 * tells which pairing branch ran.
 */
#include "DeviceTestSupport.h"
#include "LogCapture.h"

namespace kavo::device {
namespace {

using test::deskMic;
using test::loadFixture;
using kavo::test::LogCapture;
using test::scan;

// Ids are written in upper case because rows carry them so and QString comparison is
// case-sensitive.
const QString kContainerA = "{1B2C3D4E-0000-1111-2222-333344445555}";
const QString kEndpointA = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";

// Leaves the state at its default, which callers rely on to get an active row, and sets no
// instance id. The GUID follows the capture prefix, so "{c0...03}" becomes
// "{0.0.1.00000000}.{c0...03}".
CaptureEndpoint activeEndpoint(const QString& guid, const QString& container) {
    CaptureEndpoint e;
    e.id = "{0.0.1.00000000}." + guid;
    e.friendlyName = "Microphone (Desk Mic One)";
    e.containerId = container;
    return e;
}

// The explicit empty list replaces the helper's default desk microphone, so the fixture's device
// matches no model.
TEST(DeviceScan, NothingKnownFindsNothing) {
    EXPECT_TRUE(scan(loadFixture("composite.json"), {}).isEmpty());
}

TEST(DeviceScan, CompositeMicrophoneGivesOneRowWhateverTheNodeOrder) {
    for (bool mediaFirst : {false, true}) {
        // Reloaded on each pass because the move below changes the snapshot.
        DeviceSnapshot s = loadFixture("composite.json");
        if (mediaFirst) s.nodes.move(1, 0);
        const QList<LogicalDevice> rows = scan(s);
        ASSERT_EQ(rows.size(), 1) << mediaFirst;
        const LogicalDevice& d = rows.first();
        EXPECT_EQ(d.deviceId, kEndpointA);
        EXPECT_EQ(d.endpointId, kEndpointA);
        EXPECT_EQ(d.endpointInstanceId, "SWD\\MMDEVAPI\\{0.0.1.00000000}.{ABCDEF01-2345-6789-ABCD-EF0123456789}");
        // The stable id joins VID, PID and the last part of the instance id, here the serial
        // SN001, so it does not depend on the endpoint.
        EXPECT_EQ(d.stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001");
        EXPECT_EQ(d.hardwareInstanceId.isEmpty(), false);
        EXPECT_EQ(d.friendlyName, "Microphone (Desk Mic One)");
        EXPECT_EQ(d.systemDisplayName, "Desk Mic One Microphone");
        EXPECT_TRUE(d.hasAudio);
        EXPECT_TRUE(d.hasCdc);
        EXPECT_EQ(d.comPort, "/dev/ttyACM0");
        // List comparison is order-sensitive: the known entry's own "eq" comes first, then what
        // the scan found.
        EXPECT_EQ(d.capabilities, QStringList({"eq", "audio", "mcu.cdc"}));
        EXPECT_TRUE(d.endpointActive);
        EXPECT_TRUE(d.endpointChecked);
        EXPECT_EQ(d.pluginId, "deskmic");
    }
}

// When no endpoint is usable the device must still show up, under its container id. The third case
// leaves the endpoint active but makes the list unavailable, so the state alone is not enough to
// pair it.
TEST(DeviceScan, UsbDeviceWithoutActiveEndpointGivesAContainerRow) {
    struct Case { const char* what; quint32 state; bool listed; bool checked; };
    for (const Case& c : {Case{"endpoint disabled", EndpointDisabled, true, true},
                          Case{"endpoint unplugged", EndpointUnplugged, true, true},
                          Case{"endpoints cannot be listed", EndpointActive, false, false}}) {
        DeviceSnapshot s = loadFixture("composite.json");
        s.captureEndpoints[0].state = c.state;
        s.endpointsEnumerated = c.listed;
        const QList<LogicalDevice> rows = scan(s);
        ASSERT_EQ(rows.size(), 1) << c.what;
        const LogicalDevice& d = rows.first();
        EXPECT_EQ(d.deviceId, kContainerA) << c.what;
        // The copy was taken at the composite parent, before the media node named the endpoint.
        EXPECT_EQ(d.endpointId, kContainerA) << c.what;
        EXPECT_FALSE(d.hasAudio) << c.what;
        EXPECT_EQ(d.capabilities, QStringList({"eq", "mcu.cdc"})) << c.what;
        EXPECT_FALSE(d.endpointActive) << c.what;
        // Tells "looked and found none active" from "could not look": a disabled endpoint gives
        // true, a failed listing gives false.
        EXPECT_EQ(d.endpointChecked, c.checked) << c.what;
    }
}

TEST(DeviceScan, ContainerRowKeepsTheEndpointTheMediaNodeNamed) {
    DeviceSnapshot s = loadFixture("composite.json");
    // With the media node ahead of its composite parent, the endpoint and "audio" are already on
    // the record when the row is copied. The previous test has the opposite order and gets
    // neither.
    s.nodes.move(1, 0);
    s.captureEndpoints[0].state = EndpointDisabled;
    const QList<LogicalDevice> rows = scan(s);
    ASSERT_EQ(rows.size(), 1);
    // A disabled endpoint may still be named in endpointId, but it does not become the device id.
    EXPECT_EQ(rows.first().deviceId, kContainerA);
    EXPECT_EQ(rows.first().endpointId, kEndpointA);
    EXPECT_EQ(rows.first().capabilities, QStringList({"eq", "audio", "mcu.cdc"}));
    EXPECT_FALSE(rows.first().endpointActive);
}

TEST(DeviceScan, DeviceWithoutSerial) {
    const QList<LogicalDevice> rows = scan(loadFixture("no-serial.json"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().deviceId, "{CBCDEF01-2345-6789-ABCD-EF0123456789}");
    // The generated instance part takes the serial's place, with its ampersands kept.
    EXPECT_EQ(rows.first().stableDeviceId, "USB-VID_1A2B&PID_3C4D-5&2C3A1B&0&2");
    // The endpoint has no instance id of its own, so its node's id is made from the endpoint id.
    EXPECT_EQ(rows.first().endpointInstanceId, "SWD\\MMDEVAPI\\{0.0.1.00000000}.{CBCDEF01-2345-6789-ABCD-EF0123456789}");
}

// Both devices share VID and PID, so the model cannot tell them apart; each endpoint has to reach
// its record through the container. A mix-up would show as SN001 and SN002 swapped.
TEST(DeviceScan, TwoIdenticalMicrophonesKeepTheirOwnEndpoints) {
    const QList<LogicalDevice> rows = scan(loadFixture("two-mics.json"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).deviceId, kEndpointA);  // candidates come in container order
    EXPECT_EQ(rows.at(0).stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001");
    EXPECT_EQ(rows.at(1).deviceId, "{BBCDEF01-2345-6789-ABCD-EF0123456789}");
    EXPECT_EQ(rows.at(1).stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN002");
    EXPECT_EQ(rows.at(1).friendlyName, "Microphone (2- Desk Mic One)");
}

TEST(DeviceScan, RenderOnlyChildGivesAnAudioRowWithoutEndpoint) {
    const QList<LogicalDevice> rows = scan(loadFixture("render-only.json"));
    ASSERT_EQ(rows.size(), 1);
    const LogicalDevice& d = rows.first();
    EXPECT_EQ(d.deviceId, "{4B2C3D4E-0000-1111-2222-333344445555}");
    EXPECT_TRUE(d.endpointId.isEmpty());  // an audio function keeps its empty endpoint
    // The stable id here is the container id without its braces, while deviceId keeps them.
    EXPECT_EQ(d.stableDeviceId, "4B2C3D4E-0000-1111-2222-333344445555");
    EXPECT_TRUE(d.capabilities.contains("audio"));
    EXPECT_FALSE(d.endpointActive);
    // The listing itself worked; it just held no capture endpoint for this device.
    EXPECT_TRUE(d.endpointChecked);
}

TEST(DeviceScan, EndpointsWithoutUsbMatchStandAloneInEnumerationOrder) {
    const QList<LogicalDevice> rows = scan(loadFixture("endpoints-only.json"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).deviceId, "{E1000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(rows.at(1).deviceId, "{E1000000-0000-0000-0000-000000000003}");
    for (const LogicalDevice& d : rows) {
        EXPECT_TRUE(d.endpointActive);
        EXPECT_TRUE(d.endpointChecked);
    }
}

TEST(DeviceScan, EndpointOfAnUnfoundContainerIsPlacedOnAFreeRecordOfItsModel) {
    // Has to exist before the scan so that it sees the lines the scan writes.
    LogCapture log;
    const QList<LogicalDevice> rows = scan(loadFixture("fallback.json"));
    ASSERT_EQ(rows.size(), 1);
    const LogicalDevice& d = rows.first();
    EXPECT_EQ(d.deviceId, "{F0000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(d.stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001");
    // This id comes from the USB record, which shows that the endpoint was merged into it and did
    // not become a row of its own.
    EXPECT_EQ(d.hardwareInstanceId, "USB\\VID_1A2B&PID_3C4D\\SN001");
    EXPECT_EQ(d.friendlyName, "Microphone (Desk Mic One)");
    EXPECT_TRUE(d.endpointActive);
    EXPECT_EQ(d.capabilities, QStringList({"eq", "audio"}));
    // QStringList::contains compares whole entries, so a change in the wording or field order of
    // this message fails the test.
    EXPECT_TRUE(log.lines().contains(
        "scanLogicalDevicesByVidPid: paired endpoint by friendly fallback "
        "endpointId={F0000000-0000-0000-0000-000000000001} stableDeviceId=USB-VID_1A2B&PID_3C4D-SN001 deviceKey=DeskMic"))
        << log.lines().join('\n').toStdString();
}

// The only matching record already serves the first endpoint. The second one must not share its
// stable id, so it gets the one made from its own container and has no hardware instance id.
TEST(DeviceScan, EndpointStandsAloneWhenEveryRecordOfItsModelIsTaken) {
    LogCapture log;
    const QList<LogicalDevice> rows = scan(loadFixture("fallback-taken.json"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).deviceId, kEndpointA);
    EXPECT_EQ(rows.at(0).stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001");
    EXPECT_EQ(rows.at(1).deviceId, "{F0000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(rows.at(1).stableDeviceId, "9B2C3D4E-0000-1111-2222-333344445555");
    EXPECT_TRUE(rows.at(1).hardwareInstanceId.isEmpty());
    EXPECT_TRUE(log.lines().contains(
        "scanLogicalDevicesByVidPid: using endpoint-only friendly fallback "
        "endpointId={F0000000-0000-0000-0000-000000000001} stableDeviceId=9B2C3D4E-0000-1111-2222-333344445555 "
        "deviceKey=DeskMic"))
        << log.lines().join('\n').toStdString();
}

TEST(DeviceScan, TwoEndpointsOfOneRecordGiveTwoCopies) {
    DeviceSnapshot s = loadFixture("composite.json");
    // Appended last but expected first: candidates are sorted, and "{0" comes before "{A". The
    // lower-case b2 also comes back as B2.
    s.captureEndpoints.append(activeEndpoint("{00000000-0000-0000-0000-0000000000b2}", kContainerA));
    const QList<LogicalDevice> rows = scan(s);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).deviceId, "{00000000-0000-0000-0000-0000000000B2}");
    EXPECT_EQ(rows.at(1).deviceId, kEndpointA);
    for (const LogicalDevice& d : rows) {
        // Both rows describe the same hardware, so the stable id alone does not identify a row;
        // the device id has to be used with it.
        EXPECT_EQ(d.stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001");
        EXPECT_TRUE(d.endpointActive);
    }
}

TEST(DeviceScan, EndpointsWithoutVidPidAreSpreadOverTheRecordsInTurn) {
    // Two models that differ only in PID and name make it visible which record each endpoint
    // received: the first endpoint takes record 0, the second record 1.
    const QList<LogicalDevice> rows =
        scan(loadFixture("two-pairs.json"), {deskMic(0x1A2B, 0x0001, "Desk Mic A"), deskMic(0x1A2B, 0x0002, "Desk Mic B")});
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).deviceId, "{A0000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(rows.at(0).pid, 0x0001);
    EXPECT_EQ(rows.at(0).model, "Desk Mic A");
    EXPECT_EQ(rows.at(1).deviceId, "{B0000000-0000-0000-0000-000000000002}");
    EXPECT_EQ(rows.at(1).pid, 0x0002);
}

TEST(DeviceScan, ThirdEndpointOfTwoRecordsReusesTheLastProbe) {
    DeviceSnapshot s = loadFixture("two-pairs.json");
    s.captureEndpoints.append(activeEndpoint("{c0000000-0000-0000-0000-000000000003}", kContainerA));
    const QList<LogicalDevice> rows =
        scan(s, {deskMic(0x1A2B, 0x0001, "Desk Mic A"), deskMic(0x1A2B, 0x0002, "Desk Mic B")});
    // An endpoint is not dropped when records run out, so two rows end up sharing PID 0x0002.
    ASSERT_EQ(rows.size(), 3);
    // Next index 2 probes record 0 then record 1; both are taken, so the last probe serves again.
    EXPECT_EQ(rows.at(2).deviceId, "{C0000000-0000-0000-0000-000000000003}");
    EXPECT_EQ(rows.at(2).pid, 0x0002);
}

TEST(DeviceScan, RowOrderDoesNotDependOnContainerEnumeration) {
    // Three devices without an endpoint give container rows; their order follows the container ids.
    DeviceSnapshot s;
    for (const char* container : {"{cc000000-0000-0000-0000-000000000000}", "{aa000000-0000-0000-0000-000000000000}",
                                  "{bb000000-0000-0000-0000-000000000000}"}) {
        DeviceNode n;
        // Takes the two letters after the brace as the instance part, so "{cc00..." gives "cc" and
        // the stable id ends in CC. Nodes go in as cc, aa, bb and must come out as AA, BB, CC.
        n.instanceId = QStringLiteral("USB\\VID_1A2B&PID_3C4D\\%1").arg(QString(container).mid(1, 2));
        n.hardwareIds = {"USB\\VID_1A2B&PID_3C4D"};
        n.containerId = container;
        s.nodes.append(n);
    }
    const QList<LogicalDevice> rows = scan(s);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).stableDeviceId, "USB-VID_1A2B&PID_3C4D-AA");
    EXPECT_EQ(rows.at(1).stableDeviceId, "USB-VID_1A2B&PID_3C4D-BB");
    EXPECT_EQ(rows.at(2).stableDeviceId, "USB-VID_1A2B&PID_3C4D-CC");
}

}  // namespace
}  // namespace kavo::device
