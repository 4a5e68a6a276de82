// DeviceUiModule: the settings documents of every device and of "__shell__": where they live,
// loading them with the plug-in's default document, changes, revisions and the batched save.

#include "device/DeviceUiModule.h"

#include "common/FolderRootsQt.h"
#include "common/JsonDepthQt.h"
#include "device/ApoFileAccess.h"
#include "device/ApoParamsFile.h"
#include "device/DeviceKeys.h"
#include "plugins/DevicePluginManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

namespace kavo::device {

namespace {

// Plug-in id that the manager's virtual-document calls take for "__shell__", a document that
// belongs to no scanned device.
const QString kShellPluginId = QStringLiteral("Shell");

QString roamingRoot() { return roots::qt::roamingProductDir(); }

// The old shell cache folder is gone from every layout since the shell document moved.
void cleanupLegacyShellCacheDir(const QString& root) {
    // This folder sits beside the shell document (shell/<id>.json), so removing it recursively
    // cannot take the document along.
    const QString path = root + "/shell/cache";
    if (!QFileInfo::exists(path)) return;
    if (QDir(path).removeRecursively())
        qInfo().noquote() << QStringLiteral("cleanup legacy shell cache dir removed path=%1").arg(QDir::toNativeSeparators(path));
    else
        qWarning().noquote() << QStringLiteral("cleanup legacy shell cache dir failed path=%1").arg(QDir::toNativeSeparators(path));
}

// Whether a folder exists below `base` at `relative`, made when missing.
bool ensureFolder(const QString& base, const QString& relative) {
    // mkpath also makes missing parents, so a nested relative path such as "key/folder" needs a
    // single call.
    QDir dir(base);
    return dir.exists(relative) || dir.mkpath(relative);
}

// A failed save is tried again after 1, 2, 4 … up to 30 seconds.
int retryDelayMs(int failedRuns) {
    // failedRuns counts the run that has just failed, so it must be at least 1, or the shift would
    // be negative. One failure gives 1000 << 0 = 1000 ms, five give 16000, and six give 32000,
    // which the outer min cuts to 30000. The inner min stops the shift at 5, so a long row of
    // failures cannot overflow the int.
    return std::min(30000, 1000 << std::min(failedRuns - 1, 5));
}

}  // namespace

// The registered id from the last scan's registry tables wins, and the device id itself stands in
// until there is one. Both are sanitised because the result becomes a folder name. It is empty
// only when neither leaves a usable name.
QString DeviceUiModule::cacheFolderIdForDevice(const QString& deviceId) const {
    const QString registered = sanitizePathComponent(registryTables_.registeredIdById.value(deviceId));
    return registered.isEmpty() ? sanitizePathComponent(deviceId) : registered;
}

// More than a lookup: it also creates the folders on the way to the file. The shell document lives
// in shell/<id>.json, a device's in <key>/<folder id>/state.json. An empty result means there is
// no place for the document, and loadCacheForDevice then gives up before touching the store.
QString DeviceUiModule::cachePathForDevice(const QString& deviceId) {
    if (deviceId.isEmpty()) {
        qWarning().noquote() << "cachePathForDevice empty deviceId";
        return QString();
    }
    const QString root = roamingRoot();
    if (deviceId == shellDeviceId()) {
        if (!ensureFolder(root, QStringLiteral("shell"))) {
            qWarning().noquote() << QStringLiteral("cachePathForDevice shell mkdir failed rel=%1").arg("shell");
            return QString();
        }
        cleanupLegacyShellCacheDir(root);
        return QDir(root).absoluteFilePath(QStringLiteral("shell/%1.json").arg(deviceId));
    }
    // What the log calls containerId is the folder id, that is, the registered id or else the
    // device id.
    if (cacheFolderIdForDevice(deviceId).isEmpty()) {
        qWarning().noquote() << QStringLiteral("cachePathForDevice missing containerId for deviceId=%1").arg(deviceId);
        return QString();
    }
    const QString folder = stableCacheDirForDevice(deviceId);
    // Without the check an empty folder would turn into "/state.json", a path at the file system's
    // root.
    return folder.isEmpty() ? QString() : folder + "/state.json";
}

// Makes the key's folder first and the device's folder inside it second, so the log tells which of
// the two failed. An empty id and the shell have no such folder and get an empty string without a
// warning.
QString DeviceUiModule::stableCacheDirForDevice(const QString& deviceId) {
    if (deviceId.isEmpty() || deviceId == shellDeviceId()) return QString();
    const QString folderId = cacheFolderIdForDevice(deviceId);
    if (folderId.isEmpty()) {
        qWarning().noquote() << QStringLiteral("stableCacheDirForDevice missing containerId for deviceId=%1").arg(deviceId);
        return QString();
    }
    // The key comes from the table that doScan fills, so a device that was skipped there for lack
    // of a key has no folder either.
    QString key = deviceKeyForDevice(deviceId).trimmed();
    if (key.isEmpty()) {
        qWarning().noquote() << QStringLiteral("stableCacheDirForDevice missing deviceKey for deviceId=%1 containerId=%2")
                                    .arg(deviceId, folderId);
        return QString();
    }
    key = normalizeDeviceKey(key);
    const QString root = roamingRoot();
    if (!ensureFolder(root, key)) {
        qWarning().noquote() << QStringLiteral("stableCacheDirForDevice mkdir failed base=%1 rel=%2").arg(root, key);
        return QString();
    }
    const QString relative = QStringLiteral("%1/%2").arg(key, folderId);
    if (!ensureFolder(root, relative)) {
        qWarning().noquote() << QStringLiteral("stableCacheDirForDevice partition mkdir failed base=%1 rel=%2").arg(root, relative);
        return QString();
    }
    const QString folder = QDir(root).absoluteFilePath(relative);
    // Runs on each successful lookup of the folder, also when the folder existed before, although
    // the reason text says "create".
    healApoFileAcl(folder + "/apo_params.json", QStringLiteral("create"));
    return folder;
}

// Called by start and again by switchToShellMode, so a shell document that failed to load at first
// gets another try.
void DeviceUiModule::ensureShellCacheLoaded() { loadCacheForDevice(shellDeviceId()); }

// Loads a document once: the default document is read and checked, the path found, an older file
// copied over, the store filled, the result normalised, and the file and its mirror written. An
// early return before the store is filled leaves hasCache false, so the next call starts over;
// doScan makes that call for each keyed device in every scan. Callers that need the document must
// check hasCache afterwards, since failures are only logged.
void DeviceUiModule::loadCacheForDevice(const QString& deviceId) {
    if (deviceId.isEmpty() || cacheStore_.hasCache(deviceId)) return;
    const bool isShellDocument = deviceId == shellDeviceId();

    // start sets this path for the shell and doScan sets it for devices, so a device unknown to
    // the last scan stops here.
    const QString defaultPath = defaultConfigPathById_.value(deviceId);
    if (defaultPath.isEmpty()) {
        qCritical().noquote() << QStringLiteral("missing default config path deviceId=%1").arg(deviceId);
        return;
    }
    // Used only to shorten the path shown in the log lines below; the file is opened by its full
    // path.
    const QString programDir = config_.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : config_.appDir;
    const QString display = relativeDisplayPath(programDir, defaultPath);
    QFile file(defaultPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical().noquote() << "open plugin default config failed:" << display;
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument parsed = parseJsonBounded(file.readAll(), &parseError);
    // Two checks, because text such as [1,2] parses without an error and still is no settings
    // object.
    if (parseError.error != QJsonParseError::NoError || !parsed.isObject()) {
        qCritical().noquote() << "parse plugin default config failed:" << display
                              << (parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                               : QStringLiteral("not an object"));
        return;
    }
    QJsonObject defaults = parsed.object();
    // A version that is not a JSON string, such as the number 3, reads as empty here and is
    // refused like a missing one.
    const QString version = defaults.value("version").toString().trimmed();
    if (version.isEmpty()) {
        qCritical().noquote() << QStringLiteral("default config version deviceId:%1 path:%2").arg(deviceId, display);
        return;
    }
    qInfo().noquote() << QStringLiteral("default config ready deviceId:%1 version:%2").arg(deviceId, version);

    // The shell's defaults are normalised against themselves before the store sees them. If the
    // plug-in declines, the defaults stay as read from the file.
    if (isShellDocument && pluginManager_ && pluginManager_->ensureRuntime(kShellPluginId)) {
        QJsonObject seeded;
        if (pluginManager_->normalizeVirtualCacheRoot(kShellPluginId, deviceId, defaults, defaults, &seeded))
            defaults = seeded;
    }

    // Asked for only after the default document has passed its checks, because the call creates
    // folders.
    const QString path = cachePathForDevice(deviceId);
    if (path.isEmpty()) {
        qWarning().noquote() << QStringLiteral("skip cache load because cache path is empty deviceId=%1").arg(deviceId);
        return;
    }
    // Has to come before the existence check and the load: a copied file then counts as existing,
    // and the creation step further down leaves it alone.
    migrateLegacyEndpointCache(deviceId, path);
    const bool existed = QFileInfo::exists(path);
    cacheStore_.ensureLoaded(deviceId, path, defaults, version);
    if (!cacheStore_.hasCache(deviceId)) return;
    QJsonObject document = cacheStore_.root(deviceId);
    qDebug().noquote() << QStringLiteral("cache Loaded deviceId:%1 version:%2").arg(deviceId, cacheStore_.version(deviceId));

    QJsonObject normalized;
    // The comparison keeps a document that is already in normal form from being marked dirty and
    // written again at each start.
    if (normalizeLoadedDocument(deviceId, document, defaults, &normalized) && normalized != document) {
        qDebug().noquote() << QStringLiteral("plugin normalized cache deviceId=%1 oldKeys=%2 newKeys=%3")
                                  .arg(deviceId)
                                  .arg(document.size())
                                  .arg(normalized.size());
        cacheStore_.replaceRoot(deviceId, normalized, true);
        markDeviceDirty(deviceId);
        // The file creation and the mirror below must use the normalised document, not the one
        // first loaded.
        document = normalized;
    }

    // A device's first document is written at once instead of waiting for the save timer. A
    // failure is only logged, and the document stays usable in memory.
    if (!isShellDocument && !existed) {
        const QString line = QStringLiteral("deviceId=%1 containerId=%2 endpointId=%3 path=%4")
                                 .arg(deviceId, cacheFolderIdForDevice(deviceId),
                                      normalizeEndpointId(endpointIdById_.value(deviceId)), path);
        if (cacheStore_.savePreparedRoot(deviceId, document, cacheStore_.version(deviceId), true))
            qInfo().noquote() << "[APO-CACHE] stable cache created" << line;
        else
            qWarning().noquote() << "[APO-CACHE] stable cache create failed" << line;
    }
    if (!isShellDocument) writeApoParamsMirror(deviceId, document, QStringLiteral("load"));
    // Gives a dirty document its save even when the normalising branch, which starts the timer
    // through markDeviceDirty, was not taken.
    if (cacheStore_.isDirty(deviceId)) startSaveTimer();
    if (isShellDocument) applyShellLogSettings(cacheStore_.root(deviceId));
}

// Gathers the names and folders of one device from the last scan's tables and passes them on with
// the document. The shell has no such files, so it counts as done. Loading and saving both call
// this and ignore the result, so a failed mirror does not fail them.
bool DeviceUiModule::writeApoParamsMirror(const QString& deviceId, const QJsonObject& document, const QString& reason) {
    if (deviceId.isEmpty() || deviceId == shellDeviceId()) return true;
    ApoParamsPlaces places;
    places.deviceId = deviceId;
    places.folderId = cacheFolderIdForDevice(deviceId);
    places.endpointId = normalizeEndpointId(endpointIdById_.value(deviceId));
    places.deviceKey = normalizeDeviceKey(deviceKeyForDevice(deviceId));
    places.deviceFolder = stableCacheDirForDevice(deviceId);
    places.apoStableId = apoStableIdById_.value(deviceId);
    // Counts the scanned devices that share this key, the device itself included: with two
    // microphones of one key and a third of another, each of the first two gets 2. The lambda
    // reads places.deviceKey, so that field must be filled before this line.
    places.devicesOfKey = int(std::count_if(devices_.begin(), devices_.end(), [&](const LogicalDevice& d) {
        return normalizeDeviceKey(d.deviceKey) == places.deviceKey;
    }));
    // Nobody is told of the new file: a running effect already has every live value over the
    // control pipe, and reads the file when it starts.
    return writeApoParamsFiles(places, document, reason);
}

// Runtimes are created on first use; a document loaded before anything else used the plug-in
// (every document at start-up) creates it here, so it is normalised as it loads.
bool DeviceUiModule::normalizeLoadedDocument(const QString& deviceId, const QJsonObject& loaded,
                                             const QJsonObject& defaults, QJsonObject* out) {
    // False means that the caller keeps the document as loaded, be it for want of a manager, a
    // scanned device, a plug-in id or a runtime, or because the plug-in declined.
    if (!pluginManager_) return false;
    if (deviceId == shellDeviceId()) {
        return pluginManager_->ensureRuntime(kShellPluginId) &&
               pluginManager_->normalizeVirtualCacheRoot(kShellPluginId, deviceId, loaded, defaults, out);
    }
    // Works during a scan because doScan stores its new list in devices_ before it loads
    // documents.
    const LogicalDevice* device = scannedDevice(deviceId);
    if (!device || device->pluginId.isEmpty()) return false;
    // The manager learns a new device only once the device set has settled (the next scan), so
    // the runtime is asked directly with the scanned device.
    IDeviceRuntime* runtime = pluginManager_->ensureRuntime(device->pluginId);
    return runtime && runtime->normalizeCacheRoot(*device, loaded, defaults, out);
}

// Brings over a document kept under the older layout, <key>/<endpoint>/state.json. It does so only
// while nothing exists at the new path, so newer settings are never overwritten. True also covers
// "nothing to migrate"; loadCacheForDevice ignores the result and goes on to load either way.
bool DeviceUiModule::migrateLegacyEndpointCache(const QString& deviceId, const QString& newPath) {
    if (deviceId.isEmpty() || newPath.isEmpty() || QFileInfo::exists(newPath)) return true;
    const QString endpoint = normalizeEndpointId(endpointIdById_.value(deviceId));
    const QString key = normalizeDeviceKey(deviceKeyForDevice(deviceId));
    if (endpoint.isEmpty() || key.isEmpty()) return true;
    const QString legacy = QDir(roamingRoot()).absoluteFilePath(QStringLiteral("%1/%2/state.json").arg(key, endpoint));
    if (legacy == newPath || !QFileInfo::exists(legacy)) return true;
    const QString line = QStringLiteral("deviceId=%1 stableId=%2 from=%3 to=%4")
                             .arg(deviceId, cacheFolderIdForDevice(deviceId), legacy, newPath);
    // Copies rather than moves, so the older file stays where it was. The folder must exist first,
    // since QFile::copy does not create it.
    if (QDir().mkpath(QFileInfo(newPath).absolutePath()) && QFile::copy(legacy, newPath)) {
        qInfo().noquote() << "[APO-CACHE] legacy cache migrated" << line;
        return true;
    }
    qWarning().noquote() << "[APO-CACHE] legacy cache migration failed" << line;
    return false;
}

// A running timer is left alone, so a steady stream of changes cannot push the save back. Changes
// at 0, 100 and 200 ms all go out in the one run at 300 ms.
void DeviceUiModule::startSaveTimer() {
    if (!saveTimer_.isActive()) saveTimer_.start();
}

void DeviceUiModule::markDeviceDirty(const QString& deviceId) {
    qDebug() << "cache mark dirty" << deviceId;
    if (deviceId.isEmpty()) return;
    cacheStore_.markDirty(deviceId);
    startSaveTimer();
}

// Takes no lock itself. A missing or non-integer "rev" reads as 0 and becomes 1, a negative one
// also becomes 1, and 41 becomes 42. A result of 0 therefore means that there was no document to
// count.
qint64 DeviceUiModule::bumpRevisionLocked(const QString& deviceId) {
    if (deviceId.isEmpty() || !cacheStore_.hasCache(deviceId)) return 0;
    QJsonObject document = cacheStore_.root(deviceId);
    const qint64 previous = document.value("rev").toInteger(0);
    const qint64 revision = previous < 0 ? 1 : previous + 1;
    document.insert("rev", revision);
    document.insert("updatedData", cacheTimestamp());
    cacheStore_.replaceRoot(deviceId, document, true);
    startSaveTimer();
    qDebug() << "bumpRevisionLocked deviceId=" << deviceId << "rev=" << revision;
    return revision;
}

// Returns what the store holds at the moment; unlike the writing methods, it does not load the
// document first.
QJsonObject DeviceUiModule::cacheRoot(const QString& deviceId) {
    return deviceId.isEmpty() ? QJsonObject() : cacheStore_.root(deviceId);
}

// Replaces the whole document. The signal is sent last, after the optional revision step, so
// listeners see the final state.
void DeviceUiModule::replaceCacheRoot(const QString& deviceId, const QJsonObject& root, bool bumpRevision) {
    if (deviceId.isEmpty()) return;
    loadCacheForDevice(deviceId);
    qDebug().noquote() << QStringLiteral("replaceCacheRoot deviceId=%1 rootKeys=%2 bumpRevision=%3")
                              .arg(deviceId)
                              .arg(root.size())
                              .arg(bumpRevision ? "true" : "false");
    // A document that never loaded has no file to write and no state to report: the change is
    // refused rather than counted as done (for "__shell__" an empty document would also read as
    // "autostart off").
    if (!cacheStore_.hasCache(deviceId)) {
        qWarning().noquote() << QStringLiteral("replaceCacheRoot refused, document not loaded deviceId=%1").arg(deviceId);
        return;
    }
    cacheStore_.replaceRoot(deviceId, root, true);
    if (deviceId == shellDeviceId()) applyShellLogSettings(root);
    markDeviceDirty(deviceId);
    if (bumpRevision) bumpRevisionLocked(deviceId);
    // Read back from the store because bumpRevisionLocked has put a newer document there; passing
    // root would hand out the old "rev" and "updatedData".
    emit cacheRootChanged(deviceId, cacheStore_.root(deviceId));
}

// The plug-in decides what a path means and returns a complete new document, which then replaces
// the stored one. The output arguments are reset first, so a refused call leaves no stale values
// in them.
bool DeviceUiModule::setValueByPath(const QString& deviceId, const QString& path, const QJsonValue& value,
                                    QString* source, QString* resolvedDeviceId, qint64* revision,
                                    const QString& target) {
    if (source) source->clear();
    if (resolvedDeviceId) resolvedDeviceId->clear();
    if (revision) *revision = 0;
    if (path.isEmpty()) return false;
    QString id = deviceId;
    // An empty id means the page now shown: the shell document in ShellMode, otherwise the current
    // device. With no current device, the call is refused.
    if (id.isEmpty()) id = mode_ == ShellMode ? shellDeviceId() : currentDeviceId_;
    if (id.isEmpty()) return false;
    // Set before loading, so the caller learns which document was meant even when the change then
    // fails.
    if (resolvedDeviceId) *resolvedDeviceId = id;
    qDebug().noquote() << QStringLiteral("setValueByPath requestedDeviceId=%1 resolvedDeviceId=%2 path=%3 target=%4 value=%5")
                              .arg(deviceId, id, path, target,
                                   QString::fromUtf8(QJsonDocument(QJsonObject{{"value", value}}).toJson(QJsonDocument::Compact)));
    loadCacheForDevice(id);
    if (!cacheStore_.hasCache(id)) return false;
    const QJsonObject document = cacheStore_.root(id);
    QJsonObject changed;
    QString reason;
    const bool handled = pluginManager_ &&
                         (id == shellDeviceId()
                              ? pluginManager_->setVirtualCacheValue(kShellPluginId, id, path, value, target, document, &changed, &reason)
                              : pluginManager_->setCacheValue(id, path, value, target, document, &changed, &reason));
    if (!handled) {
        qDebug().noquote() << QStringLiteral("setValueByPath unhandled resolvedDeviceId=%1 path=%2").arg(id, path);
        return false;
    }
    cacheStore_.replaceRoot(id, changed, true);
    if (id == shellDeviceId()) applyShellLogSettings(changed);
    markDeviceDirty(id);
    // Without a reason from the plug-in, the source is "plugin" followed directly by the path:
    // "/global/logLevel" gives "plugin/global/logLevel".
    const QString sourceText = reason.isEmpty() ? QStringLiteral("plugin") + path : reason;
    if (source) *source = sourceText;
    // The revision rises only when the caller asked for it; with a null pointer the document
    // changes and its "rev" stays.
    const qint64 rev = revision ? bumpRevisionLocked(id) : 0;
    if (revision) *revision = rev;
    emit cacheRootChanged(id, cacheStore_.root(id));
    qDebug().noquote() << QStringLiteral("setValueByPath handled resolvedDeviceId=%1 source=%2 rev=%3")
                              .arg(id, source ? sourceText : reason)
                              .arg(rev);
    return true;
}

// False tells saveDirtyDevices to write the document as it stands.
bool DeviceUiModule::prepareForStorage(const QString& deviceId, const QJsonObject& document, QJsonObject* out) {
    if (!pluginManager_) return false;
    return deviceId == shellDeviceId()
               ? pluginManager_->prepareVirtualCacheForStorage(kShellPluginId, deviceId, document, out)
               : pluginManager_->prepareCacheForStorage(deviceId, document, out);
}

// Both save timers end here, as do the destructor and the mic test's render hook. It works on its
// own copy of the id set, so saves that change the dirty state cannot disturb the loop.
void DeviceUiModule::saveDirtyDevices() {
    const QSet<QString> dirty = cacheStore_.dirtyDeviceIds();
    qDebug() << "saveDirtyDevices count=" << dirty.size() << "ids=" << dirty;
    bool failed = false;
    for (const QString& id : dirty) {
        if (!cacheStore_.hasCache(id)) continue;
        QJsonObject document = cacheStore_.root(id);
        QJsonObject prepared;
        const bool viaPlugin = prepareForStorage(id, document, &prepared);
        if (viaPlugin) document = prepared;
        const bool ok = cacheStore_.savePreparedRoot(id, document, cacheStore_.version(id), true);
        // One failed document does not stop the others; it only makes the run count as failed.
        failed = failed || !ok;
        // The mirror follows a successful save only, so it does not get ahead of the stored
        // document. It receives the same prepared form.
        if (ok) writeApoParamsMirror(id, document, QStringLiteral("save"));
        qDebug() << "write" << (viaPlugin ? "[plugin-prepared]" : "[direct]") << id << (ok ? "ok" : "failed");
    }
    // A document that could not be written stays dirty and is tried again on its own, later
    // each time, instead of waiting for some other change to start the save timer.
    if (failed) {
        // Counts runs, not documents: three failed documents in one run lengthen the delay by a
        // single step.
        ++failedSaveRuns_;
        const int delay = retryDelayMs(failedSaveRuns_);
        qWarning().noquote() << QStringLiteral("settings save failed, retry in %1 ms").arg(delay);
        saveRetryTimer_.start(delay);
    } else {
        // Resets the delay to start at 1000 ms again. A retry timer still pending is left running;
        // its run simply saves whatever is dirty by then.
        failedSaveRuns_ = 0;
    }
}

}  // namespace kavo::device
