#include "plugins/audio/core/DocumentNormalization.h"

#include "plugins/DevicePluginContract.h"
#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/ProfileDefaults.h"

#include <QSet>

#include <functional>

namespace kavo::talumam1 {
namespace {

const QString kProfiles = QStringLiteral("profiles");

// Calls `edit` on every profile object of the document; stores the profiles back when an edit
// reports a change, and returns whether one did.
bool editEachProfile(QJsonObject& document, const std::function<bool(QJsonObject& profile)>& edit) {
    QJsonObject profiles = document.value(kProfiles).toObject();
    bool any = false;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (!it.value().isObject()) continue;
        QJsonObject profile = it.value().toObject();
        if (!edit(profile)) continue;
        it.value() = profile;
        any = true;
    }
    if (any) document.insert(kProfiles, profiles);
    return any;
}

// One level of id migration: the profiles of a document or the EQ profiles of a profile.
struct IdLevel {
    QString orderKey;
    QString activeKey;
};

// Migrates the ids of `container` and rewrites `owner`'s order and active id to follow; `nested`
// runs on each member before it is stored. Returns whether anything changed.
bool migrateLevel(QJsonObject& owner, const QString& containerKey, const IdLevel& level, IdMap& map,
                  bool (*nested)(QJsonObject&)) {
    const QJsonObject old = owner.value(containerKey).toObject();
    if (old.isEmpty()) return false;
    bool changed = false;
    QJsonObject fresh;
    for (auto it = old.begin(); it != old.end(); ++it) {
        if (!it.value().isObject()) {
            changed = true;  // dropped
            continue;
        }
        QJsonObject item = it.value().toObject();
        const QString key = it.key();
        const QString ownId = item.value(QStringLiteral("id")).toString().trimmed();
        QString id;
        if (isUuidId(ownId) && !fresh.contains(ownId.toUpper())) {
            id = ownId.toUpper();
        } else if (isUuidId(key) && !fresh.contains(key.trimmed().toUpper())) {
            id = key.trimmed().toUpper();
        } else {
            id = newProfileId(fresh);
        }
        if (id != key) changed = true;
        if (ownId != id) {
            item.insert(QStringLiteral("id"), id);
            changed = true;
        }
        if (!item.contains(QStringLiteral("legacyKey"))) {
            item.insert(QStringLiteral("legacyKey"), key);
            changed = true;
        }
        const QString display = profileDisplayName(item, key);
        if (item.value(QStringLiteral("name")).toString().trimmed() != display) {
            item.insert(QStringLiteral("name"), display);
            changed = true;
        }
        if (nested && nested(item)) changed = true;
        fresh.insert(id, item);
        map.insert(key, id);
    }

    const QJsonArray order = remapIdOrder(owner.value(level.orderKey).toArray(), map, fresh);
    if (owner.value(level.orderKey).toArray() != order) {
        owner.insert(level.orderKey, order);
        changed = true;
    }

    // An active id whose own key moved follows its profile, as the scene bindings do; one that
    // names nothing falls back to the first listed id.
    const QString active = owner.value(level.activeKey).toString().trimmed();
    const auto moved = map.constFind(active);
    if (moved != map.constEnd() && moved.value() != active) {
        owner.insert(level.activeKey, moved.value());
        changed = true;
    } else if (!fresh.value(active).isObject()) {
        const QString first = order.isEmpty() ? QString() : order.first().toString();
        if (owner.value(level.activeKey).toString() != first || !owner.contains(level.activeKey)) {
            owner.insert(level.activeKey, first);
            changed = true;
        }
    }

    if (fresh != old) {
        owner.insert(containerKey, fresh);
        changed = true;
    }
    return changed;
}

// A profile that has EQ profiles of its own keeps exactly those: the template's EQ set (stored
// under the defaults document's legacy keys) would otherwise be added beside the migrated copies
// on every load, and the set would grow each time the document is normalised.
QJsonObject templateMemberFor(const QString& key, const QJsonObject& own, QJsonObject member) {
    if (key == QLatin1String("EqChain") && !own.value(QStringLiteral("eqProfiles")).toObject().isEmpty()) {
        member.remove(QStringLiteral("eqProfiles"));
        member.remove(QStringLiteral("eqProfilesOrder"));
        member.remove(QStringLiteral("activeEqProfileId"));
    }
    return member;
}

}  // namespace

QJsonObject fillProfileDefaults(const QJsonObject& profile, const QJsonObject& templ, bool* changed) {
    QJsonObject result = profile;
    if (!result.contains(QStringLiteral("isPreset"))) {
        result.insert(QStringLiteral("isPreset"), 0);
        if (changed) *changed = true;
    }
    for (auto it = templ.begin(); it != templ.end(); ++it) {
        if (!it.value().isObject()) continue;
        const QJsonValue own = result.value(it.key());
        if (own.isObject()) {
            QJsonObject ownMember = own.toObject();
            bool merged = false;
            // An EQ set that is no object is no set: the store cannot keep it, so it would be
            // dropped by the next save and filled from the template on the next load. It is
            // filled now, once.
            if (it.key() == QLatin1String("EqChain") && ownMember.contains(QStringLiteral("eqProfiles")) &&
                !ownMember.value(QStringLiteral("eqProfiles")).isObject()) {
                ownMember.remove(QStringLiteral("eqProfiles"));
                merged = true;
            }
            const QJsonObject completed =
                mergeJsonObjects(ownMember, templateMemberFor(it.key(), ownMember, it.value().toObject()), &merged);
            if (merged) {
                result.insert(it.key(), completed);
                if (changed) *changed = true;
            }
        } else {
            result.insert(it.key(), it.value());
            if (changed) *changed = true;
        }
    }
    return result;
}

// EQ profiles taken over from the template arrive under the defaults document's legacy keys; they
// get their ids here, once, so a normalised document holds only id keys and a second
// normalisation or a storage preparation finds nothing left to migrate (ids the page was shown
// stay the ids that are saved).
bool fillAllProfileDefaults(QJsonObject& document, const QJsonObject& templ) {
    return editEachProfile(document, [&](QJsonObject& profile) {
        bool changed = false;
        profile = fillProfileDefaults(profile, templ, &changed);
        if (changed) migrateEqProfileIds(profile);
        return changed;
    });
}

bool migrateEqProfileIds(QJsonObject& profile) {
    if (!profile.value(QStringLiteral("EqChain")).isObject()) return false;
    QJsonObject chain = profile.value(QStringLiteral("EqChain")).toObject();
    IdMap map;
    if (!migrateLevel(chain, QStringLiteral("eqProfiles"), {QStringLiteral("eqProfilesOrder"), QStringLiteral("activeEqProfileId")},
                      map, nullptr)) {
        return false;
    }
    profile.insert(QStringLiteral("EqChain"), chain);
    return true;
}

bool migrateProfileIds(QJsonObject& document, IdMap* idMap) {
    IdMap map;
    const bool changed = migrateLevel(document, kProfiles, {QStringLiteral("profileOrder"), QStringLiteral("activeProfile")},
                                      map, &migrateEqProfileIds);
    if (idMap) *idMap = map;
    return changed;
}

QJsonArray remapIdOrder(const QJsonArray& order, const IdMap& idMap, const QJsonObject& container) {
    QJsonArray result;
    QSet<QString> taken;
    for (const QJsonValue& entry : order) {
        QString id = entry.toString().trimmed();
        id = idMap.value(id, id).trimmed();
        if (id.isEmpty() || taken.contains(id) || !container.value(id).isObject()) continue;
        result.append(id);
        taken.insert(id);
    }
    for (auto it = container.begin(); it != container.end(); ++it) {
        if (!it.value().isObject() || taken.contains(it.key())) continue;
        result.append(it.key());
        taken.insert(it.key());
    }
    return result;
}

bool removeTemplateProfiles(QJsonObject& profiles) {
    bool removed = false;
    for (const QString& key : profiles.keys()) {
        if (isTemplateProfileKey(key)) {
            profiles.remove(key);
            removed = true;
        }
    }
    return removed;
}

bool stripNestedProfileKeys(QJsonObject& document) {
    return editEachProfile(document, [](QJsonObject& profile) {
        if (!profile.contains(kProfiles) && !profile.contains(QStringLiteral("global"))) return false;
        profile.remove(kProfiles);
        profile.remove(QStringLiteral("global"));
        return true;
    });
}

void ensureShellDocument(QJsonObject& shell) {
    QJsonObject profiles = shell.value(kProfiles).toObject();
    if (profiles.isEmpty()) {
        const QString id = newUuidId();
        profiles.insert(id, QJsonObject{{"id", id}, {"legacyKey", "mode_default"}, {"name", "default"}, {"bindings", QJsonObject()}});
        shell.insert(kProfiles, profiles);
        shell.insert(QStringLiteral("profileOrder"), QJsonArray{id});
        shell.insert(QStringLiteral("activeProfile"), id);
        return;
    }
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        QJsonObject profile = it.value().toObject();
        if (!profile.contains(QStringLiteral("name"))) profile.insert(QStringLiteral("name"), it.key());
        if (!profile.value(QStringLiteral("bindings")).isObject()) profile.insert(QStringLiteral("bindings"), QJsonObject());
        it.value() = profile;
    }
    shell.insert(kProfiles, profiles);
    if (shell.value(QStringLiteral("activeProfile")).toString().trimmed().isEmpty()) {
        shell.insert(QStringLiteral("activeProfile"), profiles.begin().key());
    }
}

QJsonObject pointSceneBinding(QJsonObject binding, const QString& profileId, const QString& deviceId) {
    binding.insert(QStringLiteral("sceneProfileId"), profileId);
    binding.insert(QStringLiteral("sceneProfileName"), profileId);
    binding.insert(QStringLiteral("lastSeenDeviceId"), deviceId);
    return binding;
}

bool editSceneBindingsNaming(IDevicePluginHost* host, const QString& deviceKey, const QString& profileId,
                             const std::function<void(QJsonObject& bindings)>& edit) {
    const QString shellId = QStringLiteral("__shell__");
    QJsonObject shell = host->cacheRoot(shellId);
    if (shell.isEmpty()) return false;
    ensureShellDocument(shell);

    const bool any = editEachProfile(shell, [&](QJsonObject& profile) {
        QJsonObject bindings = profile.value(QStringLiteral("bindings")).toObject();
        if (bindings.value(deviceKey).toObject().value(QStringLiteral("sceneProfileId")).toString().trimmed() != profileId)
            return false;
        edit(bindings);
        profile.insert(QStringLiteral("bindings"), bindings);
        return true;
    });
    if (!any) return false;
    host->replaceCacheRoot(shellId, shell, true);
    return true;
}

bool remapSceneBindings(IDevicePluginHost* host, const LogicalDevice& device, const QString& oldId,
                        const QString& newId) {
    if (!host) return false;
    const QString deviceKey = device.deviceKey.trimmed();
    const QString from = oldId.trimmed();
    const QString to = newId.trimmed();
    if (deviceKey.isEmpty() || from.isEmpty() || to.isEmpty() || from == to) return false;
    return editSceneBindingsNaming(host, deviceKey, from, [&](QJsonObject& bindings) {
        bindings.insert(deviceKey, pointSceneBinding(bindings.value(deviceKey).toObject(), to, device.deviceId));
    });
}

}  // namespace kavo::talumam1
