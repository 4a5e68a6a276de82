// The device UI module's side of updates: the boot check, the page's check and apply requests,
// the published update state and the start of KavoUpdater.

#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"

#include "common/JsonFile.h"
#include "common/RuntimeManifest.h"
#include "plugins/DevicePluginManager.h"
#include "updater/UpdateCheck.h"
#include "updater/UpdaterFolders.h"
#include "updater/VersionState.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kavo::device {
namespace {

// Five minutes. The comparison is strict: 299999 ms after the last successful check the stored
// answer is replayed, at 300000 ms a real check runs.
constexpr qint64 kReplayWindowMs = 300000;

// The boot check and the requested check share this one file: the first reads or creates it, the
// second reads and deletes it.
QString upgradeMarkerPath() { return updater::updaterRoot() + QStringLiteral("/upgrade-result.json"); }

// `present` is true for any file at the marker's path, readable or not, so that a requested check
// also clears a damaged marker.
QJsonObject readUpgradeMarker(bool* present) {
    *present = QFileInfo::exists(upgradeMarkerPath());
    return *present ? readJsonObject(upgradeMarkerPath()) : QJsonObject();
}

// What the page shows of a check: "checked" only when a signed manifest was read, so the page
// calls the installation up to date only then; otherwise "message" says why nothing was checked.
QJsonObject checkedUpdate(const updater::UpdateCheckResult& result) {
    // Starts from the fields of the result, so the versions stay in the object and "checked" is
    // the addition that tells the page to trust them.
    QJsonObject update = result.toJson();
    update.insert("checked", true);
    return update;
}
// Keeps whatever the failed check did fill in, unlike emptyUpdate, which serves the requests that
// end before any check has run.
QJsonObject uncheckedUpdate(const updater::UpdateCheckResult& result, const QString& reason) {
    QJsonObject update = result.toJson();
    update.insert("checked", false);
    update.insert("message", reason);
    return update;
}
QJsonObject emptyUpdate(const QString& reason) {
    return {{"hasUpdate", false}, {"version", QString()}, {"updateAvailable", false}, {"checked", false}, {"message", reason}};
}
const QString kNoSourceReason = QStringLiteral("There is nothing to check: no update source is configured.");
const QString kSourceMissingReason = QStringLiteral("There is nothing to check: the update source was not found.");
QString failedCheckReason(const QString& error) {
    return error.isEmpty() ? QStringLiteral("The update check could not read a signed update manifest.")
                           : QStringLiteral("The update check could not read a signed update manifest: %1").arg(error);
}

// Tells a web address from a file path. Only a path can be tested for existence before the check;
// an address that doesn't answer shows up as a failed check.
bool isHttpUrl(const QString& text) {
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

}  // namespace

// The module takes ownership. If the launcher is null, the next apply creates the default one.
void DeviceUiModule::setUpdaterLauncher(std::unique_ptr<IUpdaterLauncher> launcher) { updaterLauncher_ = std::move(launcher); }

// Stores the update in the shell's cached state and then sends it. The boot check of a later start
// reads the stored localBundleVersion back to detect an upgrade. The result is true on every path.
bool DeviceUiModule::publishUpdateState(const QJsonObject& update, const QString& source) {
    ensureShellCacheLoaded();
    const QString shell = shellDeviceId();
    // When the path write returns false, the update is put into the document by hand. The existing
    // "global" object is copied first, so its other members survive.
    if (!setValueByPath(shell, QStringLiteral("/global/update"), update, nullptr, nullptr, nullptr, QStringLiteral("updater"))) {
        QJsonObject document = cacheStore_.root(shell);
        QJsonObject global = document.value("global").toObject();
        global.insert("update", update);
        document.insert("global", global);
        replaceCacheRoot(shell, document, true);
    }
    // Read only after the write above, so the state that is sent already holds the new update. If
    // the Shell plug-in builds a payload, that replaces the raw cache document.
    QJsonObject state = cacheStore_.root(shell);
    QJsonObject payload;
    if (pluginManager_ && pluginManager_->buildVirtualStatePayload(QStringLiteral("Shell"), shell, state, &payload))
        state = payload;
    QJsonObject shellState{{"op", "shellState"}, {"page", "shell"}, {"deviceId", shell}, {"state", state}};
    QJsonObject updateState{{"op", "updateState"}, {"page", "shell"}, {"deviceId", shell}, {"update", update}};
    if (!source.isEmpty()) {
        shellState.insert("source", source);
        updateState.insert("source", source);
    }
    // The page gets the full state first and then the update alone. Both go through pushToWeb,
    // which adds the application version to the "shellState" message.
    pushToWeb(shellState);
    pushToWeb(updateState);
    return true;
}

// Checks, looks for a finished upgrade and publishes once at the end. It sends no acknowledgement,
// because no page asked, and leaves the replay cache alone, so the first background request still
// does a real check.
void DeviceUiModule::checkUpdateOnBoot() {
    const QString appDir = QDir::cleanPath(QDir(config_.appDir).absolutePath());
    // Creates the local version state only when its file is missing, and does so before the check
    // runs. A warning from this step is logged and doesn't stop the check.
    if (!QFileInfo::exists(updater::localManifestPath())) {
        QString warning;
        updater::loadOrInitVersionState(appDir, &warning);
        if (!warning.isEmpty()) qWarning().noquote() << QStringLiteral("[Updater] local manifest init warning: %1").arg(warning);
    }
    const updater::UpdateSource source = updater::resolveUpdateSource(appDir);
    if (!source.sourceWarning.isEmpty())
        qWarning().noquote() << QStringLiteral("[Updater] update source warning: %1").arg(source.sourceWarning);
    updater::UpdateCheckResult result;
    QString error;
    // The empty component id names no single component. `read` alone decides between a checked and
    // an unchecked update; an empty `error` affects only the log line.
    const bool read = updater::UpdateService().checkComponentUpdate(source.manifestSource, appDir, {}, &result, &error);
    if (read || error.isEmpty())
        qInfo().noquote() << QStringLiteral("[Updater] boot check completed hasUpdate=%1 version=%2")
                                 .arg(result.hasUpdate ? "true" : "false", result.version);
    else
        qWarning().noquote() << QStringLiteral("[Updater] boot check failed: %1").arg(error);
    // The order matters: a successful read wins, then a missing source gets its own sentence, and
    // what remains is a source that could not be read.
    QJsonObject update = read                                 ? checkedUpdate(result)
                         : source.manifestSource.isEmpty()    ? uncheckedUpdate(result, kNoSourceReason)
                                                              : uncheckedUpdate(result, failedCheckReason(error));

    bool opened = false;
    const QJsonObject marker = readUpgradeMarker(&opened);
    QString to = marker.value("to").toString().trimmed();
    QString from = marker.value("from").toString();
    // Without a usable marker, an upgrade is inferred from the version published last time. This
    // must come before publishUpdateState, which overwrites that cached version.
    if (to.isEmpty()) {
        ensureShellCacheLoaded();
        const QString previous =
            cacheStore_.root(shellDeviceId()).value("global").toObject().value("update").toObject().value("localBundleVersion").toString().trimmed();
        const QString current = update.value("localBundleVersion").toString().trimmed();
        // Both versions must be known, so a first start with an empty cache reports nothing. A
        // difference in either direction counts: cached "1.4.0" and current "1.5.0" give from
        // 1.4.0 to 1.5.0.
        if (!previous.isEmpty() && !current.isEmpty() && previous != current) {
            from = previous;
            to = current;
            // After this start the cache holds the new version and the comparison no longer finds
            // a difference, so the marker carries the news to later checks. If writing fails, the
            // upgrade is still attached to this one publication.
            const bool wrote = QDir().mkpath(QFileInfo(upgradeMarkerPath()).absolutePath()) &&
                               writeJsonObject(upgradeMarkerPath(), QJsonObject{{"from", from}, {"to", to}});
            qInfo().noquote() << QStringLiteral("[Updater] boot check detected upgrade by version %1 -> %2 (%3)")
                                     .arg(from, to, wrote ? QStringLiteral("wrote marker") : QStringLiteral("marker not written"));
        }
    }
    if (!to.isEmpty()) {
        update.insert("upgradeCompleted", QJsonObject{{"from", from}, {"to", to}});
        qInfo().noquote() << QStringLiteral("[Updater] boot check attached upgradeCompleted %1 -> %2 (marker kept)").arg(from, to);
    }
    publishUpdateState(update, QStringLiteral("updater/check"));
}

// Builds the one answer to an updater request. Empty texts for the request id, manifest path and
// error are left out of the message rather than sent empty.
void DeviceUiModule::sendUpdaterAck(const QString& page, const QString& requestId, bool ok, const QString& mode,
                                    const QString& componentId, const QString& manifestPath, const QString& error,
                                    const QJsonObject& extra) {
    QJsonObject ack{{"op", "updaterAck"}, {"page", page.isEmpty() ? QStringLiteral("shell") : page}, {"ok", ok},
                    {"mode", mode},       {"componentId", componentId}};
    if (!requestId.isEmpty()) ack.insert("requestId", requestId);
    if (!manifestPath.isEmpty()) ack.insert("manifestPath", manifestPath);
    if (!error.isEmpty()) ack.insert("error", error);
    // Inserted last, so a member of `extra` replaces a standard one of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it) ack.insert(it.key(), it.value());
    pushToWeb(ack);
}

// Every path ends in exactly one acknowledgement. Checks, and requests without a usable source,
// also publish the update state before it; an apply that gets past the source tests only
// acknowledges.
void DeviceUiModule::runUpdaterFromUi(const QString& componentIdText, const QString& modeText, const QString& requestId,
                                      const QString& page, bool background) {
    const QString appDir = QDir::cleanPath(QDir(config_.appDir).absolutePath());
    const RuntimeManifest runtime = loadRuntimeManifest(appDir);
    const QString componentId = componentIdText.trimmed();
    // Only an exact "apply" installs (it starts a program with more rights); anything else checks.
    QString mode = modeText.trimmed().toLower();
    // An empty mode becomes "check", and " APPLY " still installs after trimming and lowering. An
    // unknown word such as "foo" runs a check, while the acknowledgement returns "foo" as its
    // mode.
    if (mode.isEmpty()) mode = QStringLiteral("check");
    const bool install = mode == QLatin1String("apply");
    const QString check = QStringLiteral("updater/check");

    // Taken before the check, so the replay window counts from the start of a check and not from
    // its end.
    const qint64 now = wallMs_();
    // Only a background check may be answered from the cache. One the user asked for and an apply
    // always go on to the real source.
    if (!install && background && updateCheckCached_ && now - lastUpdateCheckMs_ < kReplayWindowMs) {
        qInfo().noquote() << QStringLiteral("[Updater] background check throttled (%1ms since last), replaying cache")
                                 .arg(now - lastUpdateCheckMs_);
        publishUpdateState(cachedUpdateState_, check);
        sendUpdaterAck(page, requestId, true, mode, componentId, {}, {}, cachedUpdaterAck_);
        return;
    }

    const QString exe = QDir(appDir).absoluteFilePath(programFileName(runtime.updaterExecutable));
    const updater::UpdateSource source = updater::resolveUpdateSource(appDir);
    const QString manifest = source.manifestSource;
    // The state is published along with the refusal, so the page stops showing the result of an
    // earlier check.
    if (manifest.isEmpty()) {
        publishUpdateState(emptyUpdate(kNoSourceReason), check);
        sendUpdaterAck(page, requestId, false, mode, componentId, {},
                       source.sourceWarning.isEmpty() ? QStringLiteral("No update manifest source configured.") : source.sourceWarning, {});
        return;
    }
    if (!isHttpUrl(manifest) && !QFileInfo(manifest).isFile()) {
        publishUpdateState(emptyUpdate(kSourceMissingReason), check);
        sendUpdaterAck(page, requestId, false, mode, componentId, manifest,
                       source.sourceWarning.isEmpty() ? QStringLiteral("Manifest source not found.") : source.sourceWarning, {});
        return;
    }

    if (!install) {
        updater::UpdateCheckResult result;
        QString error;
        const bool ok = updater::UpdateService().checkComponentUpdate(manifest, appDir, componentId, &result, &error);
        QJsonObject update = ok ? checkedUpdate(result) : uncheckedUpdate(result, failedCheckReason(error));
        bool opened = false;
        const QJsonObject marker = readUpgradeMarker(&opened);
        // Tests for the file and not its content, so a marker without a usable "to" is deleted
        // too. A good marker is attached to this update and then removed, which makes this the
        // last check to read it from the file.
        if (opened) {
            const QString to = marker.value("to").toString().trimmed();
            if (!to.isEmpty()) {
                update.insert("upgradeCompleted", QJsonObject{{"from", marker.value("from")}, {"to", to}});
                qInfo().noquote() << QStringLiteral("[Updater] requested check attached upgradeCompleted to=%1, removing marker").arg(to);
            }
            QFile::remove(upgradeMarkerPath());
        }
        // Published before the outcome is tested, so a failed check also reaches the page, with
        // "checked" false and the reason.
        publishUpdateState(update, check);
        // A failure leaves the cache and its time untouched: it is never replayed itself, and an
        // earlier success stays replayable until its own window ends.
        if (!ok) {
            sendUpdaterAck(page, requestId, false, mode, componentId, manifest,
                           error.isEmpty() ? QStringLiteral("Updater check failed.") : error, {});
            return;
        }
        QJsonObject extra{{"hasUpdate", result.hasUpdate},
                          {"availableVersion", result.version},
                          {"manifestBundleVersion", result.manifestBundleVersion},
                          {"localBundleVersion", result.localBundleVersion},
                          {"updateAvailable", result.updateAvailable}};
        if (!source.configSource.isEmpty()) extra.insert("updateConfigSource", source.configSource);
        if (!source.channel.isEmpty()) extra.insert("updateChannel", source.channel);
        // These four belong together: the time and the flag open the replay window, and the state
        // and the acknowledgement fields are what a replay sends. Changing one without the others
        // would pair an answer with the wrong check.
        lastUpdateCheckMs_ = now;
        updateCheckCached_ = true;
        cachedUpdateState_ = update;
        cachedUpdaterAck_ = extra;
        sendUpdaterAck(page, requestId, true, mode, componentId, manifest, {}, extra);
        return;
    }

    // KavoUpdater does the whole installation and restarts the application.
    if (!QFileInfo(exe).isFile()) {
        sendUpdaterAck(page, requestId, false, mode, componentId, manifest,
                       QStringLiteral("%1 not found.").arg(runtime.updaterExecutable), {});
        return;
    }
    // Each argument is a separate list entry, so a manifest path with spaces stays whole. For
    // component "ui" the list is --apply --manifest <path> --component ui --restart-app.
    QStringList arguments{QStringLiteral("--apply"), QStringLiteral("--manifest"), manifest};
    if (!componentId.isEmpty()) arguments << QStringLiteral("--component") << componentId;
    arguments << QStringLiteral("--restart-app");
    QString error;
    // Created on first use, so a launcher set beforehand through setUpdaterLauncher is kept.
    if (!updaterLauncher_) updaterLauncher_ = createUpdaterLauncher();
    // Success means that the program was started, not that the installation finished. The
    // acknowledgement goes out at once.
    if (updaterLauncher_->start(exe, arguments, appDir, &error)) {
        sendUpdaterAck(page, requestId, true, mode, componentId, manifest, {}, {});
        return;
    }
    sendUpdaterAck(page, requestId, false, mode, componentId, manifest,
                   error.isEmpty() ? QStringLiteral("Failed to start KavoUpdater.") : error, {});
}

}  // namespace kavo::device
