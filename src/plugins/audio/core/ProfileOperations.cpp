/*
 * Edits a device's JSON settings document: adds, copies, removes, renames and resets its profiles
 * and the EQ profiles inside them. Profiles sit in an object keyed by id, beside an order array
 * and an active id that have to stay in step with it. QJsonObject hands out nested objects as
 * copies, so an edit takes the inner object out, changes it and inserts it back level by level.
 * The functions that fill a ProfileEdit make their checks first and assign out.document at the
 * end, while setActiveProfile and mergeMicConfig load and store the document through the host.
 */
#include "plugins/audio/core/ProfileOperations.h"

#include "plugins/DevicePluginContract.h"
#include "plugins/audio/core/DocumentModel.h"
#include "plugins/audio/core/DocumentNormalization.h"
#include "plugins/audio/core/Forwarding.h"
#include "plugins/audio/core/ProfileDefaults.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace kavo::talumam1 {
namespace {

// `profiles` maps id to profile object, `profileOrder` is an array of those ids and
// `activeProfile` holds one of them, so adding or removing a profile touches all three or must
// leave the others valid.
const QString kProfiles = QStringLiteral("profiles");
const QString kOrder = QStringLiteral("profileOrder");
const QString kActive = QStringLiteral("activeProfile");

// Returns false so that a check can set its text and leave the caller in one statement;
// out.document is not touched.
bool fail(ProfileEdit& out, const char* error) {
    out.error = QString::fromLatin1(error);
    return false;
}

// A profile copied or made from a template: not a preset, with its own id and name.
QJsonObject stampProfile(QJsonObject profile, const QString& id, const QString& name) {
    // The source may be a preset. Clearing the flag lets the new profile be renamed and removed,
    // which are both refused for presets.
    profile.insert(QStringLiteral("isPreset"), 0);
    profile.insert(QStringLiteral("id"), id);
    profile.insert(QStringLiteral("name"), name);
    // Equal to the name only at the start: renameProfile changes `name` and leaves this key alone.
    profile.insert(QStringLiteral("legacyKey"), name);
    return profile;
}

// The EQ id migration runs after the fill, so it also sees whatever the template added. It changes
// its argument in place, hence the local copy.
QJsonObject completed(const QJsonObject& profile, const QJsonObject& templ) {
    QJsonObject p = fillProfileDefaults(profile, templ);
    migrateEqProfileIds(p);
    return p;
}

// Inserts a new profile and lists it after the listed ones.
void appendProfile(QJsonObject& document, const QString& id, const QJsonObject& profile) {
    QJsonObject profiles = document.value(kProfiles).toObject();
    QJsonArray order = document.value(kOrder).toArray();
    profiles.insert(id, profile);
    order.append(id);
    document.insert(kProfiles, profiles);
    // The order is rebuilt from the object that already holds the new profile; with the old object
    // the appended id would have no profile behind it.
    document.insert(kOrder, orderedProfileIds(profiles, order));
}

// A missing key or a value of another type becomes an empty object at each step, so an empty
// result does not prove that the profile is missing; profileExists tells the two apart.
QJsonObject existingProfile(const QJsonObject& document, const QString& id) {
    return document.value(kProfiles).toObject().value(id).toObject();
}

// The key must match exactly, so callers trim the id first. An empty object still counts as a
// profile, a string or number does not.
bool profileExists(const QJsonObject& document, const QString& id) {
    return !id.isEmpty() && document.value(kProfiles).toObject().value(id).isObject();
}

// One profile's EQ chain, taken apart for an edit and put back into a copy of the document.
struct EqEdit {
    QString profileId;
    QString eqId;
    // Copies of the nested levels, from the outside in. A change to one is not seen in the others
    // until close puts them together.
    QJsonObject profile;
    QJsonObject chain;
    QJsonObject eqProfiles;

    // Fails with the operation's error text when the profile or the EQ profile does not exist.
    bool open(const QJsonObject& document, const QString& profile, const QString& eqProfile, ProfileEdit& out) {
        profileId = profile.trimmed();
        eqId = eqProfile.trimmed();
        if (!profileExists(document, profileId)) return fail(out, "profile not found");
        // The parameter hides the member of the same name, hence `this->` here and in the next
        // line.
        this->profile = existingProfile(document, profileId);
        chain = this->profile.value(QStringLiteral("EqChain")).toObject();
        eqProfiles = chain.value(QStringLiteral("eqProfiles")).toObject();
        // An empty string is a legal JSON key, so the id is tested for being empty as well as
        // looked up.
        if (eqId.isEmpty() || !eqProfiles.value(eqId).isObject()) return fail(out, "eq profile not found");
        return true;
    }

    // Reinserts from the inside out, so all changes to `eqProfiles` and `chain` must be done
    // before the call. Needs an open that returned true, and the same document, since the other
    // profiles are taken from it.
    void close(const QJsonObject& document, ProfileEdit& out) {
        chain.insert(QStringLiteral("eqProfiles"), eqProfiles);
        profile.insert(QStringLiteral("EqChain"), chain);
        QJsonObject profiles = document.value(kProfiles).toObject();
        profiles.insert(profileId, profile);
        out.document = document;
        out.document.insert(kProfiles, profiles);
    }
};

}  // namespace

// Names are compared trimmed and in lower case. With "my scene" and "My Scene (2)" taken, "My
// Scene" becomes "My Scene (3)".
QString uniqueProfileName(const QString& base, const QJsonObject& profiles) {
    QString name = base.trimmed();
    if (name.isEmpty()) name = QStringLiteral("Profile Copy");
    QSet<QString> taken;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (it.value().isObject()) taken.insert(profileDisplayName(it.value().toObject(), it.key()).trimmed().toLower());
    }
    if (!taken.contains(name.toLower())) return name;
    // Ends without an upper bound: the candidates all differ and `taken` is finite, so one of them
    // must be free.
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)").arg(name).arg(n);
        if (!taken.contains(candidate.toLower())) return candidate;
    }
}

// An active id without a profile object gives an empty object, which createProfile takes as having
// no template.
QJsonObject activeProfileObject(const QJsonObject& document) {
    return existingProfile(document, document.value(kActive).toString().trimmed());
}

// The template is the default profile from `defaults` or, if that is empty, a copy of the
// document's active profile. The new profile becomes the active one.
bool createProfile(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                   const QJsonObject& defaults, ProfileEdit& out) {
    const QJsonObject profiles = document.value(kProfiles).toObject();
    const QString id = newProfileId(profiles);
    const QString name = uniqueProfileName(QStringLiteral("My Scene"), profiles);
    QJsonObject templ = defaultProfileFromDocument(defaults);
    if (templ.isEmpty()) templ = activeProfileObject(document);
    if (templ.isEmpty()) return fail(out, "missing default profile template");

    QJsonObject doc = document;
    appendProfile(doc, id, completed(stampProfile(templ, id, name), buildProfileTemplate(defaults)));
    doc.insert(kActive, id);
    // Comes after the last check that can fail, so a failed creation records no binding.
    recordSceneBinding(host, device, id);
    out.document = doc;
    out.newId = id;
    return true;
}

// Unlike createProfile, this leaves the active profile as it is and records no scene binding. The
// source's own name counts as taken, so a copy of "Voice" is called "Voice (2)" or gets a higher
// number.
bool duplicateProfile(const QJsonObject& document, const QString& sourceId, ProfileEdit& out) {
    const QString source = sourceId.trimmed();
    if (!profileExists(document, source)) return fail(out, "profile not found");
    const QJsonObject profiles = document.value(kProfiles).toObject();
    const QJsonObject original = profiles.value(source).toObject();
    const QString id = newProfileId(profiles);
    const QString name = uniqueProfileName(profileDisplayName(original, source), profiles);

    QJsonObject doc = document;
    // No default document is passed in here, so gaps are filled from the built-in profile.
    appendProfile(doc, id, completed(stampProfile(original, id, name), buildDefaultProfile()));
    out.document = doc;
    out.newId = id;
    return true;
}

// Refuses presets and the last remaining profile, then repairs the order and the active id so that
// neither still names the removed profile.
bool removeProfile(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                   const QString& profileId, ProfileEdit& out) {
    const QString id = profileId.trimmed();
    if (id.isEmpty()) return fail(out, "invalid profile name");
    if (!profileExists(document, id)) return fail(out, "profile not found");
    if (readFlag(existingProfile(document, id).value(QStringLiteral("isPreset")))) return fail(out, "cannot delete preset profile");
    QJsonObject profiles = document.value(kProfiles).toObject();
    // Only real profiles count: a template entry or a stray non-object member is no profile to keep.
    if (orderedProfileIds(profiles, {}).size() <= 1) return fail(out, "cannot delete last profile");

    profiles.remove(id);
    QJsonArray order;
    for (const QJsonValue& entry : document.value(kOrder).toArray()) {
        if (entry.toString() != id) order.append(entry);
    }
    // Runs on the reduced `profiles`, so the order is matched against the profiles that remain.
    order = orderedProfileIds(profiles, order);

    QJsonObject doc = document;
    doc.insert(kProfiles, profiles);
    doc.insert(kOrder, order);
    const QString active = doc.value(kActive).toString();
    // The active id survives unless it is empty, is the one removed or has no member in
    // `profiles`. Removing a profile that is not active therefore does not switch profiles.
    if (active.isEmpty() || active == id || !profiles.contains(active)) {
        doc.insert(kActive, firstUsableProfileId(profiles, order));
    }
    // The removed id's bindings go first; then the id that is active now is recorded, even when it
    // has not changed.
    removeSceneBindings(host, device, id);
    recordSceneBinding(host, device, doc.value(kActive).toString().trimmed());
    out.document = doc;
    return true;
}

// Only `name` changes. The id stays the key, so the order and the active id remain valid without
// an update. A name in use is refused, not numbered as in uniqueProfileName.
bool renameProfile(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& document,
                   const QString& profileId, const QString& newName, ProfileEdit& out) {
    const QString id = profileId.trimmed();
    const QString name = newName.trimmed();
    if (id.isEmpty() || name.isEmpty()) return fail(out, "invalid profile name");
    if (!profileExists(document, id)) return fail(out, "profile not found");
    QJsonObject profiles = document.value(kProfiles).toObject();
    QJsonObject profile = profiles.value(id).toObject();
    if (readFlag(profile.value(QStringLiteral("isPreset")))) return fail(out, "cannot rename preset profile");
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        // The profile is not compared with itself, so a change of case alone, from "voice" to
        // "Voice", is accepted.
        if (it.key() == id || !it.value().isObject()) continue;
        if (profileDisplayName(it.value().toObject(), it.key()).compare(name, Qt::CaseInsensitive) == 0)
            return fail(out, "profile already exists");
    }
    profile.insert(QStringLiteral("name"), name);
    profiles.insert(id, profile);
    QJsonObject doc = document;
    doc.insert(kProfiles, profiles);
    recordSceneBinding(host, device, id);
    out.document = doc;
    return true;
}

// Starts from the default profile and carries over only the preset flag, id, name and legacy key;
// all other old values are dropped. Presets can be reset too.
bool resetProfileToDefaults(const QJsonObject& document, const QString& profileId, const QJsonObject& defaults,
                            ProfileEdit& out) {
    const QString id = profileId.trimmed();
    if (!profileExists(document, id)) return fail(out, "profile not found");
    QJsonObject fresh = defaultProfileFromDocument(defaults);
    // There is no fallback to the active profile as in createProfile: that would copy another
    // profile's settings instead of defaults.
    if (fresh.isEmpty()) return fail(out, "default profile template missing");
    const QJsonObject old = existingProfile(document, id);
    fresh.insert(QStringLiteral("isPreset"), readFlag(old.value(QStringLiteral("isPreset"))) ? 1 : 0);
    fresh.insert(QStringLiteral("id"), id);
    fresh.insert(QStringLiteral("name"), profileDisplayName(old, id));
    const QJsonValue legacy = old.value(QStringLiteral("legacyKey"));
    // A missing or non-string legacy key becomes the id, not the name as in stampProfile.
    fresh.insert(QStringLiteral("legacyKey"), legacy.isString() ? legacy : QJsonValue(id));

    QJsonObject profiles = document.value(kProfiles).toObject();
    profiles.insert(id, completed(fresh, buildProfileTemplate(defaults)));
    QJsonObject doc = document;
    doc.insert(kProfiles, profiles);
    out.document = doc;
    return true;
}

bool removeEqProfile(const QJsonObject& document, const QString& profileId, const QString& eqProfileId,
                     ProfileEdit& out) {
    EqEdit edit;
    if (!edit.open(document, profileId, eqProfileId, out)) return false;
    // Only real EQ profiles count: a stray non-object member is no EQ profile to keep.
    const auto real = std::count_if(edit.eqProfiles.begin(), edit.eqProfiles.end(),
                                    [](const QJsonValue& value) { return value.isObject(); });
    if (real <= 1) return fail(out, "cannot delete last eq profile");

    // Removed before the order is rebuilt, so both loops below see only the EQ profiles that stay.
    edit.eqProfiles.remove(edit.eqId);
    QJsonArray order;
    QSet<QString> listed;
    for (const QJsonValue& entry : edit.chain.value(QStringLiteral("eqProfilesOrder")).toArray()) {
        const QString e = entry.toString();
        if (e.isEmpty() || e == edit.eqId || !edit.eqProfiles.value(e).isObject()) continue;
        order.append(e);
        listed.insert(e);
    }
    // EQ profiles missing from the stored order are added in key order. With a, b and c present
    // and the order a, x, b, removing a gives b, c: x has no object and c was not listed.
    for (auto it = edit.eqProfiles.begin(); it != edit.eqProfiles.end(); ++it) {
        if (it.value().isObject() && !listed.contains(it.key())) order.append(it.key());
    }
    // The active EQ profile stays active unless it is the one removed.
    QString active = edit.chain.value(QStringLiteral("activeEqProfileId")).toString().trimmed();
    if (active.isEmpty() || active == edit.eqId || !edit.eqProfiles.value(active).isObject()) {
        active = order.isEmpty() ? QString() : order.first().toString();
    }
    // Both values must be in `chain` before close, which copies the chain into the profile.
    edit.chain.insert(QStringLiteral("eqProfilesOrder"), order);
    edit.chain.insert(QStringLiteral("activeEqProfileId"), active);
    edit.close(document, out);
    out.activeEqId = active;
    return true;
}

// Replaces only the bands; the other members of the EQ profile, and which one is active, stay as
// they are.
bool resetEqProfileBands(const QJsonObject& document, const QString& profileId, const QString& eqProfileId,
                         const QJsonObject& defaults, ProfileEdit& out) {
    EqEdit edit;
    if (!edit.open(document, profileId, eqProfileId, out)) return false;
    const QJsonObject templ = eqResetTemplate(defaults);
    if (templ.isEmpty()) return fail(out, "eq reset template missing");

    QJsonObject eq = edit.eqProfiles.value(edit.eqId).toObject();
    // A template without bands removes the stored ones, so old bands never outlive a reset.
    if (templ.contains(QStringLiteral("bands"))) eq.insert(QStringLiteral("bands"), templ.value(QStringLiteral("bands")));
    else eq.remove(QStringLiteral("bands"));
    edit.eqProfiles.insert(edit.eqId, eq);
    edit.close(document, out);
    return true;
}

// Returns false and stores nothing when the host, the id, the stored document or the profile is
// missing. An id that is already active is stored again.
bool setActiveProfile(IDevicePluginHost* host, const LogicalDevice& device, const QString& profileId) {
    const QString id = profileId.trimmed();
    if (!host || id.isEmpty()) return false;
    QJsonObject doc = host->cacheRoot(device.deviceId);
    if (doc.isEmpty() || !profileExists(doc, id)) return false;
    doc.insert(kActive, id);
    recordSceneBinding(host, device, id);
    host->replaceCacheRoot(device.deviceId, doc, true);
    return true;
}

// Changes the active profile only, and returns without a sign when there is no host, document or
// active profile.
void mergeMicConfig(IDevicePluginHost* host, const LogicalDevice& device, const QJsonObject& config) {
    if (!host) return;
    QJsonObject doc = host->cacheRoot(device.deviceId);
    const QString active = doc.value(kActive).toString().trimmed();
    if (doc.isEmpty() || !profileExists(doc, active)) return;
    QJsonObject profiles = doc.value(kProfiles).toObject();
    QJsonObject profile = profiles.value(active).toObject();
    QJsonObject mic = profile.value(QStringLiteral("Mic")).toObject();
    // A shallow merge: a key in `config` replaces the whole stored value. {"a":1,"b":{"x":1}} with
    // {"b":{"y":2}} gives {"a":1,"b":{"y":2}}.
    for (auto it = config.begin(); it != config.end(); ++it) mic.insert(it.key(), it.value());
    profile.insert(QStringLiteral("Mic"), mic);
    profiles.insert(active, profile);
    doc.insert(kProfiles, profiles);
    host->replaceCacheRoot(device.deviceId, doc, true);
}

}  // namespace kavo::talumam1
