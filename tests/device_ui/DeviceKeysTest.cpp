// The normal forms of device keys and ids, with the examples they were written for.
#include "device/DeviceKeys.h"

#include <gtest/gtest.h>

#include <QJsonObject>

namespace {

using namespace kavo;
using namespace kavo::device;

// Checks the text rules behind device identity: how keys, endpoint ids and folder names are
// brought to a normal form, which id a device answers with, and how a new registered id is
// numbered. Text rules run from a table whose rows pair a function with an input and its expected
// result; the numbering test has a table of its own, with a registry object in each row. The tests
// keep no state between them, so they can run in any order.
struct TextCase {
    const char* name;
    QString (*function)(QString);
    QString input;
    QString expected;
};

TEST(DeviceKeys, NormalFormsOfKeysEndpointsAndFolderIds) {
    // Pairs of dots are replaced from the left, one underscore a pair, and a single dot left over
    // stays: x...y gives X_.Y, x....y gives X__Y. In ../.. the two pairs and the solidus each turn
    // into one underscore, so no parent step is left in the folder name.
    const TextCase cases[] = {
        {"key: blanks around", normalizeDeviceKey, "  Taluma M1  ", "TalumaM1"},
        {"key: dash and dot", normalizeDeviceKey, "Taluma-M1.v2", "TalumaM1v2"},
        {"key: every removed character", normalizeDeviceKey, "a-b.c/d e", "abcde"},
        {"key: reverse solidus", normalizeDeviceKey, "a\\b", "ab"},
        {"key: tab inside stays", normalizeDeviceKey, "a\tb", "a\tb"},
        {"key: empty", normalizeDeviceKey, "", ""},
        {"endpoint: trailing GUID", normalizeEndpointId, " {0.0.1.00000000}.{a1b2c3d4-0000-1111-2222-333344445555} ",
         "{A1B2C3D4-0000-1111-2222-333344445555}"},
        {"endpoint: no GUID", normalizeEndpointId, "usb#abc", "USB#ABC"},
        {"endpoint: GUID not at the end", normalizeEndpointId, "{a1b2c3d4-0000-1111-2222-333344445555}x",
         "{A1B2C3D4-0000-1111-2222-333344445555}X"},
        {"endpoint: blanks only", normalizeEndpointId, "   ", ""},
        {"sanitise: path characters", sanitizePathComponent, " usb-vid_1234&pid_5678-ab:c ", "USB-VID_1234&PID_5678-AB_C"},
        {"sanitise: double dot", sanitizePathComponent, "a..b", "A_B"},
        {"sanitise: solidus and colon", sanitizePathComponent, "a/b:c", "A_B_C"},
        {"sanitise: climbing up", sanitizePathComponent, "../..", "___"},
        {"sanitise: three dots", sanitizePathComponent, "x...y", "X_.Y"},
        {"sanitise: four dots", sanitizePathComponent, "x....y", "X__Y"},
        {"sanitise: empty", sanitizePathComponent, "", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.function(c.input).toStdString(), c.expected.toStdString());
    }
}

TEST(DeviceKeys, GuidIdsVidPidTextAndStableIds) {
    EXPECT_TRUE(isGuidId("a1b2c3d4-0000-1111-2222-333344445555"));
    EXPECT_TRUE(isGuidId(" A1B2C3D4-0000-1111-2222-333344445555 "));
    EXPECT_FALSE(isGuidId("{A1B2C3D4-0000-1111-2222-333344445555}"));
    EXPECT_FALSE(isGuidId("USB-VID_1234&PID_5678-01"));

    EXPECT_EQ(vidPidText(0), "0x0000");
    EXPECT_EQ(vidPidText(0xABCD), "0xabcd");
    EXPECT_EQ(vidPidText(0x1A2B), "0x1a2b");
    EXPECT_EQ(vidPidText(5), "0x0005");

    LogicalDevice device;
    device.deviceId = "{ABC}";
    // A stable id of blanks counts as none, so the device id answers instead. Once a real one is
    // set it wins, and comes back in upper case.
    device.stableDeviceId = "   ";
    EXPECT_EQ(stableIdForDevice(device), "{ABC}");
    device.stableDeviceId = "usb-vid_1209&pid_0010-sn1";
    EXPECT_EQ(stableIdForDevice(device), "USB-VID_1209&PID_0010-SN1");

    EXPECT_EQ(shellDeviceId(), "__shell__");
    EXPECT_EQ(stringForDevice({{"a", "x"}}, "a"), "x");
    EXPECT_EQ(stringForDevice({{"a", "x"}}, "b"), "");
}

TEST(DeviceKeys, RegisteredIdsTakeTheFirstFreeNumber) {
    QJsonObject taken999;
    // Width 3 with zero fill turns 7 into 007, so the loop takes every id from 001 to 999. The
    // next number no longer fits three digits and is written in full, as 1000.
    for (int n = 1; n <= 999; ++n) taken999.insert(QStringLiteral("TALUMAM1-%1").arg(n, 3, 10, QLatin1Char('0')), QJsonObject());
    const struct {
        const char* name;
        QString key;
        QJsonObject devices;
        QString expected;
    } cases[] = {
        {"empty registry", "Taluma M1", {}, "TALUMAM1-001"},
        {"two taken", "Taluma M1", {{"TALUMAM1-001", QJsonObject()}, {"TALUMAM1-002", QJsonObject()}}, "TALUMAM1-003"},
        {"taken through another entry's id", "Taluma M1",
         {{"TALUMAM1-001", QJsonObject()}, {"TALUMAM1-002", QJsonObject()},
          {"OTHER", QJsonObject{{"registeredDeviceId", "talumam1-003"}}}},
         "TALUMAM1-004"},
        {"empty key", "", {}, "DEVICE-001"},
        {"key that normalises to nothing", "--", {}, "DEVICE-001"},
        {"four digits after 999", "Taluma M1", taken999, "TALUMAM1-1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makeRegisteredDeviceId(c.key, c.devices).toStdString(), c.expected.toStdString());
    }
    // The match is on the id inside the entry, whatever its key, and ignores case. A blank id
    // matches nothing, even when an entry has no id of its own.
    EXPECT_TRUE(registryHasId({{"OTHER", QJsonObject{{"registeredDeviceId", "talumam1-003"}}}}, "TALUMAM1-003"));
    EXPECT_FALSE(registryHasId({{"X", QJsonObject()}}, "  "));
}

}  // namespace
