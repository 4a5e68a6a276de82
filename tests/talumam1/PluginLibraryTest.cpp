/*
 * Opens the built plug-in library directly, without the plug-in manager, and checks what it offers
 * from outside: the Qt instance and its casts, the embedded metadata block, the exported symbols
 * and the runtimes it creates. QPluginLoader covers the Qt side, while dlopen and the nm tool look
 * at the raw binary. Each test opens the library itself from the path fixed at build time.
 */
#include "plugins/DevicePluginContract.h"

#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <QCborMap>
#include <QJsonDocument>
#include <QCborValue>
#include <QPluginLoader>
#include <QProcess>

#include <dlfcn.h>

using namespace kavo;

namespace {

const QString kLibrary = QStringLiteral(KAVO_TALUMAM1_LIBRARY);

TEST(TalumaM1Library, InstanceCastAndMetadata) {
    QPluginLoader loader(kLibrary);
    ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
    QObject* instance = loader.instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(loader.instance(), instance);
    auto* plugin = qobject_cast<IDevicePlugin*>(instance);
    ASSERT_NE(plugin, nullptr);
    // The interface may sit at a different address inside the object than QObject does, so a cast
    // by interface name must give the interface pointer, and a cast by class name the object
    // itself.
    EXPECT_EQ(instance->qt_metacast("IDevicePlugin"), static_cast<void*>(plugin));
    EXPECT_EQ(instance->qt_metacast(kDevicePluginIid), static_cast<void*>(plugin));
    EXPECT_EQ(instance->qt_metacast("kavo::talumam1::TalumaM1DevicePlugin"), static_cast<void*>(instance));
    EXPECT_EQ(instance->qt_metacast(nullptr), nullptr);

    const DevicePluginMetadata m = plugin->metadata();
    EXPECT_EQ(m.id, "TalumaM1");
    EXPECT_EQ(m.name, "Taluma M1");
    EXPECT_EQ(m.deviceKey, "TalumaM1");
    // The library states only id, name and device key. The remaining fields stay empty here and
    // are filled only when the plug-in is loaded through the manager.
    EXPECT_TRUE(m.version.isEmpty() && m.uiUrl.isEmpty() && m.backendLibraryPath.isEmpty());
    EXPECT_TRUE(m.capabilities.isEmpty());
    EXPECT_TRUE(m.vidpids.isEmpty());

    EXPECT_EQ(loader.metaData().value("IID").toString(), kDevicePluginIid);
    EXPECT_EQ(loader.metaData().value("className").toString(), "TalumaM1DevicePlugin");
}

TEST(TalumaM1Library, MetadataBlockHoldsInterfaceAndClassOnly) {
    void* handle = dlopen(KAVO_TALUMAM1_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // Mirrors the pointer and size pair that the Qt entry point returns by value. The layout has
    // to match Qt's own, as the symbol is called through a cast that the compiler cannot check.
    struct Block {
        const unsigned char* data;
        size_t size;
    };
    auto query = reinterpret_cast<Block (*)()>(dlsym(handle, "qt_plugin_query_metadata_v2"));
    ASSERT_NE(query, nullptr);
    const Block block = query();
    // Header (4 bytes) and the indefinite-length map end at byte 62 with the break byte; Qt's moc
    // may pad the block to a multiple of four with zeros.
    ASSERT_GE(block.size, 62u);
    EXPECT_EQ(block.data[0], 1);
    EXPECT_EQ(block.data[1], QT_VERSION_MAJOR);
    EXPECT_EQ(block.data[4], 0xbf);
    EXPECT_EQ(block.data[61], 0xff);
    for (size_t i = 62; i < block.size; ++i) EXPECT_EQ(block.data[i], 0) << i;
    // Skips the 4 header bytes and takes bytes 4 to 61, break byte included, which makes 58. The
    // zero padding after it is not part of the map.
    const QCborMap map = QCborValue::fromCbor(QByteArray(reinterpret_cast<const char*>(block.data) + 4, 58)).toMap();
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.value(2).toString(), kDevicePluginIid);
    EXPECT_EQ(map.value(3).toString(), "TalumaM1DevicePlugin");
    // The block points into the library's own memory, so closing has to come after its last use.
    dlclose(handle);
}

// Needs the nm tool on the path and waits for it up to 30 seconds. An additional exported symbol
// makes the list differ, so helper code in the library has to stay hidden.
TEST(TalumaM1Library, ExportsOnlyTheTwoEntryPoints) {
    QProcess nm;
    nm.start("nm", {"-D", "--defined-only", kLibrary});
    ASSERT_TRUE(nm.waitForFinished(30000));
    QStringList symbols;
    for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        // A defined symbol prints as address, type and name, hence three parts. T, D and B are
        // global code, initialised data and zeroed data; weak symbols carry other letters and are
        // not counted.
        if (parts.size() == 3 && (parts[1] == "T" || parts[1] == "D" || parts[1] == "B")) symbols << parts[2];
    }
    symbols.sort();
    EXPECT_EQ(symbols, (QStringList{"qt_plugin_instance", "qt_plugin_query_metadata_v2"}));
}

TEST(TalumaM1Library, RuntimesShareNothingAndNormaliseThroughTheirHost) {
    QPluginLoader loader(kLibrary);
    auto* plugin = qobject_cast<IDevicePlugin*>(loader.instance());
    ASSERT_NE(plugin, nullptr);
    // The caller owns each runtime that createRuntime returns.
    std::unique_ptr<IDeviceRuntime> first(plugin->createRuntime());
    std::unique_ptr<IDeviceRuntime> second(plugin->createRuntime());
    ASSERT_NE(first.get(), second.get());

    RecordingHost host;
    // The scene is bound to the legacy name "Default". Normalising moves that profile to a new id,
    // so the binding has to be rewritten, and that is what makes the first runtime write through
    // its host.
    host.documents.insert("__shell__", QJsonDocument::fromJson(R"({"profiles": {"S": {"bindings":
        {"TalumaM1": {"sceneProfileId": "Default"}}}}})").object());
    first->attachHost(&host);
    LogicalDevice device;
    device.deviceKey = "TalumaM1";
    const QJsonObject legacy = QJsonDocument::fromJson(R"({"profiles": {"Default": {}}})").object();
    QJsonObject out;
    ASSERT_TRUE(second->normalizeCacheRoot(device, legacy, {}, &out));
    EXPECT_TRUE(host.calls.isEmpty());  // the other runtime has no host
    ASSERT_TRUE(first->normalizeCacheRoot(device, legacy, {}, &out));
    EXPECT_TRUE(host.slotNames().contains("replaceCacheRoot"));

    host.calls.clear();
    // Detaching must end all host calls while normalising still works. It also matters for cleanup
    // here: the host is declared after the runtimes and so is destroyed before them.
    first->attachHost(nullptr);
    ASSERT_TRUE(first->normalizeCacheRoot(device, legacy, {}, &out));
    EXPECT_TRUE(host.calls.isEmpty());
}

}  // namespace
