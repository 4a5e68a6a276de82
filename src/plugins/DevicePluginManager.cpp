/*
 * Finds plug-ins by walking the sub-folders of the plug-in root, turns each manifest into
 * metadata, loads the backend library and keeps the result in `records`, with `pluginIndexById`
 * giving the position of an id. initialize() drives this: it drops the previous set, then has
 * loadManifestFile() choose the manifest sections, resolve and check the paths and get the page
 * address from toHttpUrl(). A folder that fails is logged and skipped, so one broken plug-in does
 * not stop the others. A record starts without a runtime; unloadAll() deletes whatever runtime was
 * added later, before the library that holds its code goes away.
 */
#include "plugins/DevicePluginManager.h"

#include "common/JsonDepthQt.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPluginLoader>
#include <QSysInfo>

namespace kavo {

namespace {

// The manifest section of the platform the agent runs on.
constexpr char kPlatformName[] = "linux";

// A key of the wrong JSON type counts as absent.
QString textOf(const QJsonObject& object, const QString& key) {
    return object.value(key).toString();
}
// An absent key gives an empty object, so lookups can be nested several levels deep without a
// check at each level.
QJsonObject objectOf(const QJsonObject& object, const QString& key) {
    return object.value(key).toObject();
}
QJsonArray arrayOf(const QJsonObject& object, const QString& key) {
    return object.value(key).toArray();
}

// A manifest file name, relative to the manifest's folder unless absolute, cleaned.
QString resolveManifestPath(const QDir& manifestDir, const QString& file) {
    // Joining an empty name to the folder would yield the folder itself, and an absent key would
    // then look like a path that was set.
    if (file.isEmpty())
        return QString();
    // Cleaning collapses ".." but follows no symlinks: "../b/x.so" in /p/a becomes /p/b/x.so. The
    // result may therefore leave the folder, which liesInsideFolder() tests for the library.
    return QDir::cleanPath(manifestDir.absoluteFilePath(file));
}

bool fileExists(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// True when `path`, with every symlink resolved, lies below `folder` (also resolved). A manifest
// must not make the agent run code from anywhere but its own plug-in folder.
bool liesInsideFolder(const QString& path, const QString& folder) {
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist. An empty folder would leave "/"
    // as the prefix below, which matches every absolute path.
    if (canonicalPath.isEmpty() || canonicalFolder.isEmpty())
        return false;
    // The added slash makes the match end at a folder boundary: /p/a accepts /p/a/x.so but not
    // /p/ab/x.so.
    return canonicalPath.startsWith(canonicalFolder + QLatin1Char('/'));
}

// Adds to what the list already holds and keeps the order of first appearance. ["a", "b"] followed
// by ["b", " c ", 5] gives a, b, c: the repeat is dropped, and the number reads as an empty string
// and is skipped.
void appendCapabilities(const QJsonArray& names, QStringList* capabilities) {
    for (const QJsonValue& name : names) {
        const QString capability = name.toString().trimmed();
        if (!capability.isEmpty() && !capabilities->contains(capability))
            capabilities->append(capability);
    }
}

}  // namespace

QString normalizeArch(QString arch) {
    arch = arch.trimmed().toLower();
    if (arch == QLatin1String("x86_64") || arch == QLatin1String("amd64") ||
        arch == QLatin1String("intel"))
        return QStringLiteral("x64");
    if (arch == QLatin1String("aarch64") || arch == QLatin1String("arm64") ||
        arch == QLatin1String("apple") || arch == QLatin1String("apple-silicon"))
        return QStringLiteral("arm64");
    return arch;
}

QString relativeDisplayPath(const QString& root, const QString& path) {
    if (path.trimmed().isEmpty())
        return QString();
    const QString cleaned = QDir::cleanPath(path);
    // With root /srv/www, /srv/www/a/ui.html is shown as a/ui.html, while /opt/b/x.so comes out as
    // ../../opt/b/x.so and is cut to x.so below.
    const QString relative =
        QDir::fromNativeSeparators(QDir(QDir(root).absolutePath()).relativeFilePath(cleaned));
    if (relative.startsWith(QLatin1String("..")))
        return QFileInfo(cleaned).fileName();
    return relative;
}

// "0x1A2B" gives 6699, "010" gives 8 and "10" gives 10. "1A2B" is refused, because without a
// prefix it is read as decimal. `*out` is written only on success.
bool parseUsbIdText(const QString& text, quint16* out) {
    QString digits = text.trimmed();
    int base = 10;
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        digits = digits.mid(2);
    } else if (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) {
        base = 8;
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return false;
    // toUInt() tolerates more than plain digits, for example a leading plus sign, so each
    // character is checked against the base first. This also turns down "09", since 9 is no octal
    // digit.
    for (const QChar c : digits) {
        const int digit = c.isDigit() ? c.digitValue()
                          : (base == 16 && QStringLiteral("abcdef").contains(c.toLower()))
                              ? 10 + (c.toLower().unicode() - 'a')
                              : -1;
        if (digit < 0 || digit >= base)
            return false;
    }
    bool ok = false;
    const uint value = digits.toUInt(&ok, base);
    // A value such as 0x10000 fits a uint but would wrap to 0 in the 16-bit result, so it is
    // refused.
    if (!ok || value > 0xFFFF)
        return false;
    *out = static_cast<quint16>(value);
    return true;
}

DevicePluginManager::DevicePluginManager(QObject* parent) : QObject(parent) {}

DevicePluginManager::~DevicePluginManager() {
    unloadAll();
}

void DevicePluginManager::unloadAll() {
    // Runtimes first: their code lives in the libraries that the loaders unmap.
    for (PluginRecord& record : records) {
        delete record.runtime;
        record.runtime = nullptr;
        if (record.loader) {
            record.loader->unload();
            delete record.loader;
            record.loader = nullptr;
        }
    }
    // The index stores positions in `records`, so the two must be emptied together.
    records.clear();
    pluginIndexById.clear();
}

bool DevicePluginManager::initialize(const QString& pluginRoot, const QString& httpRoot,
                                     const QUrl& baseUrl) {
    // Unloading first lets initialize() be called again without piling up records. It also means
    // that a missing root leaves the manager empty, not with the earlier plug-ins.
    unloadAll();
    this->pluginRoot = pluginRoot;
    this->httpRoot = QDir(httpRoot).absolutePath();
    this->baseUrl = baseUrl;

    const QDir root(pluginRoot);
    if (!root.exists()) {
        qCritical().noquote() << "plugin root not found:" << root.absolutePath();
        return false;
    }

    // Sorting by name makes the load order, and with it the positions in `records`, independent of
    // the file system's own order.
    const QFileInfoList folders =
        root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& folder : folders) {
        const QString manifestPath = folder.absoluteFilePath() + QStringLiteral("/manifest.json");
        if (!QFileInfo::exists(manifestPath)) {
            qInfo().noquote() << QStringLiteral("skip %1 because manifest missing")
                                     .arg(relativeDisplayPath(this->httpRoot,
                                                              folder.absoluteFilePath()));
            continue;
        }
        DevicePluginMetadata metadata;
        if (!loadManifestFile(manifestPath, this->httpRoot, baseUrl, &metadata)) {
            qWarning().noquote() << "skip invalid manifest:" << manifestPath;
            continue;
        }
        qInfo().noquote() << QStringLiteral("loaded plugin:%1").arg(metadata.id);

        const QString libraryDisplay =
            relativeDisplayPath(this->httpRoot, metadata.backendLibraryPath);
        if (!fileExists(metadata.backendLibraryPath)) {
            qCritical().noquote() << "backend dll missing:" << libraryDisplay;
            continue;
        }
        // The loader has no parent, so this function owns it until a record takes it over, and
        // each early exit below must delete it. Destroying a QPluginLoader does not unload the
        // library, hence the explicit unload() calls.
        auto* loader = new QPluginLoader(metadata.backendLibraryPath);
        QObject* instance = loader->instance();
        if (!instance) {
            qCritical().noquote() << "load dll failed:" << libraryDisplay << loader->errorString();
            loader->unload();
            delete loader;
            continue;
        }
        // qt_metacast() returns the address of the interface part of the object as void*, or null
        // when the class does not declare that interface id. The static_cast is correct only
        // because that adjustment has already been made.
        auto* plugin = static_cast<IDevicePlugin*>(instance->qt_metacast(kDevicePluginIid));
        if (!plugin) {
            qCritical().noquote() << "interface cast failed:" << libraryDisplay;
            loader->unload();
            delete loader;
            continue;
        }
        // The size before the append is the position the new record gets: 0 for the first. If two
        // folders give the same id, both stay in `records` and lookups by id find the later one.
        pluginIndexById.insert(metadata.id, records.size());
        // `plugin` points into the loader's root object, so it must not be used once that loader
        // has unloaded. The record now owns the loader.
        records.append(PluginRecord{metadata, loader, plugin, nullptr});
        qInfo().noquote() << QStringLiteral("%1 plugin ready").arg(metadata.id);
    }

    qInfo().noquote() << "loaded plugin count:" << records.size();
    return !records.isEmpty();
}

// Changes no member: everything it learns goes to `*out`, and the caller decides whether to load
// the library. Each check that fails logs its own reason.
bool DevicePluginManager::loadManifestFile(const QString& manifestPath, const QString& httpRoot,
                                           const QUrl& baseUrl, DevicePluginMetadata* out) const {
    if (!out)
        return false;
    QFile file(manifestPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = kavo::parseJsonBounded(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // A valid JSON array parses without error, so the parser has no message for it and this
        // case needs its own text.
        const QString reason = parseError.error != QJsonParseError::NoError
                                   ? parseError.errorString()
                                   : QStringLiteral("top-level value is not an object");
        qWarning().noquote() << "  parse manifest failed:" << manifestPath << reason;
        return false;
    }
    const QJsonObject manifest = document.object();

    const QFileInfo manifestInfo(manifestPath);
    const QDir manifestDir(manifestInfo.absolutePath());
    // Only the build's own name is normalized. The keys under "architectures" are matched as
    // written, so a manifest must say "x64"; a section named "amd64" is not found.
    const QString arch = normalizeArch(QSysInfo::buildCpuArchitecture());
    const QJsonObject platform = objectOf(objectOf(manifest, QStringLiteral("platforms")),
                                          QLatin1String(kPlatformName));
    const QJsonObject platformUi = objectOf(platform, QStringLiteral("ui"));
    // The platform section replaces the general one as a whole, key by key merging does not
    // happen. A platform "ui" with only "entry" thus has no default config, even if the general
    // "ui" names one, and the manifest is rejected below.
    const QJsonObject ui = platformUi.isEmpty() ? objectOf(manifest, QStringLiteral("ui")) : platformUi;
    // On an x64 build this reads platforms.linux.architectures.x64.backend. When it is absent or
    // empty, the top-level "backend" is used instead.
    const QJsonObject archBackend = objectOf(
        objectOf(objectOf(platform, QStringLiteral("architectures")), arch), QStringLiteral("backend"));
    const QJsonObject backend =
        archBackend.isEmpty() ? objectOf(manifest, QStringLiteral("backend")) : archBackend;
    const QJsonArray vidpidList =
        arrayOf(objectOf(manifest, QStringLiteral("match")), QStringLiteral("vidpid"));

    DevicePluginMetadata metadata;
    metadata.id = textOf(manifest, QStringLiteral("id")).trimmed();
    metadata.name = textOf(manifest, QStringLiteral("name")).trimmed();
    metadata.version = textOf(manifest, QStringLiteral("version")).trimmed();
    metadata.deviceKey = textOf(manifest, QStringLiteral("deviceKey")).trimmed();
    metadata.manifestPath = manifestInfo.absoluteFilePath();
    metadata.pluginDir = manifestDir.absolutePath();
    metadata.uiEntryPath = resolveManifestPath(manifestDir, textOf(ui, QStringLiteral("entry")));
    metadata.defaultConfigPath =
        resolveManifestPath(manifestDir, textOf(ui, QStringLiteral("defaultConfig")));
    metadata.backendLibraryPath =
        resolveManifestPath(manifestDir, textOf(backend, QStringLiteral("library")));

    const QString uiDisplay = relativeDisplayPath(httpRoot, metadata.uiEntryPath);
    const QString libraryDisplay = relativeDisplayPath(httpRoot, metadata.backendLibraryPath);

    const QString backendType = textOf(backend, QStringLiteral("type")).trimmed();
    // "dll" is the manifest's keyword for a loadable library, on this platform too, and says
    // nothing about the file suffix. An absent type passes; the comparison is case-sensitive, so
    // "DLL" does not.
    if (!backendType.isEmpty() && backendType != QLatin1String("dll")) {
        qCritical().noquote() << "unsupported backend type for this host:" << metadata.id
                              << backendType << "platform:" << kPlatformName << "arch:" << arch;
        return false;
    }
    // fileExists() is false for an empty path as well, so an absent key and a file that is not
    // there end in the same message.
    if (!fileExists(metadata.uiEntryPath)) {
        qCritical().noquote() << "ui entry missing:" << metadata.id << uiDisplay;
        return false;
    }
    if (!fileExists(metadata.defaultConfigPath)) {
        qCritical().noquote() << "default config missing:" << metadata.id
                              << relativeDisplayPath(httpRoot, metadata.defaultConfigPath);
        return false;
    }
    if (!fileExists(metadata.backendLibraryPath)) {
        qCritical().noquote() << "backend library missing:" << metadata.id << libraryDisplay;
        return false;
    }
    // This has to come before initialize() creates the loader, because loading a library already
    // runs its start-up code.
    if (!liesInsideFolder(metadata.backendLibraryPath, metadata.pluginDir)) {
        qCritical().noquote() << "backend library outside plugin folder:" << metadata.id
                              << metadata.backendLibraryPath << "resolves to"
                              << QFileInfo(metadata.backendLibraryPath).canonicalFilePath();
        return false;
    }
    metadata.uiUrl = toHttpUrl(metadata.uiEntryPath, httpRoot, baseUrl);
    if (metadata.uiUrl.isEmpty()) {
        qCritical().noquote() << "ui entry cannot be mapped to HTTP URL:" << metadata.id << uiDisplay;
        return false;
    }

    appendCapabilities(arrayOf(manifest, QStringLiteral("capabilities")), &metadata.capabilities);
    appendCapabilities(arrayOf(platform, QStringLiteral("capabilities")), &metadata.capabilities);

    // A pair counts only when both halves parse; a bad one is dropped and the rest are kept. The
    // ids must be JSON strings: a plain number such as 1133 reads as empty text and fails.
    for (const QJsonValue& entry : vidpidList) {
        const QJsonObject pair = entry.toObject();
        VidPidPair ids;
        if (parseUsbIdText(textOf(pair, QStringLiteral("vid")), &ids.vid) &&
            parseUsbIdText(textOf(pair, QStringLiteral("pid")), &ids.pid))
            metadata.vidpids.append(ids);
    }

    if (metadata.deviceKey.isEmpty())
        metadata.deviceKey = metadata.id;

    qInfo().noquote() << QStringLiteral("parsed plugin:%1 version:%2 uiEntry:%3 backend:%4")
                             .arg(metadata.id, metadata.version, uiDisplay, libraryDisplay);

    *out = metadata;
    // `*out` is already filled when a blank id or name makes this false, so callers must go by the
    // return value.
    return !metadata.id.trimmed().isEmpty() && !metadata.name.trimmed().isEmpty() &&
           !metadata.uiEntryPath.trimmed().isEmpty();
}

QString DevicePluginManager::toHttpUrl(const QString& uiFile, const QString& httpRoot,
                                       const QUrl& baseUrl) const {
    if (uiFile.isEmpty())
        return QString();
    const QString absolute = QFileInfo(uiFile).absoluteFilePath();
    QString relative = QDir(QDir(httpRoot).absolutePath()).relativeFilePath(absolute);
    if (relative.startsWith(QLatin1String(".."))) {
        qWarning().noquote() << "  ui file outside http root:"
                             << relativeDisplayPath(httpRoot, uiFile);
        return QString();
    }
    relative = QDir::fromNativeSeparators(relative);
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // resolved() replaces whatever follows the last slash of the base path. For a/ui.html, a base
    // path of /app/ gives /app/a/ui.html, but /app gives /a/ui.html.
    return baseUrl.resolved(QUrl(relative, QUrl::TolerantMode)).toString();
}

// Hands out a copy, which stays valid after unloadAll(). For an unknown id `*out` is left
// untouched.
bool DevicePluginManager::pluginMetadata(const QString& pluginId, DevicePluginMetadata* out) {
    if (!out)
        return false;
    const int index = recordIndex(pluginId);
    if (index < 0)
        return false;
    *out = records.at(index).metadata;
    return true;
}

int DevicePluginManager::recordIndex(const QString& pluginId) const {
    // Position 0 is a real record, so the default must be -1; the hash's own default of 0 would
    // point unknown ids at the first plug-in.
    return pluginIndexById.value(pluginId, -1);
}

}  // namespace kavo
