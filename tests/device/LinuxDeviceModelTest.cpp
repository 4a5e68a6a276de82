/*
 * Follows a recorded Linux desk from its text form through parsed facts to a snapshot with
 * Windows-style ids and, in two tests, on to the scanned rows. Variants are made by editing the
 * parsed facts before buildDeviceSnapshot, not by keeping more recordings. Derived ids are checked
 * by prefix or shape, or against each other, while ids built from a serial or port are compared in
 * full.
 */
#include "DeviceTestSupport.h"

#include "device/platform/linux/LinuxDeviceFacts.h"
#include "device/platform/linux/LinuxDeviceModel.h"

#include <QRegularExpression>

namespace kavo::device::linux_platform {
namespace {

using test::deskMic;
using test::readFixture;

// Parses the recording anew on each call, so a test may change its copy. EXPECT is used because a
// fatal ASSERT cannot stand in a function that returns a value; after a failed parse the caller
// still gets the facts object.
LinuxDeviceFacts recordedDesk() {
    LinuxDeviceFacts facts;
    QString error;
    EXPECT_TRUE(factsFromText(QString::fromUtf8(readFixture("recorded-desk.txt")), &facts, &error))
        << error.toStdString();
    return facts;
}

KnownDeviceUiMap taluma() { return deskMic(0x1209, 0x0010, "Taluma M1"); }

// The pointer refers into the given snapshot, so the snapshot must be a named object that outlives
// it; a temporary would leave it dangling. Returns null when no node has exactly this id.
const DeviceNode* nodeById(const DeviceSnapshot& s, const QString& id) {
    for (const DeviceNode& n : s.nodes) {
        if (n.instanceId == id) return &n;
    }
    return nullptr;
}

TEST(RecordedFacts, ParseWhatUdevAndAlsaReported) {
    const LinuxDeviceFacts facts = recordedDesk();
    ASSERT_EQ(facts.usbDevices.size(), 3);
    EXPECT_EQ(facts.usbDevices.at(0).vendorId, 0x1209);
    EXPECT_EQ(facts.usbDevices.at(0).serial, "TM1-0001");
    EXPECT_TRUE(facts.usbDevices.at(1).serial.isEmpty());
    ASSERT_EQ(facts.interfaces.size(), 6);
    EXPECT_EQ(facts.interfaces.at(3).interfaceClass, 0x0A);
    ASSERT_EQ(facts.soundCards.size(), 3);  // the unknown block is skipped
    EXPECT_EQ(facts.soundCards.at(2).pcms.size(), 3);
    // The list position and the ALSA device number differ: the third entry is device 3, so the
    // number has to be stored and not counted.
    EXPECT_EQ(facts.soundCards.at(2).pcms.at(2).device, 3);
    EXPECT_FALSE(facts.soundCards.at(2).pcms.at(2).capture);
    ASSERT_EQ(facts.ttys.size(), 1);
    EXPECT_EQ(facts.ttys.first().devnode, "/dev/ttyACM0");

    // Writing the facts out and reading them back gives the same facts.
    LinuxDeviceFacts again;
    ASSERT_TRUE(factsFromText(factsToText(facts), &again));
    // The two texts are compared, which covers all written fields at once.
    EXPECT_EQ(factsToText(again), factsToText(facts));
}

TEST(RecordedFacts, MalformedTextIsRejectedWithItsLine) {
    struct Case { const char* text; const char* error; };
    for (const Case& c : {Case{"[usb_device]\nidVendor=xyz\n", "line 2: bad value for idVendor"},
                          Case{"devpath=/x\n", "line 1: value outside a block"},
                          Case{"[tty]\n\njust words\n", "line 3: expected key=value"},
                          Case{"[sound_card]\ncapture=first:USB\n", "line 2: bad value for capture"}}) {
        LinuxDeviceFacts facts;
        // Put in beforehand to show that a failed parse empties the output and does not leave old
        // facts in it.
        facts.ttys.append(TtyFacts{});
        QString error;
        EXPECT_FALSE(factsFromText(c.text, &facts, &error)) << c.text;
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(facts.ttys.isEmpty());
    }
}

TEST(LinuxDeviceModel, CompositeMicrophoneBecomesFunctionNodesWithEndpointsAndPort) {
    const DeviceSnapshot s = buildDeviceSnapshot(recordedDesk());
    const DeviceNode* device = nodeById(s, "USB\\VID_1209&PID_0010\\TM1-0001");
    ASSERT_TRUE(device);
    // The more specific id, with the revision, comes first.
    EXPECT_EQ(device->hardwareIds, QStringList({"USB\\VID_1209&PID_0010&REV_0100", "USB\\VID_1209&PID_0010"}));
    EXPECT_EQ(device->friendlyName, "Taluma M1");
    // Streaming and CDC data interfaces belong to their functions: two function nodes.
    ASSERT_EQ(device->children.size(), 2);
    const DeviceNode* audio = nodeById(s, device->children.at(0));
    const DeviceNode* serial = nodeById(s, device->children.at(1));
    ASSERT_TRUE(audio && serial);
    // A function takes the number of its first interface: audio starts at 00, and the serial one
    // at 02 because 01 is folded into audio.
    EXPECT_TRUE(audio->instanceId.startsWith("USB\\VID_1209&PID_0010&MI_00\\"));
    EXPECT_EQ(audio->parentInstanceId, device->instanceId);
    EXPECT_EQ(audio->containerId, device->containerId);
    EXPECT_EQ(audio->classGuid.toLower(), "{4d36e96c-e325-11ce-bfc1-08002be10318}");
    // One capture and one render endpoint, both children of the audio function.
    ASSERT_EQ(audio->children.size(), 2);
    EXPECT_TRUE(audio->children.at(0).startsWith("SWD\\MMDEVAPI\\{0.0.1.00000000}.{"));
    EXPECT_TRUE(audio->children.at(1).startsWith("SWD\\MMDEVAPI\\{0.0.0.00000000}.{"));
    // The last 38 characters are the GUID, 36 plus two braces. They must differ because
    // endpointGuidFromId drops the prefix, which would otherwise be the only thing separating
    // capture from render.
    EXPECT_NE(audio->children.at(0).right(38), audio->children.at(1).right(38));
    EXPECT_TRUE(serial->instanceId.startsWith("USB\\VID_1209&PID_0010&MI_02\\"));
    // The port in parentheses is the form comPortFromName reads, so the name has to keep it.
    EXPECT_EQ(serial->friendlyName, "USB Serial Device (/dev/ttyACM0)");
    EXPECT_EQ(s.comPortNodes, QStringList({serial->instanceId}));

    // Three capture endpoints: the two microphones and the onboard card.
    ASSERT_EQ(s.captureEndpoints.size(), 3);
    EXPECT_EQ(s.captureEndpoints.at(0).friendlyName, "Microphone (Taluma M1)");
    EXPECT_EQ(s.captureEndpoints.at(0).containerId, device->containerId);
    EXPECT_EQ(s.captureEndpoints.at(2).friendlyName, "Microphone (HDA Intel PCH)");
    // The onboard card must not share a container with the microphone, or its endpoint would be
    // paired with the USB device.
    EXPECT_NE(s.captureEndpoints.at(2).containerId, device->containerId);
}

TEST(LinuxDeviceModel, ScanOfTheRecordingFindsBothMicrophones) {
    const QList<LogicalDevice> rows =
        test::scan(buildDeviceSnapshot(recordedDesk()), {taluma()});
    ASSERT_EQ(rows.size(), 2);
    const LogicalDevice* withSerial = nullptr;
    const LogicalDevice* withoutSerial = nullptr;
    // Picks the pointer to set by whether the row has a serial port. With exactly two rows, both
    // pointers being set proves there is one of each kind.
    for (const LogicalDevice& d : rows) (d.hasCdc ? withSerial : withoutSerial) = &d;
    ASSERT_TRUE(withSerial && withoutSerial);

    EXPECT_EQ(withSerial->stableDeviceId, "USB-VID_1209&PID_0010-TM1-0001");
    EXPECT_EQ(withSerial->comPort, "/dev/ttyACM0");
    EXPECT_EQ(withSerial->friendlyName, "Microphone (Taluma M1)");
    EXPECT_EQ(withSerial->systemDisplayName, "Microphone (Taluma M1)");
    EXPECT_TRUE(withSerial->endpointActive);
    EXPECT_EQ(withSerial->capabilities, QStringList({"eq", "audio", "mcu.cdc"}));
    // The id is derived, so only its shape is checked: braces around 36 upper-case hex digits and
    // dashes.
    EXPECT_TRUE(QRegularExpression("^\\{[0-9A-F-]{36}\\}$").match(withSerial->deviceId).hasMatch());

    // Without a serial, the last part of the device path, 1-3, stands in for it.
    EXPECT_EQ(withoutSerial->stableDeviceId, "USB-VID_1209&PID_0010-PORT-1-3");
    EXPECT_TRUE(withoutSerial->endpointActive);
    EXPECT_NE(withoutSerial->deviceId, withSerial->deviceId);
}

// Gives the container of the first node whose id starts with the prefix, or an empty string.
// Function nodes have "&MI_" after the PID, so a prefix that ends in a serial or port finds the
// device itself. The loop keeps the temporary snapshot alive while it runs.
QString containerOf(const LinuxDeviceFacts& facts, const QString& instancePrefix) {
    for (const DeviceNode& n : buildDeviceSnapshot(facts).nodes) {
        if (n.instanceId.startsWith(instancePrefix)) return n.containerId;
    }
    return {};
}

TEST(LinuxDeviceModel, IdsFollowTheSerialOrElseThePort) {
    const LinuxDeviceFacts desk = recordedDesk();
    LinuxDeviceFacts moved = desk;
    // Re-plug both microphones into other ports.
    for (UsbDeviceFacts& d : moved.usbDevices) d.devpath.replace("/1-2", "/1-7").replace("/1-3", "/1-8");
    // Interfaces and sound cards carry the same port in their paths, so they have to move together
    // with their device.
    for (UsbInterfaceFacts& i : moved.interfaces) i.devpath.replace("/1-2", "/1-7").replace("/1-3", "/1-8");
    for (SoundCardFacts& c : moved.soundCards) c.devpath.replace("/1-2", "/1-7").replace("/1-3", "/1-8");

    const QString serialNode = "USB\\VID_1209&PID_0010\\TM1-0001";
    // Without this check, two failed lookups would both be empty and the equality below would
    // pass.
    EXPECT_FALSE(containerOf(desk, serialNode).isEmpty());
    EXPECT_EQ(containerOf(desk, serialNode), containerOf(moved, serialNode));
    // A device known only by its port counts as a different one after a move, unlike the one with
    // a serial above.
    EXPECT_NE(containerOf(desk, "USB\\VID_1209&PID_0010\\PORT-1-3"), containerOf(moved, "USB\\VID_1209&PID_0010\\PORT-1-8"));
    // The same machine scanned twice gives the same ids.
    EXPECT_EQ(buildDeviceSnapshot(desk).captureEndpoints.at(0).id, buildDeviceSnapshot(desk).captureEndpoints.at(0).id);
}

// A backslash separates the parts of an instance id, so it cannot appear inside one. A comma, a
// control character, non-ASCII letters and a blank are refused as well, and each device falls back
// to its port: "/devices/usb1/1-9" gives PORT-1-9.
TEST(LinuxDeviceModel, SerialsThatCannotNameAnInstanceAreTreatedAsMissing) {
    for (const char* serial : {"bad,serial", "back\\slash", "tab\there", "\xc3\xa9t\xc3\xa9", " "}) {
        LinuxDeviceFacts facts;
        UsbDeviceFacts d;
        d.devpath = "/devices/usb1/1-9";
        d.vendorId = 0x1209;
        d.productId = 0x0010;
        d.serial = QString::fromUtf8(serial);
        facts.usbDevices.append(d);
        const DeviceSnapshot s = buildDeviceSnapshot(facts);
        ASSERT_EQ(s.nodes.size(), 1);
        EXPECT_EQ(s.nodes.first().instanceId, "USB\\VID_1209&PID_0010\\PORT-1-9") << serial;
    }
}

TEST(LinuxDeviceModel, ProblemNumbers) {
    LinuxDeviceFacts facts = recordedDesk();
    // Device 1 is the microphone without a serial, so its node is looked up by port below.
    facts.usbDevices[1].authorized = false;
    // Interface 0 starts the audio function, so the missing driver must mark that child node with
    // 28, while an unauthorized device gets 22 on its own node.
    facts.interfaces[0].driver.clear();
    const DeviceSnapshot s = buildDeviceSnapshot(facts);
    const DeviceNode* unauthorized = nodeById(s, "USB\\VID_1209&PID_0010\\PORT-1-3");
    ASSERT_TRUE(unauthorized);
    EXPECT_TRUE(unauthorized->hasProblem);
    EXPECT_EQ(unauthorized->problemNumber, 22);
    const QString audio = nodeById(s, "USB\\VID_1209&PID_0010\\TM1-0001")->children.at(0);
    EXPECT_TRUE(nodeById(s, audio)->hasProblem);
    EXPECT_EQ(nodeById(s, audio)->problemNumber, 28);
    // A problem is only recorded on the node; both microphones still give a row.
    EXPECT_EQ(test::scan(s, {taluma()}).size(), 2);
}

}  // namespace
}  // namespace kavo::device::linux_platform
