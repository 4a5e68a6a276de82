// The device page's operations on a "Taluma M1": dispatch, replies and the host calls of each op.
#include "plugins/audio/core/AudioTalumaCore.h"

#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/DocumentPaths.h"
#include "plugins/audio/core/Forwarding.h"
#include "plugins/audio/core/ProfileDefaults.h"
#include "plugins/audio/core/ProfileOperations.h"
#include "plugins/audio/core/StatePayload.h"

#include "common/MessageSummary.h"

#include <QDebug>
#include <QJsonArray>

namespace kavo::talumam1 {

namespace {

// Goes out as "page" in the setAck and getResult pushes and into the updater call; the
// stateChanged and stateResponse pushes do not carry it.
const QString kPage = QStringLiteral("talumam1");

// A missing member and one that is not a string both read as an empty string. A numeric requestId
// of 7 therefore counts as no request id, and the replies that need one are not sent.
QString text(const QJsonObject& message, const char* key) { return message.value(QLatin1String(key)).toString().trimmed(); }

// A field read from the message itself, else from its "args".
QString fieldOrArg(const QJsonObject& message, const char* key) {
    // A blank own field counts as absent: {"profile": " ", "args": {"profile": "A"}} gives "A".
    // The message wins when both hold text.
    const QString own = text(message, key);
    return own.isEmpty() ? text(message.value(QStringLiteral("args")).toObject(), key) : own;
}

// Both spellings are matched exactly and in full. handleSet and handleSetBatch use this to decide
// when a value must name an existing profile and when a scene binding is recorded.
bool isActiveProfilePath(const QString& path) {
    return path == QLatin1String("/activeProfile") || path == QLatin1String("activeProfile");
}

// The gate for handleProfileOp, which has no branch of its own for resetEqProfile but handles it
// in its final else. An op added here without a matching branch there would run the EQ band reset.
const QStringList& profileOps() {
    static const QStringList ops = {"setProfileName", "deleteProfile",   "addProfile",    "copyProfile",
                                    "resetProfile",   "deleteEqProfile", "resetEqProfile"};
    return ops;
}

}  // namespace

// The names passed are those that identify a message; "value", "config" and "args" are not among
// them.
QString AudioTalumaCore::summarizeMessage(const QJsonObject& message) {
    return kavo::summarizeMembers(message, {"op", "page", "deviceId", "path", "requestId", "source"},
                                  kavo::MemberCount::WhenNothingElse);
}

void AudioTalumaCore::sendSetAck(const LogicalDevice& device, const QString& requestId, const QString& path,
                                 const QJsonValue& value, bool ok, const QString& error) {
    // The page matches an acknowledgement by its request id, so a message sent without one gets no
    // setAck, whether it succeeded or not.
    if (!host_ || requestId.isEmpty()) return;
    host_->pushToWeb({{"op", "setAck"}, {"page", kPage}, {"deviceId", device.deviceId}, {"requestId", requestId},
                      {"ok", ok}, {"path", path}, {"value", value}, {"error", error}});
}

// Carries no request id, because it reports a value rather than answering a request. An empty path
// sends nothing, so a subscribe without a path stays silent.
void AudioTalumaCore::sendStateChanged(const LogicalDevice& device, const QString& path, const QJsonValue& value) {
    if (!host_ || path.isEmpty()) return;
    host_->pushToWeb({{"type", "stateChanged"}, {"deviceId", device.deviceId}, {"path", path}, {"value", value}});
}

// Answers one request with the value read for it. Like the acknowledgement it is dropped without a
// request id, but it is marked by "type" where setAck uses "op".
void AudioTalumaCore::sendStateResponse(const LogicalDevice& device, const QString& requestId, const QString& path,
                                        const QJsonValue& value, const QString& error) {
    if (!host_ || requestId.isEmpty()) return;
    host_->pushToWeb({{"type", "stateResponse"}, {"requestId", requestId}, {"deviceId", device.deviceId},
                      {"path", path}, {"value", value}, {"error", error}});
}

// Reads from the document the caller passes, not from the host's cache, so the three values pushed
// belong to the same edit. "/activeProfile" is taken straight from the document member, while the
// other two go through readVirtualPath.
void AudioTalumaCore::pushProfileState(const LogicalDevice& device, const QJsonObject& document) {
    sendStateChanged(device, QStringLiteral("/profiles"), readVirtualPath(document, QStringLiteral("/profiles")));
    sendStateChanged(device, QStringLiteral("/profile"), readVirtualPath(document, QStringLiteral("/profile")));
    sendStateChanged(device, QStringLiteral("/activeProfile"), document.value(QStringLiteral("activeProfile")));
}

// Ops are compared case-sensitively after trimming. False means an unknown op, or one whose
// handler refused it or had no host; some ops return true without a host and do nothing. A true
// result does not prove success: a failed profile op also returns true and reports its error in
// the acknowledgement.
bool AudioTalumaCore::handleMessage(const LogicalDevice& device, const QJsonObject& message) {
    qDebug().noquote() << QStringLiteral("handleMessage deviceId=%1 %2").arg(device.deviceId, summarizeMessage(message));
    const QString op = text(message, "op");

    if (op == QLatin1String("uiReady") || op == QLatin1String("syncState")) {
        if (!host_) return false;
        // The page is told which device it shows before that device's state is pushed. The op
        // itself is handed on as the second argument of pushDeviceState.
        host_->pushToWeb({{"op", "activeDevice"},
                          {"device", QJsonObject{{"deviceId", device.deviceId},
                                                 {"model", device.model},
                                                 {"friendlyName", device.friendlyName},
                                                 {"systemDisplayName", device.systemDisplayName},
                                                 {"deviceKey", device.deviceKey}}}});
        host_->pushDeviceState(device.deviceId, op);
        return true;
    }
    if (op == QLatin1String("openShell")) {
        if (!host_) return false;
        host_->switchToShellMode();
        return true;
    }
    if (op == QLatin1String("openDevice")) {
        if (!host_) return false;
        QString target = fieldOrArg(message, "deviceId");
        // A page that names no device opens the one the message came in for.
        if (target.isEmpty()) target = device.deviceId;
        host_->switchToDeviceMode(target);
        return true;
    }
    if (op == QLatin1String("runUpdater")) {
        if (!host_) return false;
        // Installing starts the updater with elevation, so the page must ask for it by name; a
        // request without a mode only checks, as on the shell page.
        QString mode = fieldOrArg(message, "mode").toLower();
        if (mode.isEmpty()) mode = QStringLiteral("check");
        host_->runUpdaterFromUi(fieldOrArg(message, "componentId"), mode, text(message, "requestId"), kPage, false);
        return true;
    }
    if (op == QLatin1String("saveMicConfig")) {
        if (!host_) return true;
        // A "config" that is missing or not an object becomes an empty object here, and both calls
        // below receive it in that form.
        const QJsonObject config = message.value(QStringLiteral("config")).toObject();
        mergeMicConfig(host_, device, config);
        forwardMicValues(host_, device, config);
        host_->pushToWeb({{"op", "micConfigSaved"}, {"deviceId", device.deviceId}, {"status", "ok"}});
        return true;
    }
    // The host test here is what lets handleSet, handleSetBatch and handleGet use host_ unchecked.
    // Any new caller of them has to make the same test, as the profile ops further down do.
    if (op == QLatin1String("set")) return host_ && handleSet(device, message);
    if (op == QLatin1String("setBatch")) return host_ && handleSetBatch(device, message);
    if (op == QLatin1String("get")) return host_ && handleGet(device, message);
    if (op == QLatin1String("saveRgbConfig")) {
        if (!host_) return true;
        saveRgbConfig(device, message.value(QStringLiteral("config")).toObject());
        host_->pushToWeb({{"op", "rgbConfigSaved"}, {"deviceId", device.deviceId}, {"status", "ok"}});
        return true;
    }
    if (op == QLatin1String("queryDeviceStatus")) {
        if (!host_) return true;
        host_->pushToWeb({{"op", "deviceStatus"}, {"deviceId", device.deviceId}, {"connected", true},
                          {"firmware", "1.01"}, {"battery", 100}, {"micConfig", activeMicConfig(device)}});
        return true;
    }
    // No host test is needed here because handleApplyProfile makes its own.
    if (op == QLatin1String("applyProfile") || op == QLatin1String("setProfile")) return handleApplyProfile(device, message);
    if (op == QLatin1String("subscribe")) {
        if (!host_) return true;
        const QString path = text(message, "path");
        // The core keeps no list of subscribers. Subscribing only sends the current value once, as
        // a stateChanged push, and unsubscribing only emits an event.
        sendStateChanged(device, path, readVirtualPath(host_->cacheRoot(device.deviceId), path));
        return true;
    }
    if (op == QLatin1String("unsubscribe")) {
        if (!host_) return true;
        host_->emitEvent(device.deviceId, QStringLiteral("plugin"), QStringLiteral("unsubscribed"),
                         {{"path", message.value(QStringLiteral("path")).toString()}});
        return true;
    }
    if (profileOps().contains(op)) return host_ && handleProfileOp(device, op, message);
    return false;
}

// Works on a local copy of the document and stores it only after the profile check and the path
// write have both passed, so a refused write leaves the cache as it was.
bool AudioTalumaCore::handleSet(const LogicalDevice& device, const QJsonObject& message) {
    const QString path = text(message, "path");
    const QJsonValue value = message.value(QStringLiteral("value"));
    const QString requestId = text(message, "requestId");
    if (path.isEmpty()) return false;
    QJsonObject document = host_->cacheRoot(device.deviceId);
    if (document.isEmpty()) return false;

    // A refused write is answered, so a page waiting on its request does not hang; the active
    // profile may only name a profile that exists.
    const QString documentPath = expandCachePath(document, path);
    // A value that is not a string reads as an empty id here, so a number or null is refused
    // unless a profile is stored under the empty key.
    if (isActiveProfilePath(path) &&
        !document.value(QStringLiteral("profiles")).toObject().value(value.toString().trimmed()).isObject()) {
        sendSetAck(device, requestId, path, value, false, QStringLiteral("profile not found"));
        return false;
    }
    if (!setValueAtPath(document, documentPath, value)) {
        sendSetAck(device, requestId, path, value, false, QStringLiteral("invalid path"));
        return false;
    }
    // Comes after both refusals above, so a binding is not recorded for a profile that does not
    // exist.
    if (isActiveProfilePath(path)) recordSceneBinding(host_, device, value.toString().trimmed());
    host_->replaceCacheRoot(device.deviceId, document, true);
    if (isStatePushPath(path)) host_->pushDeviceState(device.deviceId, QStringLiteral("plugin/set"));

    // The change carries the path as the page wrote it, but the last flag is tested on the
    // expanded path. A short path that expands to somewhere under "/profiles/" therefore sets the
    // flag too.
    forwardChange(host_, device,
                  {path, value, text(message, "target").toLower(), text(message, "endpointId"),
                   documentPath.startsWith(QLatin1String("/profiles/"))},
                  document);
    // The value is read back from the edited document, so the response and the stateChanged push
    // show what it now holds. The acknowledgement, sent last, echoes the value as the page sent
    // it.
    const QJsonValue current = readVirtualPath(document, path);
    sendStateResponse(device, requestId, path, current, QString());
    sendStateChanged(device, path, current);
    sendSetAck(device, requestId, path, value, true, QString());
    return true;
}

// Applies the changes in order to one working copy, so each sees the effect of those before it. A
// change that fails is skipped and does not undo the others: with three changes and one bad path,
// two are stored and the acknowledgement has ok false and "changes not applied: 1".
bool AudioTalumaCore::handleSetBatch(const LogicalDevice& device, const QJsonObject& message) {
    const QString requestId = text(message, "requestId");
    const QString target = text(message, "target").toLower();
    const QString endpointId = text(message, "endpointId");
    const QJsonArray changes = message.value(QStringLiteral("args")).toObject().value(QStringLiteral("changes")).toArray();
    if (changes.isEmpty()) return false;
    QJsonObject document = host_->cacheRoot(device.deviceId);
    if (document.isEmpty()) return false;
    // The active profile must exist before the first change is tried, even if the batch itself
    // would select another one.
    if (!document.value(QStringLiteral("profiles")).toObject().value(text(document, "activeProfile")).isObject()) return false;

    bool pushState = false;
    QStringList skipped;
    for (const QJsonValue& element : changes) {
        // An element that is not an object becomes an empty one, has no path and is counted as
        // skipped.
        const QJsonObject change = element.toObject();
        const QString path = text(change, "path");
        const QJsonValue value = change.value(QStringLiteral("value"));
        if (path.isEmpty()) {
            skipped << path;
            continue;
        }
        // The check looks at the working copy, so a profile added by an earlier change of the same
        // batch can be selected by a later one.
        if (isActiveProfilePath(path) &&
            !document.value(QStringLiteral("profiles")).toObject().value(value.toString().trimmed()).isObject()) {
            skipped << path;
            continue;
        }
        // The path is expanded against the working copy for each change, not once up front,
        // because an earlier change may have altered the document it is resolved in.
        if (!setValueAtPath(document, expandCachePath(document, path), value)) {
            skipped << path;
            continue;
        }
        if (isActiveProfilePath(path)) recordSceneBinding(host_, device, value.toString().trimmed());
        forwardChange(host_, device, {path, value, target, endpointId, false}, document);
        sendStateChanged(device, path, readVirtualPath(document, path));
        // Only remembers that a push is due, so a batch pushes the full device state at most once,
        // after the document is stored.
        pushState = pushState || isStatePushPath(path);
    }
    host_->replaceCacheRoot(device.deviceId, document, true);
    if (pushState) host_->pushDeviceState(device.deviceId, QStringLiteral("plugin/setBatch"));
    // The acknowledgement says whether every change was applied.
    sendSetAck(device, requestId, QStringLiteral("/batch"), changes, skipped.isEmpty(),
               skipped.isEmpty() ? QString() : QStringLiteral("changes not applied: %1").arg(skipped.size()));
    // Skipped changes do not make the result false; they are reported only through the
    // acknowledgement.
    return true;
}

// Sends getResult whether or not the message has a request id, and a stateResponse with the same
// value only when it has one.
bool AudioTalumaCore::handleGet(const LogicalDevice& device, const QJsonObject& message) {
    const QString path = text(message, "path");
    if (path.isEmpty()) return false;
    const QJsonObject document = host_->cacheRoot(device.deviceId);
    if (document.isEmpty()) return false;
    const QJsonValue current = readVirtualPath(document, path);
    host_->pushToWeb({{"op", "getResult"}, {"page", kPage}, {"deviceId", device.deviceId}, {"path", path}, {"value", current}});
    sendStateResponse(device, text(message, "requestId"), path, current, QString());
    return true;
}

// Merges the given members into the "Rgb" object of the active profile. Does nothing if the config
// is empty or the active profile does not exist. The caller must have checked host_.
void AudioTalumaCore::saveRgbConfig(const LogicalDevice& device, const QJsonObject& config) {
    if (config.isEmpty()) return;
    QJsonObject document = host_->cacheRoot(device.deviceId);
    const QString active = text(document, "activeProfile");
    QJsonObject profiles = document.value(QStringLiteral("profiles")).toObject();
    if (document.isEmpty() || !profiles.value(active).isObject()) return;
    QJsonObject profile = profiles.value(active).toObject();
    QJsonObject rgb = profile.value(QStringLiteral("Rgb")).toObject();
    // The merge is one level deep: {"a": 1} over {"a": 0, "b": 2} gives {"a": 1, "b": 2}, but a
    // member that is itself an object replaces the old one whole.
    for (auto it = config.begin(); it != config.end(); ++it) rgb.insert(it.key(), it.value());
    // The objects taken out above are copies, so each level has to be put back into its parent,
    // from the inside out. Leaving out one of these inserts would lose the edit.
    profile.insert(QStringLiteral("Rgb"), rgb);
    profiles.insert(active, profile);
    document.insert(QStringLiteral("profiles"), profiles);
    host_->replaceCacheRoot(device.deviceId, document, true);
    host_->pushDeviceState(device.deviceId, QStringLiteral("plugin/saveRgbConfig"));
}

// Gives an empty object when there is no host or the active profile has no "Mic" object.
QJsonObject AudioTalumaCore::activeMicConfig(const LogicalDevice& device) const {
    if (!host_) return {};
    return activeProfileObject(host_->cacheRoot(device.deviceId)).value(QStringLiteral("Mic")).toObject();
}

bool AudioTalumaCore::handleApplyProfile(const LogicalDevice& device, const QJsonObject& message) {
    if (!host_) return false;
    QString id = text(message, "profile");
    // The id may come as "profile" or, failing that, as "value".
    if (id.isEmpty()) id = message.value(QStringLiteral("value")).toString().trimmed();
    const bool ok = setActiveProfile(host_, device, id);
    if (ok) {
        host_->pushDeviceState(device.deviceId, QStringLiteral("plugin/applyProfile"));
        // Read only after setActiveProfile has succeeded, so that the sync and the pushes below
        // work with the new active profile. A copy taken before the call would still name the old
        // one.
        const QJsonObject document = host_->cacheRoot(device.deviceId);
        syncActiveProfileToApo(host_, device, document, device.endpointId);
        sendStateChanged(device, QStringLiteral("/activeProfile"), document.value(QStringLiteral("activeProfile")));
        sendStateChanged(device, QStringLiteral("/profile"), readVirtualPath(document, QStringLiteral("/profile")));
        sendStateChanged(device, QStringLiteral("/profiles"), readVirtualPath(document, QStringLiteral("/profiles")));
    }
    // Sent on failure as well, with the id that was asked for, so the page can tell which request
    // failed.
    host_->pushToWeb({{"op", "profileApplied"}, {"deviceId", device.deviceId}, {"profile", id},
                      {"status", ok ? "ok" : "failed"}});
    sendStateResponse(device, text(message, "requestId"), QStringLiteral("/activeProfile"), id,
                      ok ? QString() : QStringLiteral("apply profile failed"));
    return ok;
}

// Each branch computes its result into `edit` from the unchanged `current`; the document is stored
// here, in one place, and only when the operation succeeded. The caller must have checked host_
// and that `op` is in profileOps().
bool AudioTalumaCore::handleProfileOp(const LogicalDevice& device, const QString& op, const QJsonObject& message) {
    const QString requestId = text(message, "requestId");
    const QJsonObject args = message.value(QStringLiteral("args")).toObject();
    const QJsonObject current = host_->cacheRoot(device.deviceId);
    // Only the ops that build from the shipped defaults read that file.
    const auto defaults = [&] { return readJsonObjectFile(device.defaultConfigPath); };

    ProfileEdit edit;
    bool ok = false;
    // Decides whether the active profile is sent to the APO again after the edit. Renaming and
    // copying turn it off; the other ops leave it on.
    bool resync = true;
    if (op == QLatin1String("setProfileName")) {
        ok = renameProfile(host_, device, current, fieldOrArg(message, "profile"), fieldOrArg(message, "newProfile"), edit);
        resync = false;
    } else if (op == QLatin1String("deleteProfile")) {
        ok = removeProfile(host_, device, current, fieldOrArg(message, "profile"), edit);
    } else if (op == QLatin1String("addProfile")) {
        ok = createProfile(host_, device, current, defaults(), edit);
    } else if (op == QLatin1String("copyProfile")) {
        ok = duplicateProfile(current, fieldOrArg(message, "profile"), edit);
        resync = false;
    } else if (op == QLatin1String("resetProfile")) {
        ok = resetProfileToDefaults(current, fieldOrArg(message, "profile"), defaults(), edit);
    } else if (op == QLatin1String("deleteEqProfile")) {
        // The two EQ ops read their ids from "args" alone, unlike the profile ops, which also
        // accept them in the message itself.
        ok = removeEqProfile(current, text(args, "profile"), text(args, "eqProfile"), edit);
    } else {
        ok = resetEqProfileBands(current, text(args, "profile"), text(args, "eqProfile"), defaults(), edit);
    }

    if (!ok) {
        sendSetAck(device, requestId, QStringLiteral("/profiles"), QJsonValue(), false, edit.error);
        // True because the op was recognised; the failure and its reason travel in the
        // acknowledgement.
        return true;
    }
    // Stored before the state pushes, so that a reader of the cache finds the edited document by
    // the time the page hears of it.
    host_->replaceCacheRoot(device.deviceId, edit.document, true);
    if (resync) syncActiveProfileToApo(host_, device, edit.document, device.endpointId);
    host_->pushDeviceState(device.deviceId, QStringLiteral("plugin/%1").arg(op));
    pushProfileState(device, edit.document);
    // Tells the page which id resulted from the edit: a new profile id comes first, then the
    // active EQ id, and null when the edit set neither.
    const QJsonValue value = !edit.newId.isEmpty() ? QJsonValue(edit.newId)
                             : !edit.activeEqId.isEmpty() ? QJsonValue(edit.activeEqId)
                                                          : QJsonValue();
    sendSetAck(device, requestId, QStringLiteral("/profiles"), value, true, QString());
    return true;
}

}  // namespace kavo::talumam1
