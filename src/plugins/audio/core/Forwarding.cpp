/*
 * Routes stored settings changes out through the host and keeps a device's scene bindings in step
 * with the chosen profile. For one change, microphone keys go to the controller, audio values must
 * belong to the live profile before they are sent, and other targets receive the change as it is.
 * The active EQ is read from the passed document, so a write has to be in that document before it
 * is forwarded. A full sync instead resends the whole active profile, with gaps filled from the
 * defaults. Nothing is remembered here between calls.
 */
#include "plugins/audio/core/Forwarding.h"

#include "plugins/DevicePluginContract.h"
#include "plugins/audio/core/DocumentNormalization.h"
#include "plugins/audio/core/DocumentPaths.h"
#include "plugins/audio/core/ProfileDefaults.h"
#include "plugins/audio/core/RealtimeContract.h"

#include <QDebug>
#include <QJsonArray>

namespace kavo::talumam1 {
namespace {
const QString kShell = QStringLiteral("__shell__");
// Serves both as the route target and as a module name that the full sync skips, so changing it
// affects both uses.
const QString kApo = QStringLiteral("apo");
const QString kMcu = QStringLiteral("mcu");

// Trimmed so that it compares equal to ids taken from paths, which are trimmed too. A missing or
// non-string member gives an empty id.
QString activeProfileId(const QJsonObject& document) {
    return document.value(QStringLiteral("activeProfile")).toString().trimmed();
}
}  // namespace

// Gate for single real-time values: a path outside the contract is logged and dropped, and the
// caller gets no sign of it.
void forwardIfSupportedApoPath(IDevicePluginHost* host, const LogicalDevice& device, const QString& path,
                               const QJsonValue& value, const QString& endpointId) {
    if (!host) return;
    if (isSupportedApoPath(path)) {
        host->forwardRouteSet(device.deviceId, path, value, kApo, endpointId);
        return;
    }
    qWarning().noquote() << QStringLiteral("[APO-CONTRACT] rejected unsupported realtime path=%1 endpointId=%2")
                                .arg(path, endpointId);
}

// An empty profileId means the active profile; any other profile is ignored, so a stored-only edit
// cannot reach the running chain. Each band field goes out as its own route, without the path
// check used for single values.
void forwardActiveEqBands(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                          const QString& profileId, const QString& endpointId) {
    if (!host) return;
    const QString active = activeProfileId(document);
    QString p = profileId.trimmed();
    if (p.isEmpty()) p = active;
    if (p.isEmpty() || p != active) return;
    const QJsonObject chain =
        document.value(QStringLiteral("profiles")).toObject().value(p).toObject().value(QStringLiteral("EqChain")).toObject();
    const QString e = chain.value(QStringLiteral("activeEqProfileId")).toString().trimmed();
    const QJsonArray bands =
        chain.value(QStringLiteral("eqProfiles")).toObject().value(e).toObject().value(QStringLiteral("bands")).toArray();
    if (e.isEmpty() || bands.isEmpty()) return;
    for (int i = 0; i < bands.size(); ++i) {
        const QJsonObject band = bands.at(i).toObject();
        for (const QString& field : eqBandFields()) {
            const auto it = band.constFind(field);
            // A field the band lacks is skipped, not sent as null or zero.
            if (it == band.constEnd()) continue;
            host->forwardRouteSet(device.deviceId,
                                  QStringLiteral("/profiles/%1/EqChain/eqProfiles/%2/bands/%3/%4").arg(p, e).arg(i).arg(field),
                                  it.value(), kApo, endpointId);
        }
    }
}

void forwardMicValues(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& micConfig) {
    if (!host) return;
    for (auto it = micConfig.begin(); it != micConfig.end(); ++it) {
        host->forwardRouteSet(device.deviceId, QStringLiteral("/mcu/mic/%1").arg(it.key()), it.value(), kMcu,
                              device.endpointId);
    }
}

// Gives "P1" for "profiles/P1/EqChain" and an empty id for "/Rnnoise/enable", which callers read
// as relative to the active profile.
QString profileIdFromPath(const QString& path) {
    const QStringList s = normalizeCachePath(path).split('/', Qt::SkipEmptyParts);
    return s.size() >= 2 && s[0] == QLatin1String("profiles") ? s[1].trimmed() : QString();
}

// The suffix test accepts the EQ selector both relative to the active profile and under a full
// "/profiles/<id>" path.
bool isStatePushPath(const QString& path) {
    const QString n = normalizeCachePath(path);
    return n == QLatin1String("/activeProfile") || n.endsWith(QLatin1String("/EqChain/activeEqProfileId"));
}

bool isLiveProfilePath(const QJsonObject& document, const QString& path) {
    const QString active = activeProfileId(document);
    const QString named = profileIdFromPath(path);
    if (!named.isEmpty() && named != active) return false;
    const QStringList s = profileRelativeSegments(path);
    // Needs a third segment, the EQ profile id, to compare; with fewer, the path counts as live.
    // With E1 as the active EQ profile, a band path under E2 is refused while one under E1 passes.
    if (s.size() >= 3 && s[0].toLower() == QLatin1String("eqchain") && s[1] == QLatin1String("eqProfiles")) {
        const QString activeEq = document.value(QStringLiteral("profiles"))
                                     .toObject()
                                     .value(active)
                                     .toObject()
                                     .value(QStringLiteral("EqChain"))
                                     .toObject()
                                     .value(QStringLiteral("activeEqProfileId"))
                                     .toString()
                                     .trimmed();
        if (s[2].trimmed() != activeEq) return false;
    }
    return true;
}

void forwardChange(IDevicePluginHost* host, const LogicalDevice& device, const ChangeForward& change,
                   const QJsonObject& document) {
    if (!host) return;
    // Tested before the target, so a microphone change goes to the controller even when the page
    // named no target. Only the last path segment survives: "/Mic/a/b" becomes "/mcu/mic/b".
    if (change.micRule && change.path.startsWith(QLatin1String("/Mic/"))) {
        const QString key = change.path.section('/', -1);
        host->forwardRouteSet(device.deviceId, QStringLiteral("/mcu/mic/%1").arg(key), change.value, kMcu,
                              change.endpointId);
        return;
    }
    if (change.target.isEmpty()) return;
    if (change.target == kApo) {
        if (!isLiveProfilePath(document, change.path)) {
            qDebug().noquote() << QStringLiteral("[APO-CONTRACT] stored only, not the live profile path=%1 activeProfile=%2")
                                      .arg(change.path, activeProfileId(document));
            return;
        }
        // Choosing another EQ profile changes all bands at once, so the bands of the newly stored
        // choice are sent in place of the id itself.
        if (isActiveEqProfileIdPath(change.path)) {
            forwardActiveEqBands(host, device, document, profileIdFromPath(change.path), change.endpointId);
        } else {
            forwardIfSupportedApoPath(host, device, change.path, change.value, change.endpointId);
        }
        return;
    }
    host->forwardRouteSet(device.deviceId, change.path, change.value, change.target, change.endpointId);
}

// Defaults are filled into a local copy, so the document stays as it was. An active id with no
// stored profile still sends default values, whereas the EQ bands come from the document alone.
void syncActiveProfileToApo(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                            const QString& endpointId) {
    if (!host) return;
    const QString a = activeProfileId(document);
    if (a.isEmpty()) return;
    const QJsonObject profile = document.value(QStringLiteral("profiles")).toObject().value(a).toObject();
    const QJsonObject filled = fillProfileDefaults(profile, buildDefaultProfile());

    const auto send = [&](const QString& module, const QString& key, QJsonValue value) {
        // Drops a member that even the filled profile lacks.
        if (value.isUndefined()) return;
        forwardIfSupportedApoPath(host, device, QStringLiteral("/profiles/%1/%2/%3").arg(a, module, key), value, endpointId);
    };
    const auto member = [&](const QString& module, const QString& key) {
        return filled.value(module).toObject().value(key);
    };

    send("APO", "enable", member("APO", "enable"));
    send("EqChain", "enable", member("EqChain", "enable"));
    forwardActiveEqBands(host, device, document, a, endpointId);
    send("Rnnoise", "enable", member("Rnnoise", "enable"));
    for (const RealtimeModule& m : realtimeModules()) {
        // The switches of these two modules were already sent above.
        if (m.name == kApo || m.name == QLatin1String("rnnoise")) continue;
        for (QString key : m.keys) {
            // Profiles spell this key "ceiling_dbFs" and JSON keys are case-sensitive; without the
            // change the lookup would find nothing and the limiter ceiling would be skipped.
            if (key == QLatin1String("ceiling_dbfs")) key = QStringLiteral("ceiling_dbFs");
            send(m.name, key, member(m.name, key));
        }
    }
}

// Writes only into the active scene profile. False means that nothing was stored: an id or key was
// blank, the scene document was empty, or its active profile did not exist.
bool recordSceneBinding(IDevicePluginHost* host, const LogicalDevice& device, const QString& profileId) {
    if (!host) return false;
    const QString id = profileId.trimmed();
    const QString deviceKey = device.deviceKey.trimmed();
    if (id.isEmpty() || deviceKey.isEmpty()) return false;
    QJsonObject shell = host->cacheRoot(kShell);
    if (shell.isEmpty()) return false;
    ensureShellDocument(shell);

    const QString activeShell = shell.value(QStringLiteral("activeProfile")).toString().trimmed();
    QJsonObject profiles = shell.value(QStringLiteral("profiles")).toObject();
    if (!profiles.value(activeShell).isObject()) return false;
    QJsonObject shellProfile = profiles.value(activeShell).toObject();
    QJsonObject bindings = shellProfile.value(QStringLiteral("bindings")).toObject();
    bindings.insert(deviceKey, pointSceneBinding(bindings.value(deviceKey).toObject(), id, device.deviceId));
    // Qt JSON getters return copies, so each level has to be inserted back into its parent,
    // innermost first, or the new binding would be lost.
    shellProfile.insert(QStringLiteral("bindings"), bindings);
    profiles.insert(activeShell, shellProfile);
    shell.insert(QStringLiteral("profiles"), profiles);
    host->replaceCacheRoot(kShell, shell, true);
    return true;
}

// Goes through the scene profiles instead of just the active one, and drops the device's entry
// only where it names the removed id, so bindings to other profiles stay.
bool removeSceneBindings(IDevicePluginHost* host, const LogicalDevice& device, const QString& removedId) {
    if (!host) return false;
    const QString deviceKey = device.deviceKey.trimmed();
    const QString removed = removedId.trimmed();
    if (deviceKey.isEmpty() || removed.isEmpty()) return false;
    return editSceneBindingsNaming(host, deviceKey, removed, [&](QJsonObject& bindings) { bindings.remove(deviceKey); });
}

}  // namespace kavo::talumam1
