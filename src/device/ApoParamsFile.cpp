/*
 * Turns a settings document into the parameter object for the effect and mirrors it into up to
 * three places. buildApoParamsDocument only converts, falling back to a bare "APO" section when
 * the active profile cannot be found; writeApoParamsFiles calls it once and writes that same
 * object everywhere. The copy in the device's settings folder comes first and alone decides the
 * return value; the shared copy and the stable-id copy follow, and their failures are only logged.
 * Each successful write is followed by the read-access check on the new file.
 */
#include "device/ApoParamsFile.h"

#include "common/FolderRootsQt.h"
#include "common/JsonFile.h"
#include "device/ApoFileAccess.h"
#include "device/DeviceKeys.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <cmath>

namespace kavo::device {

namespace {

const QString kParamsFile = QStringLiteral("apo_params.json");

// Profile members that the final copy loop in buildApoParamsDocument must leave out. The
// camel-case spellings are separate keys from the snake_case sections copied by name, so
// "noiseGate" is dropped while "noise_gate" goes through.
const QSet<QString>& excludedNames() {
    static const QSet<QString> names{"Mic",         "Rgb",     "EqChain",  "basic",    "advanced",
                                     "bands",       "filters", "noiseGate", "compressor", "limiter",
                                     "dePopper",    "deEsser", "aiDenoise"};
    return names;
}

// Zero stays 0 and 2.0 gives 2, while 2.5, a missing value or anything that is no JSON number
// gives 1.
int wholeNumberOr1(const QJsonValue& value) {
    if (!value.isDouble()) return 1;
    const double d = value.toDouble();
    return std::floor(d) == d ? int(d) : 1;
}

// The master switch as the effect reads a live "APO/enable": a boolean or a number, non-zero
// being on. A profile without one processes.
int masterSwitch(const QJsonObject& profile) {
    // A missing or non-object "APO" reads as an empty object, so the value is undefined and falls
    // through to 1, as a string does. 0.5 counts as on.
    const QJsonValue enable = profile.value("APO").toObject().value("enable");
    if (enable.isBool()) return enable.toBool() ? 1 : 0;
    if (enable.isDouble()) return enable.toDouble() != 0.0 ? 1 : 0;
    return 1;
}

QJsonObject apoSection(int enable) { return QJsonObject{{"version", "V1.0.004"}, {"enable", enable}}; }

}  // namespace

QJsonObject buildApoParamsDocument(const QJsonObject& document) {
    // This bare object, switched on, is the answer for an empty document, a blank "activeProfile",
    // or an id whose profile is missing, empty or not an object.
    QJsonObject result{{"APO", apoSection(1)}};
    if (document.isEmpty()) return result;
    const QString activeId = document.value("activeProfile").toString().trimmed();
    const QJsonValue activeValue = activeId.isEmpty() ? QJsonValue() : document.value("profiles").toObject().value(activeId);
    if (!activeValue.isObject()) return result;
    const QJsonObject profile = activeValue.toObject();
    if (profile.isEmpty()) return result;
    // The page's master switch lives in the profile, so a bypass outlasts a reload of the file.
    result.insert("APO", apoSection(masterSwitch(profile)));

    if (profile.value("EqChain").isObject()) {
        const QJsonObject eq = profile.value("EqChain").toObject();
        const QString eqId = eq.value("activeEqProfileId").toString().trimmed();
        // A blank or unknown EQ id still yields the section, with an empty "bands" array, so both
        // members are present whenever the profile has an "EqChain" object.
        const QJsonValue eqProfile = eqId.isEmpty() ? QJsonValue() : eq.value("eqProfiles").toObject().value(eqId);
        const QJsonValue bands = eqProfile.toObject().value("bands");
        result.insert("EqChain", QJsonObject{{"enable", wholeNumberOr1(eq.value("enable"))},
                                             {"bands", bands.isArray() ? bands.toArray() : QJsonArray()}});
    }
    for (const char* name : {"Rnnoise", "noise_gate", "compressor", "limiter", "de_popper", "de_esser"}) {
        const QJsonValue member = profile.value(QLatin1String(name));
        if (member.isObject()) result.insert(QLatin1String(name), member);
    }
    for (auto it = profile.begin(); it != profile.end(); ++it) {
        // insert replaces an existing key, so without the contains test the profile's raw "APO"
        // would overwrite the normalised one built above. Members that are not objects are
        // dropped.
        if (it.value().isObject() && !result.contains(it.key()) && !excludedNames().contains(it.key()))
            result.insert(it.key(), it.value());
    }
    return result;
}

QString sharedApoParamsPath(const QString& deviceKey) {
    return QDir(roots::qt::programDataProductDir()).absoluteFilePath(QStringLiteral("%1/%2").arg(deviceKey, kParamsFile));
}

bool writeApoParamsFiles(const ApoParamsPlaces& places, const QJsonObject& document, const QString& reason) {
    // QDir of an empty string means the current directory, so an empty folder has to become an
    // empty path here for the check below to skip the write.
    const QString path = places.deviceFolder.isEmpty() ? QString() : QDir(places.deviceFolder).absoluteFilePath(kParamsFile);
    const QString details = QStringLiteral("reason=%1 deviceId=%2 containerId=%3 endpointId=%4 path=%5")
                                .arg(orDash(reason), orDash(places.deviceId), orDash(places.folderId),
                                     orDash(places.endpointId), orDash(path));
    if (places.folderId.isEmpty() || path.isEmpty()) {
        qWarning().noquote() << "[APO-CACHE] mirror skipped" << details;
        return false;
    }
    const QJsonObject params = buildApoParamsDocument(document);
    if (!writeJsonObject(path, params)) {
        qWarning().noquote() << "[APO-CACHE] mirror write failed" << details;
        return false;
    }
    healApoFileAcl(path, QStringLiteral("write"));

    if (places.deviceKey.compare(QLatin1String("TalumaM1"), Qt::CaseInsensitive) == 0) {
        const QString shared = sharedApoParamsPath(places.deviceKey);
        // The effect reads the shared copy before any per-device one. With two microphones of
        // the key one copy cannot be right for both, so it exists only while one is plugged in;
        // otherwise each effect finds its own device's copy through the route file.
        if (places.devicesOfKey > 1) {
            // A copy left from a time with one device would still win over the per-device files.
            // If it cannot be removed, a warning is logged and the stable copy is written all the
            // same.
            if (QFile::exists(shared)) {
                if (QFile::remove(shared))
                    qInfo().noquote() << QStringLiteral("[APO-CACHE] singleton mirror removed devices=%1 deviceKey=%2 path=%3")
                                             .arg(places.devicesOfKey)
                                             .arg(places.deviceKey, shared);
                else
                    qWarning().noquote() << QStringLiteral("[APO-CACHE] singleton mirror remove failed deviceKey=%1 path=%2")
                                                .arg(places.deviceKey, shared);
            }
        } else if (QDir().mkpath(QFileInfo(shared).absolutePath())) {
            // healApoFileAcl covers the file and its own folder, which lies one level below this
            // root, so the root needs a check of its own.
            ensureLocalServiceRead(roots::qt::programDataProductDir(), true, QStringLiteral("singleton.root"));
            if (writeJsonObject(shared, params)) {
                healApoFileAcl(shared, QStringLiteral("write-singleton"));
                qInfo().noquote() << QStringLiteral("[APO-CACHE] singleton mirror updated deviceId=%1 path=%2")
                                         .arg(places.deviceId, shared);
            } else {
                qWarning().noquote() << QStringLiteral("[APO-CACHE] singleton mirror write failed deviceId=%1 path=%2")
                                            .arg(places.deviceId, shared);
            }
        }
    }
    qInfo().noquote() << "[APO-CACHE] mirror updated" << details << QStringLiteral("keys=%1").arg(params.size());

    // Equal ids name the folder that already has the device copy, and without a stable id or a key
    // there is no path to build. The device copy is on disk by now, so this and the later failures
    // return true.
    if (places.apoStableId.isEmpty() || places.deviceKey.isEmpty() || places.apoStableId == places.folderId) return true;
    const QString relative = QStringLiteral("%1/%2").arg(places.deviceKey, places.apoStableId);
    const QString ids = QStringLiteral("reason=%1 deviceId=%2 registeredId=%3 apoStableId=%4")
                            .arg(orDash(reason), orDash(places.deviceId), orDash(places.folderId), places.apoStableId);
    QDir root(roots::qt::roamingProductDir());
    if (!root.exists(relative) && !root.mkpath(relative)) {
        qWarning().noquote() << "[APO-CACHE] stable mirror mkdir failed" << ids << QStringLiteral("rel=%1").arg(relative);
        return true;
    }
    const QString stablePath = root.absoluteFilePath(relative + QLatin1Char('/') + kParamsFile);
    if (!writeJsonObject(stablePath, params)) {
        qWarning().noquote() << "[APO-CACHE] stable mirror write failed" << ids << QStringLiteral("path=%1").arg(stablePath);
        return true;
    }
    healApoFileAcl(stablePath, QStringLiteral("write-stable"));
    qInfo().noquote() << "[APO-CACHE] stable mirror updated" << ids
                      << QStringLiteral("endpointId=%1 path=%2 keys=%3").arg(orDash(places.endpointId), stablePath).arg(params.size());
    return true;
}

}  // namespace kavo::device
