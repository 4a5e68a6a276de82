// Reading plug-in manifests and loading their libraries: every refusal, the metadata of a
// manifest that passes, and how the plug-in root is walked.

#include "PluginTestSupport.h"
#include "plugins/DevicePluginManager.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <gmock/gmock.h>

using namespace kavo;
using namespace kavo::test;

namespace {

// One refused manifest: the fixture folder to install and the log line that must explain the
// refusal. The level counts too, since some refusals are warnings and others critical.
struct BrokenManifest {
    const char* fixture;
    QtMsgType level;
    const char* message;  // the refusal line starts with this text
    const char* symlinkOut = nullptr;  // a link in the plug-in folder to the library outside
};

// Lets GoogleTest print a failing case by its fixture name instead of as raw bytes. It has to stay
// in the namespace of BrokenManifest to be found.
void PrintTo(const BrokenManifest& c, std::ostream* os) { *os << c.fixture; }

class BrokenManifestTest : public ::testing::TestWithParam<BrokenManifest> {};

// Installs one fixture as the sole plug-in, so a single refusal must make initialize() return
// false, log a count of 0 and leave the list of known devices empty.
TEST_P(BrokenManifestTest, IsRefusedWithItsMessageAndNothingLoads) {
    const BrokenManifest& c = GetParam();
    PluginFolders folders;
    // The fixture is laid over a folder that already holds a page, defaults and a library, so what
    // it breaks is meant to be the only reason for the refusal.
    const QString dir = folders.addFixture(c.fixture);
    if (c.symlinkOut) {
        // The link is made here because its target lies in a temporary folder whose path is known
        // only at run time. It points to an existing library, so a check of the link's own path,
        // or of mere existence, would let it through.
        ASSERT_TRUE(QFile::link(folders.outsideDir() + "/librecording.so", dir + "/" + c.symlinkOut));
    }

    // Created before the manager so that the whole of initialize() is captured.
    LogCapture log;
    DevicePluginManager manager;
    EXPECT_FALSE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    EXPECT_TRUE(log.has(c.level, c.message)) << log.dump().toStdString();
    // The closing count is logged even when every manifest was refused.
    EXPECT_TRUE(log.has(QtInfoMsg, "loaded plugin count: 0")) << log.dump().toStdString();
    EXPECT_TRUE(manager.knownDeviceUiMaps().isEmpty());
}

// Each text is only the start of the expected line, so details that vary, such as the parser's own
// message or the architecture, are left out. Paths appear relative to the program folder, which
// keeps the temporary folder's name out of the table.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, BrokenManifestTest,
    ::testing::Values(
        BrokenManifest{"parse-error", QtWarningMsg, "  parse manifest failed:"},
        BrokenManifest{"not-an-object", QtWarningMsg, "  parse manifest failed:"},
        BrokenManifest{"too-deep", QtWarningMsg, "  parse manifest failed:"},
        BrokenManifest{"backend-type-upper-case", QtCriticalMsg,
                       "unsupported backend type for this host: UpperDll DLL platform: linux arch:"},
        BrokenManifest{"ui-entry-missing", QtCriticalMsg,
                       "ui entry missing: NoEntry plugins/devices/ui-entry-missing/ui/missing.html"},
        BrokenManifest{"default-config-missing", QtCriticalMsg, "default config missing: NoDefaults"},
        BrokenManifest{"backend-library-missing", QtCriticalMsg,
                       "backend library missing: NoLibrary "
                       "plugins/devices/backend-library-missing/libmissing.so"},
        BrokenManifest{"ui-entry-outside-http-root", QtCriticalMsg,
                       "ui entry cannot be mapped to HTTP URL: OutsideUi outside.html"},
        BrokenManifest{"library-outside-by-dots", QtCriticalMsg,
                       "backend library outside plugin folder: DotsLibrary"},
        BrokenManifest{"library-outside-absolute", QtCriticalMsg,
                       "backend library outside plugin folder: AbsoluteLibrary"},
        BrokenManifest{"library-symlink-out", QtCriticalMsg,
                       "backend library outside plugin folder: LinkedLibrary", "liblinked.so"},
        BrokenManifest{"blank-id", QtWarningMsg, "skip invalid manifest:"},
        BrokenManifest{"blank-name", QtWarningMsg, "skip invalid manifest:"},
        BrokenManifest{"not-a-plugin-library", QtCriticalMsg,
                       "load dll failed: plugins/devices/not-a-plugin-library/libnotaplugin.so"},
        BrokenManifest{"interface-cast-fails", QtCriticalMsg,
                       "interface cast failed: plugins/devices/interface-cast-fails/libclassonly.so"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so
        // "parse-error" becomes "parse_error". Names must also be unique, which here means that a
        // fixture can be listed once.
        std::string name = info.param.fixture;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

// The specific message tells why a manifest was refused; this second line tells which file it was,
// with its full path. Both belong to a refusal, and no "loaded plugin:" line may appear beside
// them.
TEST(ManifestLoading, EveryRefusalAlsoLogsTheSkipOfItsManifest) {
    PluginFolders folders;
    folders.addFixture("default-config-missing");
    LogCapture log;
    DevicePluginManager manager;
    manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl());
    EXPECT_TRUE(log.has(QtWarningMsg, "skip invalid manifest: " + folders.folder("default-config-missing") +
                                          "/manifest.json"));
    EXPECT_EQ(log.count("loaded plugin:"), 0);
}

// The paths are resolved and logged before the id is judged, so a manifest without a usable id can
// still be recognised in the log by its entry and library.
TEST(ManifestLoading, BlankIdStillWritesItsParsedLineBeforeTheSkip) {
    PluginFolders folders;
    folders.addFixture("blank-id");
    LogCapture log;
    DevicePluginManager manager;
    manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl());
    EXPECT_TRUE(log.has(QtInfoMsg, "parsed plugin: version:0.1 uiEntry:plugins/devices/blank-id/ui/index.html "
                                   "backend:plugins/devices/blank-id/librecording.so"))
        << log.dump().toStdString();
}

// Three spellings of a library inside the folder must pass: a relative path that goes through
// "..", an absolute path, and a link whose target is also inside. Together with the outside cases
// above, this ties the check to where the path ends up and not to how it is written.
TEST(ManifestLoading, LibraryMayLieAnywhereInsideItsOwnFolder) {
    PluginFolders folders;
    const QString dir = folders.folder("p");
    for (const QString& library : {QString("bin/../bin/librecording.so"), dir + "/bin/librecording.so",
                                   QString("bin/liblinked.so")}) {
        SCOPED_TRACE(library.toStdString());
        QJsonObject manifest = PluginFolders::validManifest("P");
        manifest["backend"] = QJsonObject{{"library", library}};
        // The same folder is reused in each round, and only the manifest differs.
        folders.addPlugin("p", manifest);
        // QFile::copy() does not create folders, so bin has to exist first.
        QDir().mkpath(dir + "/bin");
        // The results of the copy and the link are ignored because both succeed only in the first
        // round. Later rounds find the files in place, and neither call overwrites an existing
        // file.
        QFile::copy(dir + "/librecording.so", dir + "/bin/librecording.so");
        QFile::link(dir + "/bin/librecording.so", dir + "/bin/liblinked.so");

        // A new manager for each round, so no plug-in from the round before can make this one
        // pass.
        DevicePluginManager manager;
        EXPECT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    }
}

// Feeds untidy but acceptable values through the loader and checks the cleaned result: texts are
// trimmed, paths are made absolute and normalised, lists are filtered, and the URL is built from
// the path below the program folder.
TEST(ManifestLoading, ManifestThatPassesFillsEveryMetadataField) {
    PluginFolders folders;
    QJsonObject manifest = PluginFolders::validManifest("Full");
    manifest["id"] = "  Full ";
    manifest["name"] = " Full Plugin ";
    manifest["ui"] = QJsonObject{{"entry", "./ui//index.html"}, {"defaultConfig", "sub/../defaults.json"}};
    manifest["capabilities"] = QJsonArray{"audio", " eq ", "", "audio", 5};
    manifest["platforms"] = QJsonObject{{"linux", QJsonObject{{"capabilities", QJsonArray{"eq", "rgb"}}}}};
    // Of these five pairs only the first and the fourth survive, so the fourth entry is found at
    // vidpids[1] below. The other three are dropped one by one without refusing the manifest.
    manifest["match"] = QJsonObject{{"vidpid", QJsonArray{
        QJsonObject{{"vid", "0x1A2B"}, {"pid", "6699"}},
        QJsonObject{{"vid", 6699}, {"pid", "1"}},         // a JSON number is no id
        QJsonObject{{"vid", "0x1209"}, {"pid", "zz"}},    // one bad half skips the pair
        QJsonObject{{"vid", "012"}, {"pid", "0X10"}},     // octal and upper-case hex
        QJsonObject{{"vid", "0x10000"}, {"pid", "1"}},    // beyond 16 bits
    }}};
    const QString dir = folders.addPlugin("full", manifest);

    DevicePluginManager manager;
    ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    DevicePluginMetadata m;
    ASSERT_TRUE(manager.pluginMetadata("Full", &m));
    EXPECT_EQ(m.id, "Full");
    EXPECT_EQ(m.name, "Full Plugin");
    EXPECT_EQ(m.version, "1.2.3");
    // The manifest sets no deviceKey, so the trimmed id takes its place.
    EXPECT_EQ(m.deviceKey, "Full");
    EXPECT_EQ(m.manifestPath, dir + "/manifest.json");
    EXPECT_EQ(m.pluginDir, dir);
    // "./ui//index.html" loses its dot segment and its doubled slash; "sub/../defaults.json"
    // resolves although no folder named sub is created.
    EXPECT_EQ(m.uiEntryPath, dir + "/ui/index.html");
    EXPECT_EQ(m.defaultConfigPath, dir + "/defaults.json");
    EXPECT_EQ(m.backendLibraryPath, dir + "/librecording.so");
    EXPECT_EQ(m.uiUrl, "http://127.0.0.1:8123/plugins/devices/full/ui/index.html");
    // The top-level list gives audio and eq: " eq " is trimmed, while the empty text, the second
    // audio and the number 5 are dropped. The platform list then adds only rgb, because eq is
    // already there. First appearance decides the order.
    EXPECT_EQ(m.capabilities, QStringList({"audio", "eq", "rgb"}));
    // Asserted because the next lines index both pairs.
    ASSERT_EQ(m.vidpids.size(), 2);
    // "0x1A2B" and "6699" are the same number, 1*4096 + 10*256 + 2*16 + 11 = 6699, so hex and
    // decimal texts meet in one value.
    EXPECT_EQ(m.vidpids[0].vid, 6699);
    EXPECT_EQ(m.vidpids[0].pid, 6699);
    // "012" is read as octal, 1*8 + 2 = 10, and "0X10" as hex, 16.
    EXPECT_EQ(m.vidpids[1].vid, 10);
    EXPECT_EQ(m.vidpids[1].pid, 16);

    EXPECT_FALSE(manager.pluginMetadata("full", &m)) << "ids are compared case-sensitively";
    // A null target makes the lookup fail even for an id that is loaded.
    EXPECT_FALSE(manager.pluginMetadata("Full", nullptr));
}

// Each case puts a section under platforms.linux and checks which entry page and which library
// win. An empty section must not wipe out the top-level one, and an architecture's backend counts
// only on that architecture.
TEST(ManifestLoading, PlatformSectionsReplaceTheTopLevelOnlyWhenNonEmpty) {
    // Taken from the running build and not written as a constant, so the own-arch and other-arch
    // cases hold on every machine.
    const QString arch = normalizeArch(QSysInfo::buildCpuArchitecture());
    // Always differs from arch: arm64 gives x64, and every other name gives arm64.
    const QString otherArch = arch == "arm64" ? "x64" : "arm64";
    struct Case {
        const char* name;
        QJsonObject platform;
        QJsonObject backend;
        const char* expectedEntry;
        const char* expectedLibrary;
    } cases[] = {
        {"empty-ui", {{"ui", QJsonObject{}}}, {}, "ui/index.html", "librecording.so"},
        {"platform-ui", {{"ui", QJsonObject{{"entry", "ui/platform.html"}, {"defaultConfig", "defaults.json"}}}},
         {}, "ui/platform.html", "librecording.so"},
        // Only another architecture's backend: the top-level one stays.
        {"other-arch",
         {{"architectures", QJsonObject{{otherArch, QJsonObject{{"backend", QJsonObject{{"library", "libmissing.so"}}}}}}}},
         {}, "ui/index.html", "librecording.so"},
        // This build's architecture wins over a top-level backend that would not load.
        {"own-arch",
         {{"architectures", QJsonObject{{arch, QJsonObject{{"backend", QJsonObject{{"library", "librecording.so"}}}}}}}},
         {{"library", "libmissing.so"}}, "ui/index.html", "librecording.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginFolders folders;
        QJsonObject manifest = PluginFolders::validManifest("P");
        manifest["platforms"] = QJsonObject{{"linux", c.platform}};
        // An empty backend in the table means that the valid top-level backend is kept.
        if (!c.backend.isEmpty())
            manifest["backend"] = c.backend;
        const QString dir = folders.addPlugin("p", manifest);
        // addPlugin() writes only ui/index.html. The platform-ui case names this second page, and
        // an entry that does not exist would be refused.
        QFile::copy(dir + "/ui/index.html", dir + "/ui/platform.html");

        DevicePluginManager manager;
        ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
        DevicePluginMetadata m;
        ASSERT_TRUE(manager.pluginMetadata("P", &m));
        EXPECT_EQ(m.uiEntryPath, dir + "/" + c.expectedEntry);
        EXPECT_EQ(m.backendLibraryPath, dir + "/" + c.expectedLibrary);
    }
}

// Two folders carry the same id and are created in reverse name order, so the result shows that
// names, not creation, set the order of the walk.
TEST(ManifestLoading, RootIsWalkedInNameOrderAndSkipsFoldersWithoutManifest) {
    PluginFolders folders;
    folders.addPlugin("b-second", PluginFolders::validManifest("Same"));
    folders.addPlugin("a-first", PluginFolders::validManifest("Same"));
    folders.addPlugin("c-other", PluginFolders::validManifest("Other"));
    // A folder without a manifest is logged and passed over; it is not an error.
    QDir().mkpath(folders.folder("empty"));
    // A file directly in the root is no plug-in folder, whatever its name. It must neither load
    // nor change the count.
    QFile stray(folders.pluginRoot() + "/stray.json");
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));

    LogCapture log;
    DevicePluginManager manager;
    ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    EXPECT_TRUE(log.has(QtInfoMsg, "skip plugins/devices/empty because manifest missing")) << log.dump().toStdString();
    // Counts loaded libraries, not distinct ids: a-first, b-second and c-other make 3 although
    // only two ids exist.
    EXPECT_TRUE(log.has(QtInfoMsg, "loaded plugin count: 3"));
    EXPECT_EQ(log.count("Same plugin ready"), 2);

    // Both libraries load; the id belongs to the later folder.
    DevicePluginMetadata m;
    // a-first is walked before b-second, so the later one replaces the earlier one under the
    // shared id.
    ASSERT_TRUE(manager.pluginMetadata("Same", &m));
    EXPECT_EQ(m.pluginDir, folders.folder("b-second"));
}

// A root that does not exist and one that is empty both return false, but only the first is logged
// as critical. Separate scopes give each case its own log and manager.
TEST(ManifestLoading, MissingOrEmptyRootLoadsNothing) {
    PluginFolders folders;
    {
        LogCapture log;
        DevicePluginManager manager;
        EXPECT_FALSE(manager.initialize(folders.pluginRoot() + "/nope", folders.programDir(), folders.baseUrl()));
        EXPECT_TRUE(log.has(QtCriticalMsg, "plugin root not found: " + folders.pluginRoot() + "/nope"));
    }
    {
        LogCapture log;
        DevicePluginManager manager;
        // The constructor of PluginFolders has already created this root, still without any
        // plug-in in it.
        EXPECT_FALSE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
        EXPECT_TRUE(log.has(QtInfoMsg, "loaded plugin count: 0"));
    }
}

// The list holds one entry per USB pair, not per plug-in: three from First, then one from Second,
// and none from NoPairs, which makes 4. The folder names 1, 2 and 3 fix the load order.
TEST(ManifestLoading, KnownDevicesFollowLoadOrderAndManifestOrder) {
    PluginFolders folders;
    QJsonObject first = PluginFolders::validManifest("First");
    first["deviceKey"] = " KeyOne ";
    first["capabilities"] = QJsonArray{"audio"};
    first["match"] = QJsonObject{{"vidpid", QJsonArray{QJsonObject{{"vid", "0x1209"}, {"pid", "0x0010"}},
                                                       QJsonObject{{"vid", "0x1209"}, {"pid", "0x0011"}},
                                                       QJsonObject{{"vid", "0x1209"}, {"pid", "0x0012"}}}}};
    QJsonObject second = PluginFolders::validManifest("Second");
    second["match"] = QJsonObject{{"vidpid", QJsonArray{QJsonObject{{"vid", "1"}, {"pid", "2"}}}}};
    folders.addPlugin("1", first);
    folders.addPlugin("2", second);
    folders.addPlugin("3", PluginFolders::validManifest("NoPairs"));

    DevicePluginManager manager;
    ASSERT_TRUE(manager.initialize(folders.pluginRoot(), folders.programDir(), folders.baseUrl()));
    const QList<KnownDeviceUiMap> known = manager.knownDeviceUiMaps();
    ASSERT_EQ(known.size(), 4);
    // The three entries share everything but the product id, which rises in manifest order from
    // 0x0010 to 0x0012.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(known[i].vid, 0x1209);
        EXPECT_EQ(known[i].pid, 0x0010 + i);
        EXPECT_EQ(known[i].model, "First Name");
        EXPECT_EQ(known[i].pluginId, "First");
        EXPECT_EQ(known[i].deviceKey, "KeyOne");
        EXPECT_EQ(known[i].uiUrl, "http://127.0.0.1:8123/plugins/devices/1/ui/index.html");
        EXPECT_EQ(known[i].defaultConfigPath, folders.folder("1") + "/defaults.json");
        EXPECT_EQ(known[i].capabilities, QStringList{"audio"});
    }
    EXPECT_EQ(known[3].pluginId, "Second");
}

// The mapping works on path texts alone: the manager is not initialised and none of these files
// has to exist. A slash at the end of the root makes no difference.
TEST(ManifestLoading, HttpUrlOfFilesBelowAndOutsideTheRoot) {
    DevicePluginManager manager;
    const QUrl base("http://127.0.0.1:4000/");
    EXPECT_EQ(manager.toHttpUrl("/srv/prog/plugins/devices/X/ui/index.html", "/srv/prog", base),
              "http://127.0.0.1:4000/plugins/devices/X/ui/index.html");
    EXPECT_EQ(manager.toHttpUrl("/srv/prog/ui/page.html", "/srv/prog/", base),
              "http://127.0.0.1:4000/ui/page.html");
    // No path gives no URL, as with a default config or entry that is not set.
    EXPECT_EQ(manager.toHttpUrl("", "/srv/prog", base), "");
    LogCapture log;
    // A path outside the root gives an empty URL and a warning that shows only the file name, not
    // the full path.
    EXPECT_EQ(manager.toHttpUrl("/srv/other/index.html", "/srv/prog", base), "");
    EXPECT_TRUE(log.has(QtWarningMsg, "  ui file outside http root: index.html"));
}

// Names are trimmed and compared without regard to case. One that is not in the known groups comes
// back trimmed and in lower case, as " RiscV64 " does, and is not rejected.
TEST(ManifestHelpers, ArchitectureNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "x64"}, {" AMD64 ", "x64"}, {"intel", "x64"}, {"aarch64", "arm64"},
        {"ARM64", "arm64"}, {"apple", "arm64"}, {"apple-silicon", "arm64"}, {" RiscV64 ", "riscv64"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalizeArch(in), out) << in;
}

// Paths are normalised before the root is cut off, so "plugins//a/./b.so" becomes
// "plugins/a/b.so". Outside the root only the file name remains, and a blank path stays empty.
TEST(ManifestHelpers, DisplayPaths) {
    EXPECT_EQ(relativeDisplayPath("/srv/prog", "/srv/prog/plugins//a/./b.so"), "plugins/a/b.so");
    EXPECT_EQ(relativeDisplayPath("/srv/prog", "/srv/other/lib.so"), "lib.so");
    EXPECT_EQ(relativeDisplayPath("/srv/prog", "   "), "");
}

// An expected value of -1 marks a text that must be refused. The prefix picks the base: "017" is
// octal, 8 + 7 = 15, while "08" fails because 8 is no octal digit. 65535 is the largest id, signs
// are refused, and surrounding blanks are allowed.
TEST(ManifestHelpers, UsbIdTexts) {
    const std::pair<const char*, int> cases[] = {
        {"0x1A2B", 6699}, {"6699", 6699}, {"0X00ff", 255}, {"017", 15}, {"0", 0}, {" 42 ", 42},
        {"0xFFFF", 65535}, {"65536", -1}, {"0x", -1}, {"", -1}, {"08", -1}, {"12a", -1},
        {"-1", -1}, {"+1", -1}, {"0x1G", -1},
    };
    for (const auto& [text, expected] : cases) {
        // Starts at 7, which no case expects, so a parser that reports success without writing the
        // value is caught.
        quint16 value = 7;
        const bool ok = parseUsbIdText(text, &value);
        EXPECT_EQ(ok, expected >= 0) << text;
        if (ok) {
            EXPECT_EQ(value, expected) << text;
        }
    }
}

}  // namespace
