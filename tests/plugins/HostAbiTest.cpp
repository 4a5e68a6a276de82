// The binary contract across the library boundary: a separately built plug-in calls every host
// slot, and the host must receive each call in its own slot with its arguments intact; the
// runtime must receive the device record field for field.

#include "PluginTestSupport.h"
#include "plugins/DevicePluginManager.h"

#include <gmock/gmock.h>

using namespace kavo;
using namespace kavo::test;

namespace {

// Drives one message through the manager into the loaded library, whose callHost operation calls
// back into the recording host. The host stores each call as one JSON object with its slot number
// and name, so two swapped slots or two swapped arguments show up as unequal objects.
TEST(HostAbi, EveryHostSlotCalledFromALoadedLibraryArrivesWithItsArguments) {
    PluginFolders folders;
    folders.addPlugin("rec", PluginFolders::validManifest("Rec"));
    DevicePluginManager manager;
    ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    RecordingHost host;
    // This document is what slot 6 must answer. The plug-in later reports {"stored": 1} although
    // slot 7 has replaced the document with {"rev": 7} by then, so the report also shows that the
    // answer was read before the replacement.
    host.setDocument("D1", {{"stored", 1}});
    manager.setHost(&host);
    manager.updateLogicalDevices({makeDevice("D1", "Rec")});

    ASSERT_TRUE(manager.handleMessage("D1", {{"op", "callHost"}}));

    // Slots 1 to 13 in order, then slot 1 once more with the answers. Whole objects are compared,
    // so a missing or additional key fails as well as a wrong value. The list is complete: a host
    // call made while the devices are being set up would shift it and fail the test.
    const QList<QJsonObject> expected = {
        {{"slot", 1}, {"name", "pushToWeb"}, {"message", QJsonObject{{"op", "hello"}, {"n", 1}}}},
        {{"slot", 2}, {"name", "emitEvent"}, {"deviceId", "D1"}, {"target", "plugin"},
         {"event", "runtimeActivated"}, {"payload", QJsonObject{{"k", "v"}}}},
        {{"slot", 3}, {"name", "applyDelta"}, {"deviceId", "D1"}, {"target", "apo"}, {"path", "/p/q"},
         {"value", -18}},
        {{"slot", 4}, {"name", "forwardRouteSet"}, {"deviceId", "D1"},
         {"path", "/profiles/A/compressor/threshold_db"}, {"value", -18.5}, {"target", "apo"},
         {"endpointId", "{0.0.1.00000000}.{ABC}"}},
        {{"slot", 5}, {"name", "forwardRouteGet"}, {"deviceId", "D1"}, {"path", "/apo/x"}, {"endpointId", "EP"}},
        {{"slot", 6}, {"name", "cacheRoot"}, {"deviceId", "D1"}},
        {{"slot", 7}, {"name", "replaceCacheRoot"}, {"deviceId", "D1"}, {"root", QJsonObject{{"rev", 7}}},
         {"bumpRevision", true}},
        {{"slot", 8}, {"name", "pushDeviceState"}, {"deviceId", "D1"}, {"source", "plugin/set"}},
        {{"slot", 9}, {"name", "deviceHealth"}},
        {{"slot", 10}, {"name", "currentDeviceId"}},
        {{"slot", 11}, {"name", "switchToShellMode"}},
        {{"slot", 12}, {"name", "switchToDeviceMode"}, {"deviceId", "D1"}},
        {{"slot", 13}, {"name", "runUpdaterFromUi"}, {"componentId", "comp"}, {"mode", "check"},
         {"requestId", "req-1"}, {"page", "recording"}, {"background", true}},
        // What the three value-returning slots answered, as the plug-in saw it.
        {{"slot", 1}, {"name", "pushToWeb"},
         {"message", QJsonObject{{"op", "hostResults"}, {"cacheRoot", QJsonObject{{"stored", 1}}},
                                 {"deviceHealth", host.health}, {"currentDeviceId", "CURRENT"}}}},
    };
    // The size is asserted, not just expected, because the loop below indexes host.calls by
    // positions taken from expected.
    ASSERT_EQ(host.calls.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(host.calls[i], expected[i]) << "call " << i;
}

// Gives the record fields recognisable values, then reads back what the runtime inside the library
// recorded when it was activated.
TEST(HostAbi, RuntimeReceivesTheDeviceRecordFieldForField) {
    PluginFolders folders;
    folders.addPlugin("rec", PluginFolders::validManifest("Rec"));
    DevicePluginManager manager;
    ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    // Must come after initialize(): the journal only attaches to a library that is already loaded,
    // and stays empty otherwise.
    RecordingJournal journal(folders.folder("rec") + "/librecording.so");

    LogicalDevice device = makeDevice("{ID}", "Rec");
    device.model = "Model";
    device.uiUrl = "http://u/";
    device.deviceKey = "TalumaM1";
    device.defaultConfigPath = "/d.json";
    device.vid = 0x1209;
    device.pid = 0x0010;
    device.problemCode = -28;
    device.hasCdc = true;
    device.comPort = "/dev/ttyACM0";
    device.capabilities = {"audio", "mcu.cdc"};
    manager.updateLogicalDevices({device});
    // The result is dropped on purpose: entries from loading and from the device update are not
    // wanted in the check below.
    journal.take();
    manager.onDeviceActivated("{ID}");

    // If nothing was recorded, last() yields an undefined value and toObject() an empty object, so
    // the checks below fail without a crash.
    const QJsonObject call = journal.take().last().toObject();
    EXPECT_EQ(call["call"], "onDeviceActivated");
    const std::pair<const char*, QJsonValue> fields[] = {
        {"deviceId", "{ID}"}, {"endpointId", "EP-{ID}"}, {"model", "Model"}, {"uiUrl", "http://u/"},
        {"pluginId", "Rec"}, {"deviceKey", "TalumaM1"}, {"defaultConfigPath", "/d.json"},
        {"vid", 0x1209}, {"pid", 0x0010}, {"problemCode", -28}, {"hasCdc", true},
        {"comPort", "/dev/ttyACM0"}, {"capabilities", QJsonArray{"audio", "mcu.cdc"}},
    };
    for (const auto& [field, value] : fields)
        EXPECT_EQ(call[QLatin1String(field)], value) << field;
}

}  // namespace
