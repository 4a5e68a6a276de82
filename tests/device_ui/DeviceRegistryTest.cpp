// The device registry on fixture registries in a temporary roaming root, with a hand-driven
// clock: matching, ids, names, the rename and what happens to a damaged file.
#include "LogCapture.h"
#include "TempRoots.h"

#include "device/DeviceRegistry.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

namespace {

using namespace kavo;
using namespace kavo::device;

// Runs the device registry against real files in a temporary folder and checks both what a scan
// returns and what it leaves on disk. A test usually builds devices with the helpers, may write a
// registry or backups by hand, calls updateForScan and then reads the JSON back. Time comes from a
// variable that the tests move by hand, so stamps can be compared exactly. Later tests pass the
// tables returned by a scan on to rename, and a derived fixture scans repeatedly to check when a
// remembered result may still be used.
constexpr qint64 kStart = 1769862896789;  // 2026-01-31T12:34:56.789Z

QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// The serial decides the stable id and the hardware id, the GUID only the endpoint. Two calls with
// the same serial and different GUIDs therefore describe one microphone on two ports, while
// different serials describe two microphones. All share one device key, so their registered ids
// are numbered in the same TALUMAM1 series.
LogicalDevice strongMic(const QString& serial, const QString& guid) {
    LogicalDevice d;
    d.deviceId = "{" + guid + "}";
    d.endpointId = "{0.0.1.00000000}.{" + guid + "}";
    d.stableDeviceId = "USB-VID_1234&PID_5678-" + serial;
    d.hardwareInstanceId = "USB\\VID_1234&PID_5678\\" + serial;
    d.vid = 0x1234;
    d.pid = 0x5678;
    d.deviceKey = "TalumaM1";
    return d;
}

// Known only through its endpoint: no USB ids, a bare GUID as stable id.
LogicalDevice lowConfidenceMic(const QString& guid) {
    LogicalDevice d;
    d.deviceId = "{" + guid + "}";
    d.endpointId = "{0.0.1.00000000}.{" + guid + "}";
    d.stableDeviceId = guid;
    d.deviceKey = "TalumaM1";
    return d;
}

const QString G1 = "11111111-1111-1111-1111-111111111111";
const QString G2 = "22222222-2222-2222-2222-222222222222";
const QString G3 = "33333333-3333-3333-3333-333333333333";

// Gives an entry with a USB primary key and a hardware id, which the matching treats as a strong
// one. The primary key is built from the registered id, so it matches no strongMic device unless
// the serial is that id or a test overrides the key.
QJsonObject entry(const QString& id, const QJsonObject& extra = {}) {
    QJsonObject e{{"registeredDeviceId", id}, {"deviceKey", "TalumaM1"}, {"primaryKey", "USB-VID_1234&PID_5678-" + id},
                  {"aliases", QJsonArray{"USB-VID_1234&PID_5678-" + id, id}}, {"defaultDeviceName", id},
                  {"userDefinedDeviceName", ""}, {"lastHardwareInstanceId", "USB\\X\\" + id}};
    // Inserting under an existing key replaces its value, so the fields of extra win over the
    // defaults above; lists such as aliases are replaced whole, not merged.
    for (auto it = extra.begin(); it != extra.end(); ++it) e.insert(it.key(), it.value());
    return e;
}

// gtest builds a new fixture object for each test, so folder, clock and registry start afresh
// every time.
class DeviceRegistryTest : public ::testing::Test {
protected:
    // QFile creates no missing parent folders, so without this a test that writes its registry
    // before the first scan could not open the file.
    void SetUp() override { QDir().mkpath(root()); }

    QString root() const { return q(roots.roaming() / "KavoStudio"); }
    QString file() const { return root() + "/device_registry.json"; }
    // A missing file or one that is not valid JSON reads as an empty object. Lookups on it then
    // give empty defaults, so a check that expects an empty value would also pass when there is no
    // file; the tests pair such checks with others that need real content.
    QJsonObject onDisk() const {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }
    QJsonObject devicesOnDisk() const { return onDisk().value("devices").toObject(); }
    // Takes a JSON value, not an object, so that a test can also store the devices in the older
    // array form.
    void writeRegistry(const QJsonValue& devices) const { writeRaw(QJsonDocument(QJsonObject{{"version", 1}, {"devices", devices}}).toJson()); }
    // An empty path means the registry file itself. Truncating matters when the new content is
    // shorter than the old, or the old tail would stay behind. A failed assertion returns from
    // this helper only; the test that called it goes on, marked as failed.
    void writeRaw(const QByteArray& bytes, const QString& path = {}) const {
        QFile f(path.isEmpty() ? file() : path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    void makeFolder(const QString& relative, const QByteArray& content) const {
        QDir().mkpath(root() + "/" + relative);
        writeRaw(content, root() + "/" + relative + "/state.json");
    }
    QByteArray folderFile(const QString& relative) const {
        QFile f(root() + "/" + relative + "/state.json");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Members are built in this order and destroyed in reverse, so the temporary roots exist
    // before the registry is constructed and outlive it.
    kavo::test::TempRoots roots;
    qint64 now = kStart;
    // The lambda reads the variable at each call, so assigning to it between two scans is all it
    // takes to move the registry's time.
    DeviceRegistry registry{[this] { return now; }};
};

TEST_F(DeviceRegistryTest, TheFirstDeviceGetsItsEntry) {
    kavo::test::LogCapture log;
    LogicalDevice mic = strongMic("0001", G1);
    const RegistryScanResult result = registry.updateForScan({mic});

    const QJsonObject expected{{"registeredDeviceId", "TALUMAM1-001"},
                               {"deviceKey", "TalumaM1"},
                               {"primaryKey", "USB-VID_1234&PID_5678-0001"},
                               {"aliases", QJsonArray{"USB-VID_1234&PID_5678-0001", "TALUMAM1-001"}},
                               {"vid", "0x1234"},
                               {"pid", "0x5678"},
                               {"firstSeenAt", "2026-01-31T12:34:56.789Z"},
                               {"lastSeenAt", "2026-01-31T12:34:56.789Z"},
                               {"lastEndpointId", "{" + G1 + "}"},
                               {"lastHardwareInstanceId", "USB\\VID_1234&PID_5678\\0001"},
                               {"defaultDeviceName", "TALUMAM1-001"},
                               {"userDefinedDeviceName", ""}};
    // Compares the whole object, so a field added to new entries fails here just like a missing or
    // changed one. Note that lastEndpointId holds only the GUID in braces, not the full endpoint
    // id of the device.
    EXPECT_EQ(devicesOnDisk(), (QJsonObject{{"TALUMAM1-001", expected}}));
    EXPECT_EQ(onDisk().value("version").toInt(), 1);
    EXPECT_EQ(onDisk().value("updatedAt").toString(), "2026-01-31T12:34:56.789Z");
    EXPECT_EQ(result.registeredIdById.value(mic.deviceId), "TALUMAM1-001");
    EXPECT_EQ(result.registryEntryById.value(mic.deviceId),
              (QJsonObject{{"registeredDeviceId", "TALUMAM1-001"}, {"defaultDeviceName", "TALUMAM1-001"},
                           {"userDefinedDeviceName", ""}, {"displayName", "TALUMAM1-001"}}));
    EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] registered deviceKey=TalumaM1 registeredDeviceId=TALUMAM1-001 "
                             "stableId=USB-VID_1234&PID_5678-0001 vid=0x1234 pid=0x5678"));
    EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] updated path=" + file() + " devices=1"));
}

TEST_F(DeviceRegistryTest, ANewPortKeepsTheEntryAndLastSeenMovesOnlyOnceAMinute) {
    registry.updateForScan({strongMic("0001", G1)});
    // Despite its name this reads the updatedAt stamp inside the JSON, not the time of the file.
    // The stamp moves when the registry is written, so an unchanged value shows that a scan wrote
    // nothing.
    const auto mtime = [&] { return onDisk().value("updatedAt").toString(); };

    // Another USB port: another endpoint, the same stable id.
    now += 1000;
    // The new endpoint forces a write at once, but lastSeenAt is not stamped again with it. The
    // minute therefore still counts from the first scan: had it restarted here, the scan at kStart
    // + 60000 would be only 59 s later and would write nothing.
    const RegistryScanResult moved = registry.updateForScan({strongMic("0001", G2)});
    EXPECT_EQ(moved.registeredIdById.value("{" + G2 + "}"), "TALUMAM1-001");
    EXPECT_EQ(devicesOnDisk().size(), 1);
    EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("lastEndpointId").toString(), "{" + G2 + "}");
    EXPECT_EQ(mtime(), "2026-01-31T12:34:57.789Z");

    // Nothing changes for 59.999 s after the last sighting was stamped; at 60 s it moves.
    now += 10000;
    registry.updateForScan({strongMic("0001", G2)});
    EXPECT_EQ(mtime(), "2026-01-31T12:34:57.789Z");
    now = kStart + 59999;
    registry.updateForScan({strongMic("0001", G2)});
    EXPECT_EQ(mtime(), "2026-01-31T12:34:57.789Z");
    now = kStart + 60000;
    registry.updateForScan({strongMic("0001", G2)});
    EXPECT_EQ(mtime(), "2026-01-31T12:35:56.789Z");
    EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("lastSeenAt").toString(), "2026-01-31T12:35:56.789Z");
}

TEST_F(DeviceRegistryTest, TwoDevicesSharingAStableIdEachGetTheirOwnEntry) {
    LogicalDevice a = strongMic("0001", G1);
    // The same serial with another GUID in the same scan means two devices at once, not one that
    // moved. The stable id alone can't tell them apart, so each primary key gets a tilde and the
    // endpoint GUID appended.
    LogicalDevice b = strongMic("0001", G2);
    const RegistryScanResult first = registry.updateForScan({a, b});
    const QJsonObject devices = devicesOnDisk();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices.value("TALUMAM1-001").toObject().value("primaryKey").toString(),
              "USB-VID_1234&PID_5678-0001~{" + G1 + "}");
    EXPECT_EQ(devices.value("TALUMAM1-002").toObject().value("primaryKey").toString(),
              "USB-VID_1234&PID_5678-0001~{" + G2 + "}");
    // The order is reversed to show that ids follow the endpoints and not the position in the
    // scan. If they went by position, the two devices would swap entries, and with them their
    // names.
    const RegistryScanResult again = registry.updateForScan({b, a});
    EXPECT_EQ(again.registeredIdById, first.registeredIdById);
}

TEST_F(DeviceRegistryTest, ALowConfidenceEndpointAttachesOnlyToTheOneFreeStrongEntry) {
    struct Case {
        const char* name;
        QJsonObject registry;
        QList<LogicalDevice> scan;
        QString expectedId;  // of the low-confidence device
        bool attached;
    };
    // With no USB ids and a bare GUID as stable id, this device says nothing about which
    // microphone it is. It may join an existing entry only if exactly one strong entry is left
    // over once the strong devices of the scan have taken theirs; in the last case that leaves
    // none.
    const LogicalDevice low = lowConfidenceMic(G3);
    const QList<Case> cases{
        {"one unclaimed strong entry", QJsonObject{{"TALUMAM1-001", entry("TALUMAM1-001")}}, {low}, "TALUMAM1-001", true},
        {"two candidates are ambiguous",
         QJsonObject{{"TALUMAM1-001", entry("TALUMAM1-001")}, {"TALUMAM1-002", entry("TALUMAM1-002")}}, {low}, G3, false},
        {"the strong device of the scan claims its entry",
         QJsonObject{{"TALUMAM1-001", entry("TALUMAM1-001", {{"primaryKey", "USB-VID_1234&PID_5678-0001"},
                                                            {"aliases", QJsonArray{"USB-VID_1234&PID_5678-0001"}}})}},
         {strongMic("0001", G1), low}, G3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One registry object serves all the cases, so each starts by replacing the whole file. An
        // alias attached in the first case would otherwise still be found in the next.
        writeRegistry(c.registry);
        kavo::test::LogCapture log;
        const RegistryScanResult result = registry.updateForScan(c.scan);
        EXPECT_EQ(result.registeredIdById.value(low.deviceId), c.expectedId);
        // A device left transient still gets an id, its own stable id G3, but no registry entry.
        // Code that reads the tables must therefore expect an id without an entry.
        EXPECT_EQ(result.registryEntryById.contains(low.deviceId), c.attached);
        if (c.attached) {
            // The GUID is stored as an alias of the entry, and this is what lets the next scan
            // find it directly instead of searching for a free candidate again.
            EXPECT_TRUE(devicesOnDisk().value(c.expectedId).toObject().value("aliases").toArray().contains(G3));
            // Found directly from now on.
            const RegistryScanResult next = registry.updateForScan(c.scan);
            EXPECT_EQ(next.registeredIdById.value(low.deviceId), c.expectedId);
        } else {
            EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] low-confidence endpoint left transient stableId=" + G3 +
                                     " endpointId={" + G3 + "}"));
        }
    }
}

TEST_F(DeviceRegistryTest, TheArrayFormIsConvertedAndWritten) {
    // An element is keyed by its registered id, or failing that by its primary key in upper case,
    // so abc becomes ABC. The third element has neither and is dropped.
    writeRegistry(QJsonArray{entry("TALUMAM1-001"), QJsonObject{{"primaryKey", "abc"}, {"deviceKey", "TalumaM1"}},
                             QJsonObject{{"deviceKey", "TalumaM1"}}});
    EXPECT_EQ(registry.readRoot().value("devices").toObject().keys(), (QStringList{"ABC", "TALUMAM1-001"}));
    // No device is connected, so the conversion alone must be reason enough to write the file.
    registry.updateForScan({});
    EXPECT_TRUE(onDisk().value("devices").isObject());
    EXPECT_EQ(devicesOnDisk().keys(), (QStringList{"ABC", "TALUMAM1-001"}));
}

TEST_F(DeviceRegistryTest, AnEndpointOnlyEntryIsPrunedWhenAbsentUnlessTheUserNamedIt) {
    // A device with USB ids but no hardware id and a GUID stable id: its entry is a shadow.
    LogicalDevice shadow = lowConfidenceMic(G1);
    // The USB ids are what makes this device get an entry of its own; without them it would be
    // left transient, as in the low-confidence cases, and there would be nothing to prune.
    shadow.vid = 0x1234;
    shadow.pid = 0x5678;
    registry.updateForScan({shadow});
    ASSERT_EQ(devicesOnDisk().size(), 1);
    registry.updateForScan({});
    EXPECT_TRUE(devicesOnDisk().isEmpty());

    // The pruned number is free again, so the device comes back as TALUMAM1-001. The second scan
    // supplies the tables that rename needs, and the name then keeps the entry through a scan
    // without the device.
    registry.updateForScan({shadow});
    RegistryScanResult tables = registry.updateForScan({shadow});
    ASSERT_TRUE(registry.rename({{"deviceId", shadow.deviceId}, {"name", "Desk"}}, {shadow}, tables).value("ok").toBool());
    registry.updateForScan({});
    EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("userDefinedDeviceName").toString(), "Desk");
}

TEST_F(DeviceRegistryTest, OlderIdsAreConvertedAndTheirFoldersCopiedOnlyByTheScan) {
    // Keys of a JSON object are visited in sorted order, so 0003 comes before 3 and gets 003. The
    // entry 3 would convert to the same id, finds it taken and moves to the first free number,
    // 001.
    writeRegistry(QJsonObject{
        {"TALUMAM1-0003", entry("TALUMAM1-0003", {{"aliases", QJsonArray{"OLD-KEY", "TALUMAM1-002"}}})},
        {"TALUMAM1-3", entry("TALUMAM1-3", {{"aliases", QJsonArray{"TALUMAM1-0003"}}})},
        {"TALUMAM1-1500", entry("TALUMAM1-1500", {{"primaryKey", "USB-VID_1234&PID_5678-1500"}})},
    });
    makeFolder("TalumaM1/TALUMAM1-0003", "old");

    // A lookup sees the converted ids but copies nothing.
    const QJsonObject read = registry.readRoot().value("devices").toObject();
    // The reading side already shows converted ids, while 1500 stays as it is: it doesn't fit
    // three digits, and only a scan that sees its device can give it a new number.
    EXPECT_EQ(read.keys(), (QStringList{"TALUMAM1-001", "TALUMAM1-003", "TALUMAM1-1500"}));
    EXPECT_FALSE(QFileInfo::exists(root() + "/TalumaM1/TALUMAM1-003"));

    kavo::test::LogCapture log;
    // The serial matches the primary key of the 1500 entry. By then 001 and 003 are taken by the
    // two conversions, so the fresh id is 002.
    const RegistryScanResult result = registry.updateForScan({strongMic("1500", G1)});
    EXPECT_EQ(folderFile("TalumaM1/TALUMAM1-003"), "old");
    EXPECT_EQ(folderFile("TalumaM1/TALUMAM1-0003"), "old");  // the source stays
    EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] cache migrated deviceKey=TalumaM1 from=TALUMAM1-0003 to=TALUMAM1-003"));

    const QJsonObject devices = devicesOnDisk();
    const QJsonObject converted = devices.value("TALUMAM1-003").toObject();
    EXPECT_EQ(converted.value("defaultDeviceName").toString(), "TALUMAM1-003");
    // Other three-digit ids of the key leave the aliases; four-digit ones stay.
    EXPECT_EQ(converted.value("aliases").toArray(), (QJsonArray{"OLD-KEY", "TALUMAM1-0003", "TALUMAM1-003"}));
    // The second entry converting to the same id takes the first free one.
    EXPECT_EQ(devices.value("TALUMAM1-001").toObject().value("aliases").toArray(),
              (QJsonArray{"TALUMAM1-0003", "TALUMAM1-3", "TALUMAM1-001"}));
    // 1500 is no older id: the scan that sees the device gives it a fresh one and keeps 1500 as alias.
    EXPECT_EQ(result.registeredIdById.value("{" + G1 + "}"), "TALUMAM1-002");
    EXPECT_TRUE(devices.value("TALUMAM1-002").toObject().value("aliases").toArray().contains("TALUMAM1-1500"));
    EXPECT_FALSE(devices.contains("TALUMAM1-1500"));
}

TEST_F(DeviceRegistryTest, WhenEveryThreeDigitIdIsTakenScansStopRenaming) {
    QJsonObject full;
    for (int n = 1; n <= 999; ++n) {
        const QString id = QStringLiteral("TALUMAM1-%1").arg(n, 3, 10, QLatin1Char('0'));
        full.insert(id, entry(id));
    }
    // With 001 to 999 all taken, a new device can only get 1000. That is a four-digit id, the kind
    // a scan replaces by a three-digit one when there is one free, as it does with 1500 in the
    // test before.
    writeRegistry(full);
    const RegistryScanResult first = registry.updateForScan({strongMic("NEW", G1)});
    EXPECT_EQ(first.registeredIdById.value("{" + G1 + "}"), "TALUMAM1-1000");
    // Gives a wrong renaming something to copy. If the second scan looked for a fresh number
    // regardless, it would find 1000 taken too and go on to 1001, and the id and the folder would
    // move again with each scan.
    makeFolder("TalumaM1/TALUMAM1-1000", "doc");
    kavo::test::LogCapture log;
    now += 1000;
    const RegistryScanResult second = registry.updateForScan({strongMic("NEW", G1)});
    EXPECT_EQ(second.registeredIdById.value("{" + G1 + "}"), "TALUMAM1-1000");
    EXPECT_FALSE(log.contains("renamed registered id"));
    EXPECT_FALSE(QFileInfo::exists(root() + "/TalumaM1/TALUMAM1-1001"));
}

TEST_F(DeviceRegistryTest, RenameRepliesAndConflicts) {
    LogicalDevice a = strongMic("0001", G1);
    LogicalDevice b = strongMic("0002", G2);
    RegistryScanResult tables = registry.updateForScan({a, b});
    // The tables are passed on by reference and rename updates them, so they show the new names
    // without another scan. The steps below build on each other: each starts from the names the
    // earlier ones left.
    const auto rename = [&](const QJsonObject& request) { return registry.rename(request, {a, b}, tables); };

    // Blanks at the ends are removed and runs inside shrink to one, so the stored name is Studio
    // Mic, and later comparisons work on this form.
    QJsonObject reply = rename({{"deviceId", a.deviceId}, {"name", "  Studio   Mic  "}});
    EXPECT_EQ(reply, (QJsonObject{{"op", "deviceRenameAck"}, {"page", "shell"}, {"ok", true},
                                  {"registeredDeviceId", "TALUMAM1-001"}, {"name", "Studio Mic"},
                                  {"defaultDeviceName", "TALUMAM1-001"}, {"userDefinedDeviceName", "Studio Mic"}}));
    EXPECT_EQ(tables.registryEntryById.value(a.deviceId).value("displayName").toString(), "Studio Mic");

    // Both the id and the name are matched without regard to case. The refusal names the entry
    // that holds the name, so the caller can ask the user and repeat the request with the takeover
    // flag; nothing is written until then.
    reply = rename({{"registeredDeviceId", "talumam1-002"}, {"name", "studio mic"}});
    EXPECT_EQ(reply, (QJsonObject{{"op", "deviceRenameAck"}, {"page", "shell"}, {"ok", false},
                                  {"registeredDeviceId", "TALUMAM1-002"}, {"conflict", true},
                                  {"conflictRegisteredDeviceId", "TALUMAM1-001"},
                                  {"conflictDisplayName", "Studio Mic"}, {"name", "studio mic"}}));
    EXPECT_TRUE(devicesOnDisk().value("TALUMAM1-002").toObject().value("userDefinedDeviceName").toString().isEmpty());

    // The takeover changes two entries: it clears the name of the first and sets that of the
    // second. The tables must follow for both, or the first device would go on showing a name it
    // no longer has.
    reply = rename({{"deviceId", b.deviceId}, {"name", "studio mic"}, {"allowConflictTakeover", true}});
    EXPECT_TRUE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("clearedRegisteredDeviceId").toString(), "TALUMAM1-001");
    EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("userDefinedDeviceName").toString(), "");
    EXPECT_EQ(tables.registryEntryById.value(a.deviceId).value("displayName").toString(), "TALUMAM1-001");
    EXPECT_EQ(tables.registryEntryById.value(b.deviceId).value("displayName").toString(), "studio mic");

    // A device of another key may carry the same name.
    QJsonObject devices = devicesOnDisk();
    devices.insert("OTHER-001", QJsonObject{{"registeredDeviceId", "OTHER-001"}, {"deviceKey", "Other"},
                                            {"userDefinedDeviceName", ""}});
    // The new entry goes straight to disk and is in neither the device list nor the tables. That
    // rename finds it shows that it works on the stored registry, including devices not connected
    // now.
    writeRegistry(devices);
    EXPECT_TRUE(rename({{"registeredDeviceId", "OTHER-001"}, {"name", "Studio Mic"}}).value("ok").toBool());

    // A blank name clears; the display name falls back to the default one.
    EXPECT_TRUE(rename({{"deviceId", b.deviceId}, {"name", "   "}}).value("ok").toBool());
    EXPECT_EQ(tables.registryEntryById.value(b.deviceId).value("displayName").toString(), "TALUMAM1-002");

    EXPECT_EQ(rename({{"deviceId", "{unknown}"}, {"name", "x"}}).value("error").toString(), "Registered device not found.");
    // An id that is not found is still echoed in the reply, in its normal upper-case form. A
    // request with no id at all gets a different error.
    EXPECT_EQ(rename({{"registeredDeviceId", "{unknown}"}}).value("registeredDeviceId").toString(), "{UNKNOWN}");
    EXPECT_EQ(rename({{"name", "x"}}).value("error").toString(), "Missing registered device id.");
}

TEST_F(DeviceRegistryTest, ADamagedRegistryIsMovedAsideAndItsBackupRead) {
    LogicalDevice mic = strongMic("0001", G1);
    RegistryScanResult tables = registry.updateForScan({mic});
    // The name is what proves the recovery: a device registered from nothing would also get
    // TALUMAM1-001, but only the backup can supply Podcast.
    ASSERT_TRUE(registry.rename({{"deviceId", mic.deviceId}, {"name", "Podcast"}}, {mic}, tables).value("ok").toBool());
    // The agent keeps a backup of what it wrote.
    EXPECT_EQ(registry.backupPaths(), QStringList{file() + ".bak-agent"});

    writeRaw("{ \"version\": 1, \"devices\": {");  // cut off mid-write by some other program
    kavo::test::LogCapture log;
    now += 5000;
    const RegistryScanResult result = registry.updateForScan({mic});
    EXPECT_EQ(result.registeredIdById.value(mic.deviceId), "TALUMAM1-001");
    EXPECT_EQ(result.registryEntryById.value(mic.deviceId).value("displayName").toString(), "Podcast");
    EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("userDefinedDeviceName").toString(), "Podcast");
    // The damaged file must survive under another name with its bytes unchanged, so whatever can
    // still be read from it isn't lost when the restored registry is written.
    const QStringList aside = QDir(root()).entryList({"device_registry.json.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(root() + "/" + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "{ \"version\": 1, \"devices\": {");
    EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] registry restored from backup path=" + file() + ".bak-agent"));
}

TEST_F(DeviceRegistryTest, BackupsAreListedNewestFirstAndOnlyRegistryBackupFiles) {
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(kStart, Qt::UTC);
    // name, age in seconds; equal times fall back to the name.
    const QList<std::pair<QString, int>> backups{{".bak-old", 300}, {".bak-agent", 10}, {".BAK-upper", 10}, {".bak-new", 0}};
    for (const auto& [suffix, age] : backups) {
        writeRaw("{}", file() + suffix);
        QFile f(file() + suffix);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Qt sets file times only through an open file. The time is set after the content is
        // written, because a later write would stamp the file with the current time again.
        ASSERT_TRUE(f.setFileTime(base.addSecs(-age), QFileDevice::FileModificationTime));
    }
    // Three near misses that must stay out of the list: a registry moved aside as unreadable, the
    // backup of another file, and a folder whose name fits the pattern.
    writeRaw("{}", file() + ".unreadable-20260131T000000000");
    writeRaw("{}", root() + "/other.json.bak-agent");
    QDir().mkpath(file() + ".bak-folder");
    EXPECT_EQ(registry.backupPaths(), (QStringList{file() + ".bak-new", file() + ".BAK-upper", file() + ".bak-agent",
                                                   file() + ".bak-old"}));
}

TEST_F(DeviceRegistryTest, ABlankNameIsRecoveredFromABackupUnlessAnotherEntryCarriesIt) {
    LogicalDevice mic = strongMic("0001", G1);
    // The backup knows the microphone under number 007, but with the same primary key. With no
    // registry on disk the device is registered as 001, and the name is carried over by the
    // primary key, not by the number.
    const QJsonObject named = entry("TALUMAM1-007", {{"primaryKey", "USB-VID_1234&PID_5678-0001"},
                                                     {"userDefinedDeviceName", "Studio Mic"}});
    writeRaw(QJsonDocument(QJsonObject{{"devices", QJsonObject{{"TALUMAM1-007", named}}}}).toJson(),
             file() + ".bak-2025");
    {
        kavo::test::LogCapture log;
        const RegistryScanResult result = registry.updateForScan({mic});
        EXPECT_EQ(result.registryEntryById.value(mic.deviceId).value("displayName").toString(), "Studio Mic");
        EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] recovered display name from backup path=" + file() +
                                 ".bak-2025 registeredDeviceId=TALUMAM1-001 name=Studio Mic"));
        EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] recovered user display name registeredDeviceId=TALUMAM1-001 "
                                 "stableId=USB-VID_1234&PID_5678-0001 name=Studio Mic"));
    }
    // Leaves .bak-2025 as the only backup offering a name, so the second half tests that one
    // source against the conflict.
    QFile::remove(file() + ".bak-agent");
    writeRegistry(QJsonObject{{"TALUMAM1-001", entry("TALUMAM1-001", {{"primaryKey", "USB-VID_1234&PID_5678-0001"}})},
                              {"TALUMAM1-002", entry("TALUMAM1-002", {{"userDefinedDeviceName", "studio  MIC"}})}});
    kavo::test::LogCapture log;
    const RegistryScanResult result = registry.updateForScan({mic});
    EXPECT_EQ(result.registryEntryById.value(mic.deviceId).value("displayName").toString(), "TALUMAM1-001");
    EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] recovered display name skipped due conflict registeredDeviceId=TALUMAM1-001 name=Studio Mic"));
}

// Scans that change nothing are answered from the last one while its devices, files and clock
// hold; these run with a file clock ten seconds ahead, so files just written count as settled and
// the remembered scan is used from the second scan on.
class RememberedScanTest : public DeviceRegistryTest {
protected:
    // Works on the same folder and hand-driven clock as the registry of the base class. The second
    // clock is in nanoseconds, and the added 10'000'000'000 are the ten seconds that make a fresh
    // file look old enough.
    DeviceRegistry settled{[this] { return now; }, [] { return realTimeNowNs() + 10'000'000'000; }};
    const LogicalDevice mic = strongMic("0001", G1);

    QString displayName(const RegistryScanResult& result) const {
        return result.registryEntryById.value(mic.deviceId).value("displayName").toString();
    }
    // The first scan writes the entry; the next two change nothing.
    void scanUntilQuiet() {
        settled.updateForScan({mic});
        // Two quiet scans a second apart stay well within the minute after which lastSeenAt would
        // be written again. The name check also makes sure that no name from an earlier case is
        // still around.
        for (int i = 0; i < 2; ++i) {
            now += 1000;
            ASSERT_EQ(displayName(settled.updateForScan({mic})), "TALUMAM1-001");
        }
    }
};

TEST_F(RememberedScanTest, WhatAnotherProgramChangesOnDiskIsSeenByTheNextScan) {
    // Starts from what is on disk when it is called and changes only the name, so the result is a
    // full registry that also works as a backup.
    const auto withName = [&](const QString& name) {
        QJsonObject root = onDisk();
        QJsonObject devices = root.value("devices").toObject();
        QJsonObject e = devices.value("TALUMAM1-001").toObject();
        e.insert("userDefinedDeviceName", name);
        devices.insert("TALUMAM1-001", e);
        root.insert("devices", devices);
        return QJsonDocument(root).toJson();
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        QString expectedName;
    };
    // The changes are lambdas because they need the registry left by scanUntilQuiet, which doesn't
    // exist yet while this list is built.
    const QList<Case> cases{
        {"the registry is rewritten in place", [&] { writeRaw(withName("Desk")); }, "Desk"},
        {"the registry is replaced", [&] {
             writeRaw(withName("Desk"), file() + ".new");
             // QFile::rename does not overwrite an existing file, so the old registry has to go
             // first.
             ASSERT_TRUE(QFile::remove(file()));
             ASSERT_TRUE(QFile::rename(file() + ".new", file()));
         }, "Desk"},
        {"a backup carrying a name appears", [&] { writeRaw(withName("Studio Mic"), file() + ".bak-user"); }, "Studio Mic"},
        {"the agent's backup is rewritten in place", [&] { writeRaw(withName("Studio Mic"), file() + ".bak-agent"); }, "Studio Mic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes backups as well as the registry, since a name left in a backup would be
        // recovered in the next case. The registry object itself lives on, so it must also notice
        // that the files behind its remembered scan are gone.
        for (const QString& name : QDir(root()).entryList(QDir::Files)) QFile::remove(root() + "/" + name);
        scanUntilQuiet();
        c.change();
        now += 1000;
        EXPECT_EQ(displayName(settled.updateForScan({mic})), c.expectedName);
        // A name found in a backup must also reach the registry file, not just the result of the
        // scan.
        EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("userDefinedDeviceName").toString(), c.expectedName);
    }
}

TEST_F(RememberedScanTest, LastSeenStillMovesAfterAMinuteAndOtherDevicesAreScannedAfresh) {
    scanUntilQuiet();
    const QString written = onDisk().value("updatedAt").toString();
    // The entry was stamped at kStart, so this is the last millisecond at which a remembered scan
    // may answer. One later the minute is full, and lastSeenAt has to be written although devices
    // and files are the same.
    now = kStart + 59999;
    settled.updateForScan({mic});
    EXPECT_EQ(onDisk().value("updatedAt").toString(), written);
    now = kStart + 60000;
    settled.updateForScan({mic});
    EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("lastSeenAt").toString(), "2026-01-31T12:35:56.789Z");

    // The same microphone on another port, then a second one.
    now += 1000;
    // Only the endpoint differs, and the stable id is the same. A remembered scan compared by
    // stable ids alone would return a table without the new device id and leave the old endpoint
    // on disk.
    LogicalDevice moved = strongMic("0001", G2);
    EXPECT_EQ(settled.updateForScan({moved}).registeredIdById.value(moved.deviceId), "TALUMAM1-001");
    EXPECT_EQ(devicesOnDisk().value("TALUMAM1-001").toObject().value("lastEndpointId").toString(), "{" + G2 + "}");
    const LogicalDevice second = strongMic("0002", G3);
    EXPECT_EQ(settled.updateForScan({moved, second}).registeredIdById.value(second.deviceId), "TALUMAM1-002");
}

TEST_F(RememberedScanTest, AScanThatLogsLogsAgainEveryTime) {
    // Two free strong entries make the endpoint ambiguous, so each scan has a notice to log.
    // Answering from the remembered scan would return the same ids but drop the notice.
    writeRegistry(QJsonObject{{"TALUMAM1-001", entry("TALUMAM1-001")}, {"TALUMAM1-002", entry("TALUMAM1-002")}});
    const LogicalDevice low = lowConfidenceMic(G3);
    for (int i = 0; i < 3; ++i) {
        now += 1000;
        // A new capture in each round sees only that round's lines, so the notice of the first
        // scan can't satisfy the later checks.
        kavo::test::LogCapture log;
        settled.updateForScan({low});
        EXPECT_TRUE(log.contains("[DEVICE-REGISTRY] low-confidence endpoint left transient stableId=" + G3));
    }
}

// With the real clock a file written a moment ago is not trusted by its identity: where the file
// system stamps times coarsely, a second write of the same size within one step would not show.
TEST_F(DeviceRegistryTest, ARegistryRewrittenWithTheSameSizeRightAfterAScanIsSeen) {
    LogicalDevice mic = strongMic("0001", G1);
    registry.updateForScan({mic});  // writes
    now += 1000;
    registry.updateForScan({mic});  // changes nothing
    QByteArray bytes = QJsonDocument(onDisk()).toJson();
    const qsizetype at = bytes.indexOf("\"userDefinedDeviceName\": \"\"");
    ASSERT_GE(at, 0);
    // Old and new text are both 27 bytes long: dropping the blank after the colon makes room for
    // the D. The size stays the same, so only the content gives the change away.
    bytes.replace(at, 27, "\"userDefinedDeviceName\":\"D\"");
    writeRaw(bytes);
    now += 1000;
    EXPECT_EQ(registry.updateForScan({mic}).registryEntryById.value(mic.deviceId).value("displayName").toString(), "D");
}

TEST(DeviceRegistryNames, AliasesAndIdentityRecords) {
    EXPECT_EQ(appendUniqueAlias(QJsonArray{"abc"}, "ABC"), QJsonArray{"abc"});
    EXPECT_EQ(appendUniqueAlias(QJsonArray{"abc"}, "a/b:c"), (QJsonArray{"abc", "A_B_C"}));
    EXPECT_EQ(appendUniqueAlias(QJsonArray{"abc"}, "  "), QJsonArray{"abc"});
    // An entry of 005 loses 002, another three-digit id of its key, but keeps the four-digit 0002.
    // The aliases x and X become a single X, and the entry's own id is added at the end.
    EXPECT_EQ(normalizeEntryAliases({{"deviceKey", "TalumaM1"}, {"registeredDeviceId", "TALUMAM1-005"},
                                     {"aliases", QJsonArray{"TALUMAM1-002", "TALUMAM1-0002", "x", "X"}}}),
              (QJsonArray{"TALUMAM1-0002", "X", "TALUMAM1-005"}));
    EXPECT_EQ(convertLegacyRegisteredId("TalumaM1", "TALUMAM1-0042"), "TALUMAM1-042");
    // An empty result means that there is nothing to convert to: numbering starts at 1, so 0000
    // has no valid form, and 1500 doesn't fit three digits.
    EXPECT_EQ(convertLegacyRegisteredId("TalumaM1", "TALUMAM1-0000"), "");
    EXPECT_EQ(convertLegacyRegisteredId("TalumaM1", "TALUMAM1-1500"), "");
    EXPECT_EQ(registryIdentityFields("talumam1-001", {{"defaultDeviceName", "TALUMAM1-001"}}).value("displayName").toString(),
              "TALUMAM1-001");
    EXPECT_EQ(registryIdentityFields("TALUMAM1-001", {{"defaultDeviceName", "TALUMAM1-001"},
                                                      {"userDefinedDeviceName", " Studio Mic "}})
                  .value("displayName")
                  .toString(),
              "Studio Mic");
    // With neither name present, the default and display names are left out altogether, while the
    // user's name is still there as an empty string.
    EXPECT_EQ(registryIdentityFields("X", {}), (QJsonObject{{"registeredDeviceId", "X"}, {"userDefinedDeviceName", ""}}));
}

}  // namespace
