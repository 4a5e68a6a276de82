/*
 * Checks the endpoint side of discovery apart from the full scan. Capture endpoints are either
 * turned directly into rows by matching them to known models, or gathered as candidates for
 * containers that a USB scan has already found. The candidate step therefore needs
 * scanContainersByVidPid to fill the container map first. Two tree lookups, for an endpoint's
 * registry name and a node's parent, are tested on their own and answer with an empty string when
 * nothing fits.
 */
#include "DeviceTestSupport.h"

#include "device/discovery/ContainerScan.h"
#include "device/discovery/EndpointDiscovery.h"

namespace kavo::device {
namespace {

using test::deskMic;
using test::loadFixture;

// The name test looks for the model inside the friendly name and ignores case, so "Desk Mic One"
// fits "Microphone (DESK MIC ONE)".
TEST(CaptureEndpoints, EndpointRowsMatchByVidPidOrByModelName) {
    bool enumerated = false;
    const QList<LogicalDevice> rows =
        collectKnownCaptureEndpointDevices(DeviceTree(loadFixture("endpoints-only.json")), {deskMic()}, &enumerated);
    EXPECT_TRUE(enumerated);
    // The clone names the model but its VID/PID is nobody's; the nameless and the disabled
    // endpoints never become rows.
    ASSERT_EQ(rows.size(), 2);

    const LogicalDevice& byName = rows.at(0);
    EXPECT_EQ(byName.deviceId, "{E1000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(byName.endpointId, byName.deviceId);
    EXPECT_EQ(byName.vid, 0x1A2B);  // the entry's, since the name decided
    EXPECT_EQ(byName.pid, 0x3C4D);
    // Made from the endpoint's container id with the braces removed.
    EXPECT_EQ(byName.stableDeviceId, "E1C00000-0000-0000-0000-000000000001");
    EXPECT_EQ(byName.endpointInstanceId, "SWD\\MMDEVAPI\\{0.0.1.00000000}.{E1000000-0000-0000-0000-000000000001}");
    // The endpoint's own spelling is kept here, while the model below is spelled as in the known
    // entry.
    EXPECT_EQ(byName.friendlyName, "Microphone (DESK MIC ONE)");
    EXPECT_EQ(byName.model, "Desk Mic One");
    EXPECT_EQ(byName.deviceKey, "DeskMic");
    EXPECT_TRUE(byName.hasAudio);
    EXPECT_EQ(byName.capabilities, QStringList({"eq", "audio"}));
    EXPECT_TRUE(byName.hardwareInstanceId.isEmpty());

    // VID/PID found only on the parent of the endpoint's node.
    const LogicalDevice& byParent = rows.at(1);
    EXPECT_EQ(byParent.deviceId, "{E1000000-0000-0000-0000-000000000003}");
    EXPECT_EQ(byParent.stableDeviceId, byParent.deviceId);  // no container id
    // This name contains no known model, so only the VID and PID can have matched.
    EXPECT_EQ(byParent.friendlyName, "Headset");
}

TEST(CaptureEndpoints, FirstFittingKnownEntryWinsAndDuplicatesAreDropped) {
    DeviceSnapshot s = loadFixture("endpoints-only.json");
    // The same endpoint listed twice must still give one row.
    s.captureEndpoints.append(s.captureEndpoints.first());
    bool enumerated = false;
    const QList<LogicalDevice> rows = collectKnownCaptureEndpointDevices(
        DeviceTree(s), {deskMic(0x1111, 0x2222, "mic one"), deskMic()}, &enumerated);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).vid, 0x1111);  // "mic one" is found in the name first
    EXPECT_EQ(rows.at(1).vid, 0x1A2B);
}

// An empty result is ambiguous, so the flag says whether the endpoints were really read. With no
// known models it is false even though listing would have worked.
TEST(CaptureEndpoints, EnumerationFlag) {
    struct Case { const char* what; bool listed; QList<KnownDeviceUiMap> known; bool expected; };
    for (const Case& c : {Case{"no endpoints at all", true, {deskMic()}, true},
                          Case{"endpoints cannot be listed", false, {deskMic()}, false},
                          Case{"nothing to look for", true, {}, false}}) {
        DeviceSnapshot s;
        s.endpointsEnumerated = c.listed;
        bool enumerated = false;
        EXPECT_TRUE(collectKnownCaptureEndpointDevices(DeviceTree(s), c.known, &enumerated).isEmpty()) << c.what;
        EXPECT_EQ(enumerated, c.expected) << c.what;
    }
}

TEST(CaptureEndpoints, CandidatesBelongToFoundContainersSortedAndUnique) {
    DeviceSnapshot s = loadFixture("two-mics.json");
    // A nameless endpoint is no row of its own, but still a candidate of its container.
    s.captureEndpoints[0].friendlyName.clear();
    s.captureEndpoints.append(s.captureEndpoints.at(1));
    CaptureEndpoint stranger;
    stranger.id = "{0.0.1.00000000}.{dddddddd-0000-0000-0000-000000000000}";
    // No USB node found by the scan has this container, so its endpoint must be left out.
    stranger.containerId = "{7b2c3d4e-0000-1111-2222-333344445555}";
    s.captureEndpoints.append(stranger);
    const DeviceTree tree(s);
    ContainerMap containers;
    DevicesByContainer byContainer;
    // Has to run before the collection below, which keeps only endpoints whose container is in
    // this map.
    scanContainersByVidPid(tree, {deskMic()}, &containers, &byContainer);

    const QList<EndpointCandidate> candidates = collectAudioEndpointsForKnownContainers(tree, containers);
    ASSERT_EQ(candidates.size(), 2);
    EXPECT_EQ(candidates.at(0).containerId, "{1B2C3D4E-0000-1111-2222-333344445555}");
    EXPECT_EQ(candidates.at(0).endpointId, "{ABCDEF01-2345-6789-ABCD-EF0123456789}");
    EXPECT_EQ(candidates.at(1).containerId, "{2B2C3D4E-0000-1111-2222-333344445555}");
    EXPECT_EQ(candidates.at(1).endpointId, "{BBCDEF01-2345-6789-ABCD-EF0123456789}");
    EXPECT_TRUE(candidates.at(1).friendlyName.isEmpty());
    EXPECT_EQ(candidates.at(0).priority, 0);
    // With an empty map nothing is collected, although the tree still holds endpoints.
    EXPECT_TRUE(collectAudioEndpointsForKnownContainers(tree, {}).isEmpty());
}

// The full id and the bare GUID in lower case find the same entry. This endpoint is a capture one
// and answers only to flow 1; flows 0 and 2 give an empty name.
TEST(CaptureEndpoints, RegistryFriendlyNameByFlow) {
    const DeviceTree tree(loadFixture("composite.json"));
    const QString id = "{0.0.1.00000000}.{ABCDEF01-2345-6789-ABCD-EF0123456789}";
    EXPECT_EQ(endpointRegistryFriendlyName(tree, id, 1), "Desk Mic One Microphone");
    EXPECT_EQ(endpointRegistryFriendlyName(tree, "{abcdef01-2345-6789-abcd-ef0123456789}", 1), "Desk Mic One Microphone");
    EXPECT_EQ(endpointRegistryFriendlyName(tree, id, 0), "");
    EXPECT_EQ(endpointRegistryFriendlyName(tree, id, 2), "");
    EXPECT_EQ(endpointRegistryFriendlyName(tree, "", 1), "");
}

TEST(CaptureEndpoints, ParentInstanceId) {
    const DeviceTree tree(loadFixture("composite.json"));
    // Spaces and case in the query do not matter; the parent comes back in its canonical
    // upper-case form.
    EXPECT_EQ(parentInstanceId(tree, " usb\\vid_1a2b&pid_3c4d&mi_00\\6&1f2e3d&0&0000 "), "USB\\VID_1A2B&PID_3C4D\\SN001");
    // The composite device is the top of this tree, so it has no parent to report.
    EXPECT_EQ(parentInstanceId(tree, "USB\\VID_1A2B&PID_3C4D\\SN001"), "");
    EXPECT_EQ(parentInstanceId(tree, "NOT\\THERE"), "");
    EXPECT_EQ(parentInstanceId(tree, ""), "");
}

}  // namespace
}  // namespace kavo::device
