/*
 * Turns a stored settings document into the reduced JSON meant for the user interface, and answers
 * reads of single paths. statePayload gathers the parts: the active profile goes out in full, the
 * others as summaries, and within a full profile only the active EQ profile keeps its bands. The
 * active id comes from effectiveActiveProfileId and the order from listedOrder throughout, so the
 * parts agree even when the stored id is stale. The document itself is not changed.
 */
#include "plugins/audio/core/StatePayload.h"

#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/DocumentPaths.h"

#include <QJsonArray>

namespace kavo::talumam1 {
namespace {
const QString kProfiles = QStringLiteral("profiles");

// A missing profileOrder is passed on as an empty array, so the result then rests on the profiles
// alone.
QJsonArray listedOrder(const QJsonObject& document) {
    return orderedProfileIds(document.value(kProfiles).toObject(), document.value(QStringLiteral("profileOrder")).toArray());
}
}  // namespace

// The stored id counts only if it is not blank, is no template key and names a profile object;
// otherwise the first usable profile stands in. The result can therefore differ from the stored
// activeProfile.
QString effectiveActiveProfileId(const QJsonObject& document) {
    const QJsonObject profiles = document.value(kProfiles).toObject();
    const QString active = document.value(QStringLiteral("activeProfile")).toString().trimmed();
    if (!active.isEmpty() && !isTemplateProfileKey(active) && profiles.value(active).isObject()) return active;
    return firstUsableProfileId(profiles, listedOrder(document));
}

QJsonObject eqChainForUi(const QJsonObject& chain) {
    QJsonObject out = chain;
    const QJsonObject eqProfiles = chain.value(QStringLiteral("eqProfiles")).toObject();
    const QString active = chain.value(QStringLiteral("activeEqProfileId")).toString().trimmed();

    QJsonArray order;
    bool activeListed = false;
    for (const QJsonValue& entry : chain.value(QStringLiteral("eqProfilesOrder")).toArray()) {
        const QString id = entry.toString().trimmed();
        if (id.isEmpty() || !eqProfiles.value(id).isObject()) continue;
        order.append(id);
        activeListed = activeListed || id == active;
    }
    // The active EQ profile is added even if the stored order lacks it. With a and b present, b
    // active and the order a, x, the result is a, b.
    if (!active.isEmpty() && !activeListed && eqProfiles.value(active).isObject()) order.append(active);

    QJsonObject projected;
    for (const QJsonValue& entry : order) {
        const QString id = entry.toString();
        QJsonObject eq = eqProfiles.value(id).toObject();
        // Only the active EQ profile keeps its bands. One that is neither listed nor active is
        // left out altogether.
        if (id != active) eq.remove(QStringLiteral("bands"));
        projected.insert(id, eq);
    }
    out.insert(QStringLiteral("eqProfilesOrder"), order);
    out.insert(QStringLiteral("eqProfiles"), projected);
    // The chain's own bands go too; the active ones are found under eqProfiles.
    out.remove(QStringLiteral("bands"));
    return out;
}

QJsonObject profileForUi(const QJsonObject& profile) {
    // Without this, a missing profile would come out as an object holding just isPreset.
    if (profile.isEmpty()) return {};
    QJsonObject out = profile;
    out.insert(QStringLiteral("isPreset"), readFlag(profile.value(QStringLiteral("isPreset"))) ? 1 : 0);
    // A profile without an EqChain object does not get one added.
    if (profile.value(QStringLiteral("EqChain")).isObject())
        out.insert(QStringLiteral("EqChain"), eqChainForUi(profile.value(QStringLiteral("EqChain")).toObject()));
    return out;
}

// Enough to list a profile without its settings. An id that is not a string is replaced by the key
// the profile is stored under, and legacyKey appears only if the profile has it.
QJsonObject profileSummary(const QJsonObject& profile, const QString& key) {
    QJsonObject out;
    const QJsonValue id = profile.value(QStringLiteral("id"));
    out.insert(QStringLiteral("id"), id.isString() ? id : QJsonValue(key));
    out.insert(QStringLiteral("name"), profileDisplayName(profile, key));
    if (profile.contains(QStringLiteral("legacyKey"))) out.insert(QStringLiteral("legacyKey"), profile.value(QStringLiteral("legacyKey")));
    out.insert(QStringLiteral("isPreset"), readFlag(profile.value(QStringLiteral("isPreset"))) ? 1 : 0);
    return out;
}

QJsonObject profilesForUi(const QJsonObject& document) {
    const QJsonObject profiles = document.value(kProfiles).toObject();
    const QString active = effectiveActiveProfileId(document);
    QJsonObject out;
    for (const QJsonValue& entry : listedOrder(document)) {
        const QString id = entry.toString().trimmed();
        if (id.isEmpty() || !profiles.value(id).isObject()) continue;
        const QJsonObject profile = profiles.value(id).toObject();
        // The ids in the order array are the keys here, so both can be read together.
        out.insert(id, id == active ? profileForUi(profile) : profileSummary(profile, id));
    }
    return out;
}

QJsonObject statePayload(const QJsonObject& document, const QJsonObject& global) {
    // An empty document gives an empty payload, not one filled with fallback values.
    if (document.isEmpty()) return {};
    const QString active = effectiveActiveProfileId(document);
    const QJsonArray order = listedOrder(document);
    QJsonObject payload;
    payload.insert(QStringLiteral("global"), global);
    payload.insert(QStringLiteral("activeProfile"), active);
    payload.insert(QStringLiteral("profile"), profileForUi(document.value(kProfiles).toObject().value(active).toObject()));
    payload.insert(QStringLiteral("profiles"), profilesForUi(document));
    payload.insert(QStringLiteral("profileOrder"), order);
    // The same list under a second key; despite the key's name it holds ids, not display names.
    payload.insert(QStringLiteral("profileNames"), order);
    const QJsonValue version = document.value(QStringLiteral("version"));
    // A version that is missing or not a string is sent as "1.0.0"; a missing rev becomes 0 in the
    // next insert.
    payload.insert(QStringLiteral("version"), version.isString() ? version : QJsonValue(QStringLiteral("1.0.0")));
    payload.insert(QStringLiteral("rev"), document.value(QStringLiteral("rev")).toInteger());
    if (document.contains(QStringLiteral("updatedData")))
        payload.insert(QStringLiteral("updatedData"), document.value(QStringLiteral("updatedData")));
    return payload;
}

// The paths compared here return the same reduced forms as statePayload, not the stored values.
QJsonValue readVirtualPath(const QJsonObject& document, const QString& path) {
    const QString n = normalizeCachePath(path);
    if (n == QLatin1String("/activeProfile")) return effectiveActiveProfileId(document);
    if (n == QLatin1String("/profile"))
        return profileForUi(document.value(kProfiles).toObject().value(effectiveActiveProfileId(document)).toObject());
    if (n == QLatin1String("/profiles")) return profilesForUi(document);
    if (n == QLatin1String("/profileNames") || n == QLatin1String("/profileOrder")) return listedOrder(document);
    // Any other path, deeper ones included, is expanded and read from the document itself, so the
    // reductions above do not apply to it.
    return valueAtPath(document, expandCachePath(document, n));
}

}  // namespace kavo::talumam1
