// A plug-in's manifest.json, read as the plug-in manager reads it from its plug-in folder.
#include "plugins/DevicePluginManager.h"

#include "FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

using namespace kavo;

namespace {
// Kept for the whole process, so one folder tree is built once and later inputs only rewrite the
// manifest inside it.
std::unique_ptr<QTemporaryDir> program;
QString manifestPath;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::quietQt();
    program = std::make_unique<QTemporaryDir>();
    const QString folder = program->path() + QStringLiteral("/plugins/devices/fuzzed");
    QDir().mkpath(folder + QStringLiteral("/ui"));
    // The names begin with a slash because folder ends without one. No more folders are needed,
    // since mkpath made folder on the way to its ui subfolder.
    for (const char* name : {"/ui/index.html", "/default-config.json", "/libfuzzed.so"}) {
        QFile file(folder + QLatin1String(name));
        file.open(QIODevice::WriteOnly);
        file.write("{}");
    }
    manifestPath = folder + QStringLiteral("/manifest.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        // The inner block ends the file's life before the manager opens the same path, so the
        // bytes are flushed by then.
        QFile file(manifestPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        file.write(kavo::fuzz::bytes(data, size));
    }
    DevicePluginManager manager;
    DevicePluginMetadata metadata;
    manager.loadManifestFile(manifestPath, program->path(), QUrl(QStringLiteral("http://127.0.0.1:1/")), &metadata);
    return 0;
}
