/*
 * Runs the container scan over device snapshots, loaded from fixtures or built by hand, and checks
 * the records it fills. A local helper builds the device tree, scans for known VID/PID pairs and
 * then attaches the serial ports, returning both result maps. The cases alter or reorder nodes
 * before that call, because node order decides which values are kept when several nodes share one
 * container.
 */
#include "DeviceTestSupport.h"

#include "device/discovery/ContainerScan.h"

namespace kavo::device {
namespace {

using test::deskMic;
using test::loadFixture;

// Both ids have to match composite.json; the hand-built nodes reuse the container id.
const QString kContainerA = "{1B2C3D4E-0000-1111-2222-333344445555}";
const QString kEndpointA = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";

// The two results of one scan: a single merged record for each container, and a list for each
// container with one record per VID/PID pair.
struct Scan {
    ContainerMap containers;
    DevicesByContainer byContainer;
};

Scan scanContainers(const DeviceSnapshot& s, const QList<KnownDeviceUiMap>& known = {deskMic()}) {
    Scan r;
    const DeviceTree tree(s);
    scanContainersByVidPid(tree, known, &r.containers, &r.byContainer);
    // Has to follow the scan, because a port is attached only to records that already exist and
    // creates none itself.
    attachComPorts(tree, &r.containers, &r.byContainer);
    return r;
}

// A composite device writes every node into one container record; the per-container copy is
// taken at the first node of its kind, so what it holds depends on the enumeration order.
TEST(ContainerScan, CompositeDeviceInEitherOrder) {
    struct Case { const char* what; bool mediaFirst; bool copyHasAudio; };
    for (const Case& c : {Case{"composite parent first", false, false}, Case{"media node first", true, true}}) {
        DeviceSnapshot s = loadFixture("composite.json");
        // Puts the media node ahead of the composite parent, so the per-container copy is taken
        // from it and already has the audio fields.
        if (c.mediaFirst) s.nodes.move(1, 0);
        const Scan r = scanContainers(s);
        ASSERT_EQ(r.containers.size(), 1) << c.what;
        // value() returns a temporary; binding it to a const reference keeps it alive until the
        // end of the loop body.
        const LogicalDevice& record = r.containers.value(kContainerA);
        EXPECT_EQ(record.deviceId, kContainerA) << c.what;
        EXPECT_TRUE(record.hasAudio) << c.what;
        EXPECT_EQ(record.endpointId, kEndpointA) << c.what;
        EXPECT_EQ(record.stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001") << c.what;
        EXPECT_EQ(record.model, "Desk Mic One") << c.what;

        const QList<LogicalDevice> list = r.byContainer.value(kContainerA);
        ASSERT_EQ(list.size(), 1) << c.what;
        EXPECT_EQ(list.first().hasAudio, c.copyHasAudio) << c.what;
        EXPECT_EQ(list.first().endpointId, c.copyHasAudio ? kEndpointA : QString()) << c.what;
        // The stable id does not depend on the order, unlike the audio fields above.
        EXPECT_EQ(list.first().stableDeviceId, "USB-VID_1A2B&PID_3C4D-SN001") << c.what;
    }
}

// The two fields merge in opposite ways, so reordering the nodes in composite.json would change
// what is expected of both.
TEST(ContainerScan, FriendlyNameAndInstanceId) {
    const LogicalDevice record = scanContainers(loadFixture("composite.json")).containers.value(kContainerA);
    EXPECT_EQ(record.friendlyName, "USB Composite Device");  // the first node with a name keeps it
    EXPECT_EQ(record.hardwareInstanceId, "USB\\VID_1A2B&PID_3C4D&MI_02\\6&1F2E3D&0&0002");  // the last node's
}

// The id keeps its shape of USB, pair and last segment; 5&2C3A1B&0&2 stands where the composite
// device has its serial SN001.
TEST(ContainerScan, StableIdWithoutSerialUsesTheGeneratedSegment) {
    const Scan r = scanContainers(loadFixture("no-serial.json"));
    EXPECT_EQ(r.containers.value("{3B2C3D4E-0000-1111-2222-333344445555}").stableDeviceId,
              "USB-VID_1A2B&PID_3C4D-5&2C3A1B&0&2");
}

// The endpoint id is the second braced part of the child's id. The capture child is written in
// lower case with spaces around it, and still has to give the trimmed id in upper case.
TEST(ContainerScan, EndpointOfTheMediaNodeIsItsFirstCaptureChild) {
    const QString fromBusRelations = "{CBCDEF01-2345-6789-ABCD-EF0123456789}";
    struct Case { const char* what; QStringList children; QString expected; };
    for (const Case& c : {
             Case{"no children: the bus relations serve", {}, fromBusRelations},
             Case{"blank children count as none", {" ", ""}, fromBusRelations},
             Case{"a render child is passed over",
                  {"SWD\\MMDEVAPI\\{0.0.0.00000000}.{00000000-0000-0000-0000-0000000000AA}",
                   " swd\\mmdevapi\\{0.0.1.00000000}.{00000000-0000-0000-0000-0000000000bb} "},
                  "{00000000-0000-0000-0000-0000000000BB}"},
         }) {
        DeviceSnapshot s = loadFixture("no-serial.json");
        // Relies on the media node being the second one in no-serial.json.
        s.nodes[1].children = c.children;
        const Scan r = scanContainers(s);
        EXPECT_EQ(r.containers.value("{3B2C3D4E-0000-1111-2222-333344445555}").endpointId, c.expected) << c.what;
    }
}

// The eight nodes include the starting one. At depth 7 the USB device is the eighth node and is
// found; at depth 8 it is the ninth, so the container id without its braces is used instead.
TEST(ContainerScan, UsbAncestorIsSoughtWithinEightNodes) {
    // A chain interface <- hub1 <- ... <- USB device; the USB device is `depth` steps up.
    for (int depth : {1, 7, 8}) {
        DeviceSnapshot s;
        DeviceNode usb;
        usb.instanceId = "USB\\VID_1A2B&PID_3C4D\\SN001";
        usb.hardwareIds = {"USB\\VID_1A2B&PID_3C4D"};
        usb.containerId = kContainerA;
        s.nodes.append(usb);
        QString parent = usb.instanceId;
        // Adds depth - 1 nodes in between; at depth 1 there are none and the USB device is the
        // direct parent.
        for (int i = 1; i < depth; ++i) {
            DeviceNode hop;
            hop.instanceId = QStringLiteral("ROOT\\HOP\\%1").arg(i);
            hop.parentInstanceId = parent;
            s.nodes.append(hop);
            parent = hop.instanceId;
        }
        // The leaf is never added to the snapshot: it is passed in directly, and only its
        // ancestors are looked up in the tree.
        DeviceNode leaf;
        leaf.instanceId = "HID\\VID_1A2B&PID_3C4D&MI_03\\7&1&0&0000";
        leaf.parentInstanceId = parent;
        leaf.containerId = kContainerA;
        const DeviceTree tree(s);
        const QString expected = depth < 8 ? "USB-VID_1A2B&PID_3C4D-SN001" : "1B2C3D4E-0000-1111-2222-333344445555";
        EXPECT_EQ(stableDeviceIdFor(tree, leaf, 0x1A2B, 0x3C4D), expected) << "depth " << depth;
    }
}

TEST(ContainerScan, RenderOnlyChildLeavesTheEndpointEmpty) {
    const Scan r = scanContainers(loadFixture("render-only.json"));
    const LogicalDevice record = r.containers.value("{4B2C3D4E-0000-1111-2222-333344445555}");
    EXPECT_TRUE(record.hasAudio);  // the class GUID is compared without regard to case
    EXPECT_TRUE(record.endpointId.isEmpty());
    // No USB device node of the pair is reachable, so the container id stands in.
    EXPECT_EQ(record.stableDeviceId, "4B2C3D4E-0000-1111-2222-333344445555");
}

TEST(ContainerScan, ComPortReachesEveryRecordOfItsContainerOnly) {
    DeviceSnapshot s = loadFixture("composite.json");
    // A second pair in the same container gives a second record; a port in a container the scan
    // did not find, and a port whose name names no device path, change nothing.
    DeviceNode second;
    second.instanceId = "USB\\VID_1A2B&PID_0002\\SN001";
    second.hardwareIds = {"USB\\VID_1A2B&PID_0002"};
    second.containerId = kContainerA;
    s.nodes.append(second);
    DeviceNode stranger;
    stranger.instanceId = "USB\\VID_9999&PID_0001&MI_02\\X";
    stranger.containerId = "{7b2c3d4e-0000-1111-2222-333344445555}";
    stranger.friendlyName = "USB Serial Device (/dev/ttyACM9)";
    s.nodes.append(stranger);
    s.comPortNodes.append(stranger.instanceId);
    // The copy keeps the container and hardware ids of the second device, so only the name, which
    // has COM3 and no device path, keeps this port from being used.
    DeviceNode unnamed = second;
    unnamed.instanceId = "USB\\VID_1A2B&PID_0002&MI_02\\Y";
    unnamed.parentInstanceId = second.instanceId;
    unnamed.friendlyName = "USB Serial Device (COM3)";
    s.nodes.append(unnamed);
    // Placed ahead of the fixture's own port, so a search that gave up at the first port of the
    // container would miss /dev/ttyACM0.
    s.comPortNodes.prepend(unnamed.instanceId);

    // Both pairs have to be known, or the second device would get no record of its own.
    const Scan r = scanContainers(s, {deskMic(), deskMic(0x1A2B, 0x0002, "Desk Mic Two")});
    ASSERT_EQ(r.containers.size(), 1);
    EXPECT_TRUE(r.containers.value(kContainerA).hasCdc);
    EXPECT_EQ(r.containers.value(kContainerA).comPort, "/dev/ttyACM0");
    const QList<LogicalDevice> list = r.byContainer.value(kContainerA);
    ASSERT_EQ(list.size(), 2);
    // This device was appended after the fixture's nodes, so its first place comes from sorting
    // and not from the order of enumeration.
    EXPECT_EQ(list.at(0).pid, 0x0002);  // sorted by pid
    EXPECT_EQ(list.at(1).pid, 0x3C4D);
    for (const LogicalDevice& d : list) {
        EXPECT_TRUE(d.hasCdc);
        EXPECT_EQ(d.comPort, "/dev/ttyACM0");
    }
}

// The merged record keeps 10 from the first node: later nodes without a problem do not reset it,
// and the 43 is ignored.
TEST(ContainerScan, ProblemCodeSticksWhenALaterNodeHasNone) {
    DeviceSnapshot s = loadFixture("composite.json");
    s.nodes[0].hasProblem = true;
    s.nodes[0].problemNumber = 10;
    s.nodes[1].problemNumber = 43;  // a number without the problem flag is no problem
    EXPECT_EQ(scanContainers(s).containers.value(kContainerA).problemCode, 10);
}

// Letter case does not matter, further parts such as the revision may follow, and the numbers are
// compared as four hex digits, so 0x00C4 is looked for as 00C4.
TEST(ContainerScan, HardwareIdsMatch) {
    DeviceNode n;
    n.hardwareIds = {"usb\\vid_1a2b&pid_00c4&rev_0100", ""};
    EXPECT_TRUE(hardwareIdsMatchVidPid(n, 0x1A2B, 0x00C4));
    EXPECT_FALSE(hardwareIdsMatchVidPid(n, 0x1A2B, 0x00C5));
    n.hardwareIds = {"ROOT\\OTHER", "", "USB\\VID_1A2B&PID_00C4"};  // the walk ends at the empty entry
    EXPECT_FALSE(hardwareIdsMatchVidPid(n, 0x1A2B, 0x00C4));
}

}  // namespace
}  // namespace kavo::device
