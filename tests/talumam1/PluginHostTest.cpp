// The staged plug-in as the agent loads it: through the plug-in manager, from the program folder.
#include "plugins/DevicePluginManager.h"

#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <QUrl>

using namespace kavo;

namespace {

// Runs against a staged program folder named by KAVO_PROGRAM_DIR, which has to be set in the
// environment. The devices folder is derived from it, and the manager must find the plug-in there.
TEST(TalumaM1Staged, LoadsThroughThePluginManagerAndAttachesItsHost) {
    const QString program = qEnvironmentVariable("KAVO_PROGRAM_DIR");
    DevicePluginManager manager;
    ASSERT_TRUE(manager.initialize(program + "/plugins/devices", program, QUrl("http://127.0.0.1:8123/")));

    DevicePluginMetadata metadata;
    ASSERT_TRUE(manager.pluginMetadata("TalumaM1", &metadata));
    EXPECT_EQ(metadata.name, "Taluma M1");
    EXPECT_EQ(metadata.deviceKey, "TalumaM1");
    // The page address is built on the base URL given to initialize; the library's own metadata
    // leaves it empty, as it does the vendor and product ids checked next.
    EXPECT_EQ(metadata.uiUrl, "http://127.0.0.1:8123/plugins/devices/talumam1/ui/index.html");
    ASSERT_EQ(metadata.vidpids.size(), 1);
    EXPECT_EQ(metadata.vidpids[0].vid, 0x1209);
    EXPECT_EQ(metadata.vidpids[0].pid, 0x0010);

    bool known = false;
    for (const KnownDeviceUiMap& map : manager.knownDeviceUiMaps())
        known = known || (map.vid == 0x1209 && map.pid == 0x0010 && map.pluginId == "TalumaM1");
    EXPECT_TRUE(known);

    LogicalDevice device;
    device.deviceId = "{DEV}";
    device.pluginId = "TalumaM1";
    device.deviceKey = "TalumaM1";
    // The device has to be known before the message arrives, since the message names it only by
    // its id.
    manager.updateLogicalDevices({device});
    RecordingHost host;
    host.documents.insert("{DEV}", QJsonObject{{"activeProfile", "P"}, {"profiles", QJsonObject{{"P", QJsonObject()}}}});
    manager.setHost(&host);
    EXPECT_TRUE(manager.handleMessage("{DEV}", QJsonObject{{"op", "uiReady"}}));
    // The list is exact and in order: attaching the host causes no call, and uiReady causes these
    // two.
    EXPECT_EQ(host.slotNames(), (QStringList{"pushToWeb", "pushDeviceState"}));
}

}  // namespace
