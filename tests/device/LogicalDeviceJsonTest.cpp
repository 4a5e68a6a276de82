/*
 * Checks the JSON form of a logical device: its key set, the hex spelling of the USB ids, the
 * model fallback and the order of lists. Each test fills a LogicalDevice by hand and converts it
 * directly, so no scan or hardware takes part. The tests share no state and can run in any order.
 */
#include "device/LogicalDeviceJson.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace kavo;
using namespace kavo::device;

namespace {

TEST(LogicalDeviceJson, EmptyListGivesEmptyArray) {
    EXPECT_TRUE(logicalDevicesToJson({}).isEmpty());
}

TEST(LogicalDeviceJson, HasExactlyTheEighteenKeysWhateverTheInternalFlags) {
    LogicalDevice d;
    // These three fields have no key in the JSON, so setting them must leave the key set
    // unchanged.
    d.endpointChecked = true;
    d.endpointActive = true;
    d.problemCode = 28;
    const QJsonObject o = logicalDeviceToJson(d);
    QStringList keys = o.keys();
    keys.sort();
    QStringList expected{"deviceId", "endpointId", "stableDeviceId", "hardwareInstanceId",
                         "endpointInstanceId", "vid", "pid", "model", "friendlyName",
                         "systemDisplayName", "uiUrl", "pluginId", "deviceKey", "defaultConfigPath",
                         "comPort", "hasAudio", "hasCdc", "capabilities"};
    // Both lists are sorted, so only an added, dropped or renamed key fails the comparison, not a
    // different key order.
    expected.sort();
    EXPECT_EQ(keys, expected);
}

TEST(LogicalDeviceJson, VidAndPidAreFourLowerCaseHexDigits) {
    struct Case { quint16 value; const char* text; };
    // 0x0A1B needs both rules at once, a leading zero and lower case letters; 0 still has to give
    // four digits.
    for (const Case& c : {Case{0, "0x0000"}, Case{0xABCD, "0xabcd"}, Case{0x0A1B, "0x0a1b"}}) {
        LogicalDevice d;
        d.vid = c.value;
        d.pid = c.value;
        const QJsonObject o = logicalDeviceToJson(d);
        EXPECT_EQ(o.value("vid").toString(), c.text);
        EXPECT_EQ(o.value("pid").toString(), c.text);
    }
}

TEST(LogicalDeviceJson, ModelFallsBackToFriendlyName) {
    LogicalDevice d;
    // model is still empty here, which is what makes the JSON take friendlyName for it.
    d.friendlyName = "Mic X";
    EXPECT_EQ(logicalDeviceToJson(d).value("model").toString(), "Mic X");
    EXPECT_EQ(logicalDeviceToJson(d).value("friendlyName").toString(), "Mic X");
    d.model = "Taluma M1";
    EXPECT_EQ(logicalDeviceToJson(d).value("model").toString(), "Taluma M1");
}

TEST(LogicalDeviceJson, CopiesFieldsAndKeepsListOrder) {
    LogicalDevice a;
    a.deviceId = "{A}";
    a.comPort = "/dev/ttyACM0";
    a.hasAudio = true;
    a.hasCdc = true;
    // Not in alphabetical order, so an array that came out sorted would fail the comparison below.
    a.capabilities = {"zeta", "audio", "mcu.cdc"};
    LogicalDevice b;
    b.deviceId = "{B}";
    const QJsonArray array = logicalDevicesToJson({a, b});
    ASSERT_EQ(array.size(), 2);
    const QJsonObject first = array.at(0).toObject();
    EXPECT_EQ(first.value("deviceId").toString(), "{A}");
    EXPECT_EQ(first.value("comPort").toString(), "/dev/ttyACM0");
    EXPECT_TRUE(first.value("hasAudio").toBool());
    EXPECT_TRUE(first.value("hasCdc").toBool());
    EXPECT_EQ(first.value("capabilities").toArray(), QJsonArray({"zeta", "audio", "mcu.cdc"}));
    EXPECT_EQ(array.at(1).toObject().value("deviceId").toString(), "{B}");
}

}  // namespace
