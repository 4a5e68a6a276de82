/*
 * Reads, changes and repairs the JSON document that holds an audio device's profiles, and reports
 * to the host through `host_`. The document methods take it as an argument, work on a copy and
 * return the result in `*out`, so keeping it is up to the caller. normalizeCacheRoot() brings a
 * document into the expected shape, prepareCacheForStorage() does similar work for the form to be
 * stored, and setCacheValue() applies one change and then passes it on. Activation and the two
 * runtime routes answer with host events.
 */
#include "plugins/audio/core/AudioTalumaCore.h"

#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/DocumentNormalization.h"
#include "plugins/audio/core/DocumentPaths.h"
#include "plugins/audio/core/Forwarding.h"
#include "plugins/audio/core/ProfileDefaults.h"
#include "plugins/audio/core/StatePayload.h"

#include <QDebug>
#include <QJsonArray>

namespace kavo::talumam1 {

namespace {
// These three keys depend on each other: the order lists ids found in the profiles, and the active
// profile names one of them. Code that changes the profiles has to bring the other two into line.
const QString kProfiles = QStringLiteral("profiles");
const QString kOrder = QStringLiteral("profileOrder");
const QString kActive = QStringLiteral("activeProfile");
}  // namespace

bool AudioTalumaCore::getCacheValue(const LogicalDevice& device, const QString& path, const QJsonObject& document,
                                    QJsonValue* out) const {
    if (!out) return false;
    qDebug().noquote() << QStringLiteral("getCacheValue deviceId=%1 path=%2 currentKeys=%3")
                              .arg(device.deviceId, path)
                              .arg(document.size());
    const QString n = normalizeCachePath(path);
    // The active profile is a top-level key, so it is read without expandCachePath(). This branch
    // returns true even when the key is absent, and `*out` is then undefined.
    if (n == QLatin1String("/activeProfile")) {
        *out = document.value(kActive);
        return true;
    }
    *out = valueAtPath(document, expandCachePath(document, n));
    // Only a missing value counts as not found; a stored JSON null is returned as a hit.
    return !out->isUndefined();
}

// The result tells whether the document differs from `current`, not whether the call worked: with
// a non-null `out`, false means that nothing needed repair, and `*out` is still filled. The steps
// build on each other, so their order matters.
bool AudioTalumaCore::normalizeCacheRoot(const LogicalDevice& device, const QJsonObject& current,
                                         const QJsonObject& defaults, QJsonObject* out) const {
    if (!out) return false;
    qDebug().noquote() << QStringLiteral("normalizeCacheRoot deviceId=%1 currentKeys=%2 defaultKeys=%3")
                              .arg(device.deviceId)
                              .arg(current.size())
                              .arg(defaults.size());
    QJsonObject d = current.isEmpty() ? defaults : current;
    bool changed = false;

    if (d.contains(QStringLiteral("global"))) {
        d.remove(QStringLiteral("global"));
        changed = true;
    }

    // Qt's JSON values are copied, so `profiles` and `listed` are snapshots of `d`. An edit must
    // be inserted back, and after a helper changes `d` both must be read again, or later steps
    // would work on old ids.
    QJsonObject profiles = d.value(kProfiles).toObject();
    if (removeTemplateProfiles(profiles)) {
        d.insert(kProfiles, profiles);
        changed = true;
    }

    QJsonArray listed = orderedProfileIds(profiles, d.value(kOrder).toArray());
    // Inserting only on a difference keeps `changed` false for a document that is already in
    // order.
    if (d.value(kOrder).toArray() != listed) {
        d.insert(kOrder, listed);
        changed = true;
    }

    if (stripNestedProfileKeys(d)) {
        profiles = d.value(kProfiles).toObject();
        changed = true;
    }

    IdMap idMap;
    if (migrateProfileIds(d, &idMap)) {
        profiles = d.value(kProfiles).toObject();
        listed = orderedProfileIds(profiles, d.value(kOrder).toArray());
        // Scene bindings refer to profiles by id and are not part of `d`, so they are moved to the
        // new ids separately. An entry that maps an id to itself needs no move.
        for (auto it = idMap.constBegin(); it != idMap.constEnd(); ++it) {
            if (it.key() != it.value()) remapSceneBindings(host_, device, it.key(), it.value());
        }
        changed = true;
    }

    const QJsonValue schema = d.value(QStringLiteral("schemaVersion"));
    const double version = schema.toDouble();
    // Anything but a whole number counts as version 0: 2 stays 2, while 1.5, the text "2" and an
    // absent key all give 0 and are raised to 2 below. A higher number is kept.
    const int schemaVersion = schema.isDouble() && version == static_cast<int>(version) ? static_cast<int>(version) : 0;
    if (schemaVersion < 2) {
        d.insert(QStringLiteral("schemaVersion"), 2);
        changed = true;
    }

    // The template comes from the caller's defaults here, whereas prepareCacheForStorage() has
    // none and uses buildDefaultProfile().
    if (fillAllProfileDefaults(d, buildProfileTemplate(defaults))) {
        profiles = d.value(kProfiles).toObject();
        listed = orderedProfileIds(profiles, d.value(kOrder).toArray());
        changed = true;
    }

    const QString active = d.value(kActive).toString().trimmed();
    // Tested after templates are gone and ids are migrated, since an earlier test could accept an
    // id that a later step removes or renames. With only "p2" present, an active "p1" is replaced
    // by the first usable profile.
    if (active.isEmpty() || isTemplateProfileKey(active) || !profiles.value(active).isObject()) {
        d.insert(kActive, firstUsableProfileId(profiles, listed));
        changed = true;
    }

    if (!d.contains(kProfiles)) {
        d.insert(kProfiles, QJsonObject());
        changed = true;
    }
    if (!d.contains(QStringLiteral("rev"))) {
        d.insert(QStringLiteral("rev"), 0);
        changed = true;
    }
    // When the defaults have no version either, the key stays absent.
    if (!d.contains(QStringLiteral("version")) && defaults.contains(QStringLiteral("version"))) {
        d.insert(QStringLiteral("version"), defaults.value(QStringLiteral("version")));
        changed = true;
    }
    *out = d;
    // An empty `current` was replaced by the defaults, so it counts as changed even if those
    // needed no repair.
    return changed || current.isEmpty();
}

// Follows the order of normalizeCacheRoot() but keeps no change flag, so it writes its values
// without comparing and returns true for any non-null `out`. It leaves `activeProfile` to the
// helpers and does not touch the host.
bool AudioTalumaCore::prepareCacheForStorage(const LogicalDevice& device, const QJsonObject& current,
                                             QJsonObject* out) const {
    if (!out) return false;
    qDebug().noquote()
        << QStringLiteral("prepareCacheForStorage deviceId=%1 currentKeys=%2").arg(device.deviceId).arg(current.size());
    QJsonObject a = current;
    a.remove(QStringLiteral("global"));
    a.insert(QStringLiteral("schemaVersion"), 2);

    QJsonObject profiles = a.value(kProfiles).toObject();
    removeTemplateProfiles(profiles);
    a.insert(kProfiles, profiles);
    a.insert(kOrder, orderedProfileIds(profiles, a.value(kOrder).toArray()));

    stripNestedProfileKeys(a);
    // No id map is passed, so scene bindings are not moved here; that happens only in
    // normalizeCacheRoot().
    migrateProfileIds(a);
    fillAllProfileDefaults(a, buildDefaultProfile());

    a.remove(QStringLiteral("deviceId"));
    *out = a;
    return true;
}

// The event goes out before the cache is looked at, so the host learns of the activation even when
// an empty cache ends the method without a sync.
void AudioTalumaCore::onDeviceActivated(const LogicalDevice& device) {
    if (!host_) return;
    host_->emitEvent(device.deviceId, QStringLiteral("plugin"), QStringLiteral("runtimeActivated"),
                     {{"pluginId", device.pluginId},
                      {"deviceKey", device.deviceKey},
                      {"friendlyName", device.friendlyName},
                      {"systemDisplayName", device.systemDisplayName}});
    const QJsonObject document = host_->cacheRoot(device.deviceId);
    if (document.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[APO-SYNC] skip activation sync deviceId=%1 reason=empty-cache").arg(device.deviceId);
        return;
    }
    qInfo().noquote() << QStringLiteral("[APO-SYNC] activation sync deviceId=%1 endpointId=%2")
                             .arg(device.deviceId, device.endpointId.isEmpty() ? QStringLiteral("-") : device.endpointId);
    // The endpoint id is passed as it is, even when empty; the "-" above is only for the log line.
    syncActiveProfileToApo(host_, device, document, device.endpointId);
}

// True means that the path belongs to this method, not that an answer was sent: without a host it
// still returns true. The answer itself travels as an event.
bool AudioTalumaCore::routeGet(const LogicalDevice& device, const QString& path) {
    if (path != QLatin1String("/plugin/runtime/status")) return false;
    if (host_) {
        host_->emitEvent(device.deviceId, QStringLiteral("plugin"), QStringLiteral("runtimeStatus"),
                         {{"status", "ok"}, {"pluginId", device.pluginId}});
    }
    return true;
}

bool AudioTalumaCore::routeSet(const LogicalDevice& device, const QString& path, const QJsonValue& value) {
    if (path != QLatin1String("/plugin/runtime/ping")) return false;
    if (host_) {
        // Sends the path and the value back unchanged, so the sender can match the reply to its
        // request.
        host_->emitEvent(device.deviceId, QStringLiteral("plugin"), QStringLiteral("runtimePong"),
                         {{"path", path}, {"value", value}});
    }
    return true;
}

QJsonObject AudioTalumaCore::buildStatePayload(const LogicalDevice& device, const QJsonObject& root) const {
    qDebug().noquote() << QStringLiteral("buildStatePayload deviceId=%1 rootKeys=%2").arg(device.deviceId).arg(root.size());
    if (root.isEmpty()) return {};
    // The global settings are taken from the shell's cache root, not from `root`;
    // normalizeCacheRoot() removes a "global" key from device documents. Without a host, or
    // without that key, an empty object is used.
    const QJsonObject global =
        host_ ? host_->cacheRoot(QStringLiteral("__shell__")).value(QStringLiteral("global")).toObject() : QJsonObject();
    return statePayload(root, global);
}

// On false neither `*out` nor `*reason` has been written, so the caller's document stays as it
// was.
bool AudioTalumaCore::setCacheValue(const LogicalDevice& device, const QString& path, const QJsonValue& value,
                                    const QString& target, const QJsonObject& current, QJsonObject* out,
                                    QString* reason) {
    if (!out) return false;
    qDebug().noquote() << QStringLiteral("setCacheValue deviceId=%1 path=%2 target=%3 valueType=%4")
                              .arg(device.deviceId, path, target)
                              .arg(static_cast<int>(value.type()));
    QJsonObject d = current;
    const QString p = normalizeCachePath(path);
    if (p == QLatin1String("/activeProfile")) {
        const QString id = value.toString().trimmed();
        // Only an id that names an existing profile object may become active. This is tested
        // before anything is recorded, so a refused id leaves no scene binding behind.
        if (id.isEmpty() || !d.value(kProfiles).toObject().value(id).isObject()) return false;
        d.insert(kActive, id);
        recordSceneBinding(host_, device, id);
        // This branch returns before forwardChange(), so a switch of profile is recorded as a
        // scene binding and not forwarded as a value change.
        if (reason) *reason = QStringLiteral("plugin/activeProfile");
        *out = d;
        return true;
    }
    if (!setValueAtPath(d, expandCachePath(d, p), value)) return false;
    // Must follow the write, because it receives the document with the new value in it. The path
    // it gets is `p`, the normalized form before expansion, and the target is trimmed and
    // lower-cased, so " APO " arrives as "apo".
    forwardChange(host_, device, {p, value, target.trimmed().toLower(), device.endpointId, true}, d);
    // `p` brings its own leading slash: "/a/b" gives "plugin/a/b", the same form as the fixed text
    // used for the active profile.
    if (reason) *reason = QStringLiteral("plugin") + p;
    *out = d;
    return true;
}

}  // namespace kavo::talumam1
