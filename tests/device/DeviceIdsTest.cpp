/*
 * Checks the text helpers that bring endpoint ids, instance ids and port names into one canonical
 * form, so that later comparisons and keys agree. The tests are mostly tables of input and exact
 * output, with the input printed on failure. They also fix what happens to text of an unexpected
 * shape, which differs by helper: some return it, some complete it and some give an empty string.
 */
#include "device/discovery/ContainerScan.h"
#include "device/discovery/DeviceDiscovery.h"
#include "device/discovery/DeviceIds.h"

#include <gtest/gtest.h>

namespace kavo::device {
namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

// Only a well-formed GUID at the very end is cut out and put in upper case. Other text is trimmed
// but keeps its case.
TEST(DeviceIds, EndpointGuidFromId) {
    for (const TextCase& c : {
             TextCase{" {0.0.1.00000000}.{abcdef01-2345-6789-abcd-ef0123456789} ", "{ABCDEF01-2345-6789-ABCD-EF0123456789}"},
             TextCase{"{ABCDEF01-2345-6789-ABCD-EF0123456789}", "{ABCDEF01-2345-6789-ABCD-EF0123456789}"},
             TextCase{"NOGUID", "NOGUID"},
             TextCase{"  ", ""},
             // A trailing GUID that is not at the very end, or is one digit short, is kept whole.
             TextCase{"{abcdef01-2345-6789-abcd-ef0123456789}.x", "{abcdef01-2345-6789-abcd-ef0123456789}.x"},
             TextCase{"{0.0.1.00000000}.{abcdef01-2345-6789-abcd-ef012345678}", "{0.0.1.00000000}.{abcdef01-2345-6789-abcd-ef012345678}"},
         }) {
        EXPECT_EQ(endpointGuidFromId(c.input), c.expected) << c.input;
    }
}

// Unlike endpointGuidFromId, this drops the braces and puts any text in upper case without
// checking that it is a GUID, so " x " becomes "X".
TEST(DeviceIds, NormalizeGuidText) {
    for (const TextCase& c : {
             TextCase{"{abcdef01-2345-6789-abcd-ef0123456789}", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
             TextCase{" abcdef01-2345-6789-abcd-ef0123456789 ", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
             TextCase{"{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-000000000000"},
             TextCase{" x ", "X"},
             TextCase{"", ""},
         }) {
        EXPECT_EQ(normalizeGuidText(c.input), c.expected) << c.input;
    }
}

TEST(DeviceIds, EndpointInstanceIdFor) {
    struct Case { const char* instanceId; const char* endpointId; const char* expected; };
    for (const Case& c : {
             Case{" swd\\mmdevapi\\{0.0.1.00000000}.{ab} ", "{0.0.1.00000000}.{cd}", "SWD\\MMDEVAPI\\{0.0.1.00000000}.{AB}"},
             Case{"", " {0.0.1.00000000}.{ab} ", "SWD\\MMDEVAPI\\{0.0.1.00000000}.{AB}"},
             Case{"plain", "", "SWD\\MMDEVAPI\\PLAIN"},
             Case{"", "", ""},
         }) {
        EXPECT_EQ(endpointInstanceIdFor(c.instanceId, c.endpointId), c.expected) << c.instanceId;
    }
}

TEST(DeviceIds, ParseVidPid) {
    struct Case { const char* text; bool found; quint16 vid; quint16 pid; };
    for (const Case& c : {
             Case{"USB\\VID_1A2B&PID_3C4D&MI_00\\6&1F2E3D&0&0000", true, 0x1A2B, 0x3C4D},
             Case{"USB\\VID_abcd&PID_00c4", true, 0xABCD, 0x00C4},
             Case{"usb\\vid_1a2b&pid_3c4d", false, 0, 0},   // the tags must be upper case
             Case{"USB\\VID_1A2&PID_3C4D", false, 0, 0},
             Case{"SWD\\MMDEVAPI\\{0.0.1.00000000}", false, 0, 0},
         }) {
        // Fresh zeros for each case, so a failed parse can be seen to leave no number behind.
        quint16 vid = 0;
        quint16 pid = 0;
        EXPECT_EQ(parseVidPid(c.text, &vid, &pid), c.found) << c.text;
        EXPECT_EQ(vid, c.vid) << c.text;
        EXPECT_EQ(pid, c.pid) << c.text;
    }
    // Null outputs are allowed, for callers that only ask whether the numbers are present.
    EXPECT_TRUE(parseVidPid("VID_0001&PID_0002", nullptr, nullptr));
}

TEST(DeviceIds, FourHexDigitsInEitherCase) {
    EXPECT_EQ(hex4Upper(0x1a2b), "1A2B");
    EXPECT_EQ(hex4Lower(0x1A2B), "1a2b");
    // Short values are padded with zeros: 0x00f is 15 and gives "000F".
    EXPECT_EQ(hex4Upper(0x00f), "000F");
    EXPECT_EQ(hex4Lower(0xffff), "ffff");
}

TEST(DeviceIds, LogicalDeviceKeyTrimsAndCases) {
    LogicalDevice d;
    d.vid = 0x1A2B;
    d.pid = 0x00C4;
    d.stableDeviceId = " sn1 ";
    // The outer parts are trimmed and put in upper case while the VID and PID stay in lower case,
    // so keys built elsewhere must follow the same mix to match.
    EXPECT_EQ(logicalDeviceKey(" {ab} ", d), "{AB}|1a2b:00c4|SN1");
}

// Only a plain path under /dev/ in parentheses is accepted. A COM name, a ".." step or a semicolon
// gives an empty string, not a shortened path.
TEST(DeviceIds, ComPortFromName) {
    for (const TextCase& c : {
             TextCase{"USB Serial Device (/dev/ttyACM0)", "/dev/ttyACM0"},
             TextCase{"Taluma M1 (/dev/pts/7)", "/dev/pts/7"},
             TextCase{"USB Serial Device (COM12)", ""},
             TextCase{"USB Serial Device", ""},
             TextCase{"Evil (/dev/../etc/passwd)", ""},
             TextCase{"Evil (/dev/tty0;rm)", ""},
         }) {
        EXPECT_EQ(comPortFromName(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace kavo::device
