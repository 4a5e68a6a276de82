// Forwarding device operations to the runtimes of loaded plug-ins: which calls create the one
// runtime of a plug-in, the device table, virtual devices, host registration and shutdown.

#include "PluginTestSupport.h"
#include "plugins/DevicePluginManager.h"

#include <functional>

#include <gmock/gmock.h>

using namespace kavo;
using namespace kavo::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// One loaded recording plug-in "Rec" with two devices, D1 and D2, in the device table.
class Forwarding : public ::testing::Test {
protected:
    // Loads the plug-in without registering a host, so tests that need one call setHost
    // themselves. GoogleTest skips the test body when an ASSERT fails here, so the tests can use
    // `journal` without checking it.
    void SetUp() override {
        QJsonObject manifest = PluginFolders::validManifest("Rec");
        manifest["deviceKey"] = "RecKey";
        manifest["capabilities"] = QJsonArray{"audio", "eq"};
        folders.addPlugin("rec", manifest);
        ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
        // The journal opens the library copy inside the plug-in folder, the same file the manager
        // has just loaded, so both work on one mapped library and one journal.
        journal = std::make_unique<RecordingJournal>(folders.folder("rec") + "/librecording.so");
        ASSERT_TRUE(journal->isOpen());
        // Drops what was recorded while the plug-in was loaded. The tests compare exact call lists
        // and indexes, and some expect "create" as the very first entry.
        journal->take();
        manager.updateLogicalDevices({makeDevice("D1", "Rec"), makeDevice("D2", "Rec")});
    }

    // Declared first and therefore destroyed last, so the temporary folder with the library
    // outlives the manager and the journal that use it.
    PluginFolders folders;
    DevicePluginManager manager;
    std::unique_ptr<RecordingJournal> journal;
    RecordingHost host;
};

// One row of the table below. `runtimeCall` is the name that the journal shows, which differs from
// `name` for the virtual forms: handleVirtualMessage arrives at the runtime as "handleMessage".
struct Operation {
    const char* name;
    std::function<bool(DevicePluginManager&)> call;
    bool createsRuntime;
    const char* runtimeCall;
};

// GoogleTest finds this by argument-dependent lookup and prints the operation's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

class RuntimeCreation : public Forwarding, public ::testing::WithParamInterface<Operation> {};

// Runs once per table row on a fresh fixture, so no runtime exists when the operation is called.
// Both branches check the journal, since the return value alone would not show whether a runtime
// was made.
TEST_P(RuntimeCreation, OnlyOperationsThatNeedARuntimeCreateIt) {
    const Operation& op = GetParam();
    // The host is registered before any runtime exists. The single "attachHost" expected below
    // therefore belongs to the creation and not to this call.
    manager.setHost(&host);
    const bool result = op.call(manager);
    if (op.createsRuntime) {
        EXPECT_THAT(journal->takeCalls(), ElementsAre("create", "attachHost", op.runtimeCall));
    } else {
        // Without a runtime the operation returns false and leaves no trace in the journal, not
        // even a "create".
        EXPECT_FALSE(result);
        EXPECT_THAT(journal->takeCalls(), IsEmpty());
        // Once another operation created the runtime, the same call reaches it.
        manager.handleMessage("D1", {{"op", "x"}});
        // Removes the entries of the helper message, so the list below holds nothing but the
        // repeated operation. Its single entry also shows that the runtime is reused.
        journal->take();
        EXPECT_TRUE(op.call(manager));
        EXPECT_THAT(journal->takeCalls(), ElementsAre(op.runtimeCall));
    }
}

// The table's lambdas capture nothing and write their results to these namespace-scope objects.
// The contents are not checked there; tests that look at outputs declare locals of the same names.
QJsonObject out;
QString source;
// The "payload" member is needed for the rows that build a state payload: the recording plug-in
// reports false when the document has none, as StatePayloadAndCacheValuesPassThroughTheRuntime
// shows.
const QJsonObject doc{{"a", 1}, {"deviceId", "D1"}, {"payload", QJsonObject{{"p", 1}}}};

// Device and virtual forms behave alike: messages, activation, state payloads and cache writes
// create the runtime, while normalizing and preparing for storage only use an existing one. The
// operation name becomes the test suffix, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Operations, RuntimeCreation,
    ::testing::Values(
        Operation{"handleMessage", [](auto& m) { return m.handleMessage("D1", {{"op", "handled"}}); },
                  true, "handleMessage"},
        Operation{"onDeviceActivated", [](auto& m) { return m.onDeviceActivated("D1"); }, true,
                  "onDeviceActivated"},
        Operation{"buildStatePayload", [](auto& m) { return m.buildStatePayload("D1", doc, &out); },
                  true, "buildStatePayload"},
        Operation{"setCacheValue",
                  [](auto& m) { return m.setCacheValue("D1", "/k", 1, "apo", doc, &out, &source); },
                  true, "setCacheValue"},
        Operation{"handleVirtualMessage",
                  [](auto& m) { return m.handleVirtualMessage("Rec", "__v__", {{"op", "x"}}); }, true,
                  "handleMessage"},
        Operation{"buildVirtualStatePayload",
                  [](auto& m) { return m.buildVirtualStatePayload("Rec", "__v__", doc, &out); }, true,
                  "buildStatePayload"},
        Operation{"setVirtualCacheValue",
                  [](auto& m) {
                      return m.setVirtualCacheValue("Rec", "__v__", "/k", 1, "", doc, &out, &source);
                  },
                  true, "setCacheValue"},
        Operation{"normalizeCacheRoot",
                  [](auto& m) { return m.normalizeCacheRoot("D1", doc, {}, &out); }, false,
                  "normalizeCacheRoot"},
        Operation{"prepareCacheForStorage",
                  [](auto& m) { return m.prepareCacheForStorage("D1", doc, &out); }, false,
                  "prepareCacheForStorage"},
        Operation{"normalizeVirtualCacheRoot",
                  [](auto& m) { return m.normalizeVirtualCacheRoot("Rec", "__v__", doc, {}, &out); },
                  false, "normalizeCacheRoot"},
        Operation{"prepareVirtualCacheForStorage",
                  [](auto& m) { return m.prepareVirtualCacheForStorage("Rec", "__v__", doc, &out); },
                  false, "prepareCacheForStorage"}),
    [](const auto& info) { return std::string(info.param.name); });

// The five entries are "create", "attachHost" and one handleMessage per call, so indexes 2 to 4
// are the messages for D1, D2 and the virtual device. The device travels with each call and is not
// tied to the runtime.
TEST_F(Forwarding, OneRuntimeServesEveryDeviceOfThePluginWithItsOwnDevice) {
    LogCapture log;
    manager.handleMessage("D1", {});
    manager.handleMessage("D2", {});
    manager.handleVirtualMessage("Rec", "__v__", {});
    const QJsonArray calls = journal->take();
    ASSERT_EQ(calls.size(), 5);
    EXPECT_EQ(calls[2]["deviceId"], "D1");
    EXPECT_EQ(calls[3]["deviceId"], "D2");
    EXPECT_EQ(calls[3]["endpointId"], "EP-D2");
    EXPECT_EQ(calls[4]["deviceId"], "__v__");
    // Every entry names the runtime it came from; equality with the "create" entry rules out a
    // second instance for D2 or for the virtual device.
    for (const QJsonValue& call : calls)
        EXPECT_EQ(call["runtime"], calls[0]["runtime"]);
    // The first message creates the runtime and the two later ones reuse it, which gives two lines
    // for three messages.
    EXPECT_EQ(log.count("  reuse runtime pluginId= Rec"), 2) << log.dump().toStdString();
}

TEST_F(Forwarding, FailedRuntimeCreationIsTriedAgainByTheNextOperation) {
    // Only the next creation fails. It is recorded as "createFailed" and no "attachHost" follows,
    // because there is no runtime to attach a host to.
    journal->failCreates(1);
    LogCapture log;
    EXPECT_FALSE(manager.handleMessage("D1", {{"op", "handled"}}));
    EXPECT_TRUE(log.has(QtWarningMsg, "  create runtime failed: Rec"));
    EXPECT_THAT(journal->takeCalls(), ElementsAre("createFailed"));
    // The failure is not remembered: the same message now goes through the full sequence of
    // creation, host attachment and delivery.
    EXPECT_TRUE(manager.handleMessage("D1", {{"op", "handled"}}));
    EXPECT_THAT(journal->takeCalls(), ElementsAre("create", "attachHost", "handleMessage"));
}

// Covers both orders: a runtime made before setHost is attached a second time, and one made after
// it gets the host during creation.
TEST_F(Forwarding, HostRegisteredLateReachesExistingRuntimesAndLaterOnesGetItAtCreation) {
    manager.handleMessage("D1", {});
    QJsonArray calls = journal->take();
    // `calls` is not const here, and operator[] on a mutable QJsonArray returns a reference object
    // for writing; as_const selects the overload that returns a plain value. With no host
    // registered, attachHost is still called, but with hasHost false.
    EXPECT_EQ(std::as_const(calls)[1]["call"], "attachHost");
    EXPECT_EQ(std::as_const(calls)[1]["hasHost"], false);

    manager.setHost(&host);
    calls = journal->take();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(std::as_const(calls)[0]["call"], "attachHost");
    EXPECT_EQ(std::as_const(calls)[0]["hasHost"], true);
    // The "callHost" message makes the plug-in use the host it was given, so a recorded call
    // proves that the pointer works and not merely that attachHost was reached.
    manager.handleMessage("D1", {{"op", "callHost"}});
    EXPECT_FALSE(host.calls.isEmpty());

    // A second manager loads the same library file while the first still has it loaded, so its
    // calls land in the same journal. Here the host is registered even before initialize.
    DevicePluginManager second;
    second.setHost(&host);
    ASSERT_TRUE(second.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    // Discards the entries from loading, so that index 0 is the second manager's "create" and
    // index 1 its "attachHost".
    journal->take();
    second.updateLogicalDevices({makeDevice("D1", "Rec")});
    second.onDeviceActivated("D1");
    calls = journal->take();
    ASSERT_GE(calls.size(), 2);
    EXPECT_EQ(std::as_const(calls)[1]["call"], "attachHost");
    EXPECT_EQ(std::as_const(calls)[1]["hasHost"], true);
}

// Each update replaces the whole table, so D1 and D2 from SetUp are gone afterwards. Of two
// entries with the same id the later one wins, and entries with an empty device id or plug-in id
// cannot be activated.
TEST_F(Forwarding, DeviceTableHoldsTheLastListOnly) {
    LogicalDevice first = makeDevice("D3", "Rec");
    LogicalDevice second = makeDevice("D3", "Rec");
    second.endpointId = "later";
    LogicalDevice unbound = makeDevice("U", "");
    manager.updateLogicalDevices({first, second, unbound, makeDevice("", "Rec")});

    EXPECT_TRUE(manager.onDeviceActivated("D3"));
    // The activation also created the runtime, so its own entry is the last one, after "create"
    // and "attachHost".
    EXPECT_EQ(journal->take().last()["endpointId"], "later");

    EXPECT_FALSE(manager.onDeviceActivated("D1")) << "D1 was not in the last list";
    EXPECT_FALSE(manager.onDeviceActivated("U")) << "a device without plug-in id";
    EXPECT_FALSE(manager.onDeviceActivated("d3")) << "ids are compared exactly";
    EXPECT_FALSE(manager.onDeviceActivated("__shell__"));
    // The runtime exists by now, so an empty journal shows that the refused ids were stopped in
    // the manager and never reached it.
    EXPECT_THAT(journal->takeCalls(), IsEmpty());
}

// The count line depends on the set of trimmed ids: B,A then A," B " then A,B are all the same
// set, so just the first update, which replaces D1 and D2, writes it. An empty list is a change
// again and logs a count of 0.
TEST_F(Forwarding, SameIdsInAnotherOrderAreLoggedOnce) {
    LogCapture log;
    manager.updateLogicalDevices({makeDevice("B", "Rec"), makeDevice("A", "Rec")});
    manager.updateLogicalDevices({makeDevice("A", "Rec"), makeDevice(" B ", "Rec")});
    manager.updateLogicalDevices({makeDevice("A", "Rec"), makeDevice("B", "Rec")});
    EXPECT_EQ(log.count("Logical Devices count:"), 1) << log.dump().toStdString();
    manager.updateLogicalDevices({});
    EXPECT_TRUE(log.has(QtDebugMsg, "Logical Devices count: 0"));
}

TEST_F(Forwarding, StatePayloadAndCacheValuesPassThroughTheRuntime) {
    QJsonObject payload{{"untouched", true}};
    // A false result must leave the caller's object as it was. On success the object is replaced
    // and not merged, so "untouched" is gone after the next call.
    EXPECT_FALSE(manager.buildStatePayload("D1", {{"a", 1}}, &payload)) << "empty payload";
    EXPECT_EQ(payload, QJsonObject({{"untouched", true}}));
    EXPECT_TRUE(manager.buildStatePayload("D1", {{"payload", QJsonObject{{"p", 2}}}}, &payload));
    EXPECT_EQ(payload, QJsonObject({{"p", 2}}));

    QJsonObject changed;
    QString source;
    // The path "/k" becomes the member "k" beside the existing "a", and the runtime supplies the
    // source text.
    EXPECT_TRUE(manager.setCacheValue("D1", "/k", "v", "apo", {{"a", 1}}, &changed, &source));
    EXPECT_EQ(changed, QJsonObject({{"a", 1}, {"k", "v"}}));
    EXPECT_EQ(source, "recording/k");
    // Emptied first, because otherwise the result of the accepted write would still be in it when
    // the refused one is checked.
    changed = {};
    EXPECT_FALSE(manager.setCacheValue("D1", "/refuse", 1, "", {{"a", 1}}, &changed, &source));
    EXPECT_TRUE(changed.isEmpty());

    QJsonObject normalized;
    // This works only because the calls above already created the runtime. The document's a=2 wins
    // over the default a=1, and the missing b is filled in from the defaults.
    EXPECT_TRUE(manager.normalizeCacheRoot("D1", {{"a", 2}}, {{"a", 1}, {"b", 1}}, &normalized));
    EXPECT_EQ(normalized, QJsonObject({{"a", 2}, {"b", 1}}));
    QJsonObject stored;
    EXPECT_TRUE(manager.prepareCacheForStorage("D1", {{"a", 2}, {"deviceId", "D1"}}, &stored));
    EXPECT_EQ(stored, QJsonObject({{"a", 2}}));
}

// The null check comes before logging and before the runtime is looked up. An empty journal shows
// that even the operations that normally create a runtime did not do so.
TEST_F(Forwarding, NullOutputsFailBeforeAnyLogLine) {
    LogCapture log;
    QString source;
    EXPECT_FALSE(manager.buildStatePayload("D1", {}, nullptr));
    EXPECT_FALSE(manager.setCacheValue("D1", "/k", 1, "", {}, nullptr, &source));
    EXPECT_FALSE(manager.normalizeCacheRoot("D1", {}, {}, nullptr));
    EXPECT_FALSE(manager.prepareCacheForStorage("D1", {}, nullptr));
    EXPECT_FALSE(manager.buildVirtualStatePayload("Rec", "v", {}, nullptr));
    EXPECT_FALSE(manager.setVirtualCacheValue("Rec", "v", "/k", 1, "", {}, nullptr, &source));
    EXPECT_FALSE(manager.normalizeVirtualCacheRoot("Rec", "v", {}, {}, nullptr));
    EXPECT_FALSE(manager.prepareVirtualCacheForStorage("Rec", "v", {}, nullptr));
    EXPECT_THAT(log.lines(), IsEmpty()) << log.dump().toStdString();
    EXPECT_THAT(journal->takeCalls(), IsEmpty());
}

// No table entry exists for a virtual device, so the manager fills one from the manifest and
// folder: the id doubles as endpoint id, the plug-in name serves as model, and hardware fields
// such as vid and comPort stay at zero or empty.
TEST_F(Forwarding, VirtualDeviceIsBuiltFromThePluginMetadata) {
    LogCapture log;
    EXPECT_TRUE(manager.handleVirtualMessage("Rec", " __shell__ ", {{"op", "handled"}}));
    const QJsonObject call = journal->take().last().toObject();
    EXPECT_EQ(call["deviceId"], " __shell__ ") << "the id is passed untrimmed";
    EXPECT_EQ(call["endpointId"], " __shell__ ");
    EXPECT_EQ(call["model"], "Rec Name");
    EXPECT_EQ(call["pluginId"], "Rec");
    EXPECT_EQ(call["deviceKey"], "RecKey");
    EXPECT_EQ(call["uiUrl"], "http://127.0.0.1:8123/plugins/devices/rec/ui/index.html");
    EXPECT_EQ(call["defaultConfigPath"], folders.folder("rec") + "/defaults.json");
    EXPECT_EQ(call["capabilities"], QJsonArray({"audio", "eq"}));
    EXPECT_EQ(call["vid"], 0);
    EXPECT_EQ(call["comPort"], "");
    // Two spaces precede "op=": one is the trailing space of the untrimmed id, the other the
    // separator.
    EXPECT_TRUE(log.has(QtInfoMsg, "  handleVirtualMessage pluginId=Rec deviceId= __shell__  op=handled keys=1"))
        << log.dump().toStdString();
}

TEST_F(Forwarding, VirtualFormsRefuseBlankIdsAndUnknownPluginsSilently) {
    LogCapture log;
    QJsonObject out;
    QString source;
    // The first pair spells out its type because the other braces have none to deduce from. The
    // cases are a blank plug-in id, empty and blank device ids, the plug-in id in the wrong case,
    // and an unknown plug-in.
    for (const auto& [pluginId, deviceId] : {std::pair<QString, QString>{"   ", "__shell__"},
                                             {"Rec", ""},
                                             {"Rec", "  "},
                                             {"rec", "__shell__"},
                                             {"Nobody", "__shell__"}}) {
        SCOPED_TRACE((pluginId + "/" + deviceId).toStdString());
        EXPECT_FALSE(manager.handleVirtualMessage(pluginId, deviceId, {{"op", "handled"}}));
        EXPECT_FALSE(manager.buildVirtualStatePayload(pluginId, deviceId, doc, &out));
        EXPECT_FALSE(manager.setVirtualCacheValue(pluginId, deviceId, "/k", 1, "", doc, &out, &source));
    }
    // Unlike handleMessage, which logs its line even for an unknown device, the virtual forms
    // check their ids first and write nothing.
    EXPECT_THAT(log.lines(), IsEmpty()) << log.dump().toStdString();
    EXPECT_THAT(journal->takeCalls(), IsEmpty());
}

TEST_F(Forwarding, MessageLineIsWrittenEvenForUnknownDevices) {
    LogCapture log;
    // The summary shows the trimmed op and the path, while the value appears only in the key count
    // of 3.
    EXPECT_FALSE(manager.handleMessage("nobody", {{"op", " set "}, {"path", "/a"}, {"value", 1}}));
    EXPECT_TRUE(log.has(QtDebugMsg, "  handleMessage deviceId=nobody op=set path=/a keys=3"))
        << log.dump().toStdString();
}

// Members appear in a fixed order, whatever their order in the message. Blank and non-text members
// are left out, as is "deviceId", yet all of them count: the last case prints nothing but keys=3.
TEST(MessageLogSummary, NamesTheNonEmptyTextMembersAndTheKeyCount) {
    const std::pair<QJsonObject, const char*> cases[] = {
        {{}, "keys=0"},
        {{{"op", "set"}, {"path", "/x"}, {"value", 3}}, "op=set path=/x keys=3"},
        {{{"endpointId", "E"}, {"requestId", " r1 "}, {"page", "device"}, {"type", "t"}, {"op", "o"}},
         "op=o type=t page=device requestId=r1 endpointId=E keys=5"},
        {{{"op", "  "}, {"path", 5}, {"deviceId", "D"}}, "keys=3"},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(messageLogSummary(message), expected);
}

TEST(PluginShutdown, RuntimeIsDeletedBeforeTheLibraryIsUnloaded) {
    PluginFolders folders;
    folders.addPlugin("rec", PluginFolders::validManifest("Rec"));
    // Declared outside the inner block so that it outlives the manager. Its handle keeps the
    // library mapped, and the entries written during shutdown can still be read afterwards.
    std::unique_ptr<RecordingJournal> journal;
    {
        DevicePluginManager manager;
        ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
        journal = std::make_unique<RecordingJournal>(folders.folder("rec") + "/librecording.so");
        manager.updateLogicalDevices({makeDevice("D1", "Rec")});
        // Creates the runtime; without it there would be no "destroy" entry to compare with
        // "pluginDestroyed".
        manager.onDeviceActivated("D1");
        journal->take();
    }
    EXPECT_THAT(journal->takeCalls(), ElementsAre("destroy", "pluginDestroyed"));
}

}  // namespace
