/*
 * Keeps the record of installed versions in the roaming manifest.json and brings it in line with
 * the install folder. loadOrInitVersionState reads the install folder's Manifest.json into a seed,
 * takes the file lock, parses the stored record, merges the seed into it and writes back what
 * changed. When no record can be read, it builds one from Manifest.json and the component
 * manifests found in the tree. Reading, merging and writing share one lock, and writeLocked writes
 * nothing unless that lock is held.
 */
#include "updater/VersionState.h"
#include "updater/UpdaterError.h"

#include "common/AtomicFile.h"
#include "common/JsonFile.h"
#include "updater/StateFileLock.h"
#include "updater/UpdaterFolders.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace kavo::updater {
namespace {

QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

QString stringMember(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// The caller passes the lock it already holds, so a read before the write is covered by the same
// lock. A lock that was not obtained is reported like a failed write.
bool writeLocked(const VersionState& state, const QString& path, const StateFileLock& lock, QString* error) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!lock.held() || !writeFileAtomically(path, serializeLocalManifest(state))) {
        setError(error, QStringLiteral("Failed to write manifest.json: %1").arg(path));
        return false;
    }
    if (error) error->clear();
    return true;
}

}  // namespace

// Only one leading "v" of either case goes: " V1.3 " becomes "1.3", and "v" alone becomes empty,
// which callers treat as no version.
QString normalizeVersionText(const QString& version) {
    QString v = version.trimmed();
    if (v.startsWith(QLatin1Char('v'), Qt::CaseInsensitive)) v.remove(0, 1);
    return v;
}

void setInstalledComponent(VersionState& state, const QString& id, const QString& version) {
    const QString key = id.trimmed();
    const QString v = normalizeVersionText(version);
    // A blank id or version leaves the state as it was; otherwise an earlier entry for the id is
    // replaced and marked installed.
    if (key.isEmpty() || v.isEmpty()) return;
    state.components.insert(key, InstalledComponent{v, true});
}

QString bundleVersionFromComponents(const VersionState& state) {
    // The first of these ids with a version wins, so "app" is used only when neither form of
    // KavoStudio has one.
    for (const char* key : {"KavoStudio.exe", "KavoStudio", "app"}) {
        const auto it = state.components.constFind(QLatin1String(key));
        if (it != state.components.constEnd() && !it->version.trimmed().isEmpty()) return it->version.trimmed();
    }
    return {};
}

QByteArray jsonQuotedString(const QString& text) {
    // A document holds an array or object at its top, so the text is wrapped in an array for
    // escaping and the two brackets are cut off again: ["app"] becomes "app" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

void appendJsonMemberLine(QByteArray& out, const QString& key, const QString& value, bool first) {
    // The comma goes before each member but the first, so none is left trailing.
    if (!first) out += ",\n";
    out += "    " + jsonQuotedString(key) + ": " + jsonQuotedString(value);
}

// Writes the flat form: bundle version as "manifestVersion", then one "id": "version" line per
// component. Times, install folder, platform and schema version are not written, so a nested
// record loses them once it is rewritten.
QByteArray serializeLocalManifest(const VersionState& state) {
    QByteArray members;
    bool first = true;
    const QString bundle = state.bundleVersion.trimmed();
    if (!bundle.isEmpty()) {
        appendJsonMemberLine(members, QStringLiteral("manifestVersion"), bundle, first);
        first = false;
    }
    QStringList ids;
    for (auto it = state.components.begin(); it != state.components.end(); ++it) {
        // The flat form has no installed flag; being listed means installed, so other components
        // must be left out.
        if (it->installed && !it->version.trimmed().isEmpty()) ids.append(it.key());
    }
    // Ids equal but for case still come in one order, so equal states give equal bytes.
    std::sort(ids.begin(), ids.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    for (const QString& id : ids) {
        appendJsonMemberLine(members, id, state.components.value(id).version.trimmed(), first);
        first = false;
    }
    return "{\n" + members + "\n}\n";
}

// Takes the lock itself. loadOrInitVersionState already holds one and calls writeLocked directly.
bool writeLocalManifest(const VersionState& state, QString* error) {
    const QString path = localManifestPath();
    const StateFileLock lock(path);
    return writeLocked(state, path, lock, error);
}

// Reads two forms. A "components" object with entries marks the nested form with its details;
// anything else is read as the flat form that serializeLocalManifest writes.
VersionState parseVersionState(const QJsonObject& object) {
    VersionState state;
    const QJsonValue components = object.value(QLatin1String("components"));
    if (components.isObject() && !components.toObject().isEmpty()) {
        const QJsonValue schema = object.value(QLatin1String("schemaVersion"));
        // Only whole numbers below 1e9 in size are taken, which fit an int; otherwise the default
        // schema version stays.
        if (schema.isDouble() && schema.toDouble() == std::trunc(schema.toDouble()) && std::fabs(schema.toDouble()) < 1e9)
            state.schemaVersion = schema.toInt();
        const QJsonValue platform = object.value(QLatin1String("platform"));
        if (platform.isString()) state.platform = platform.toString();
        const QJsonValue bundle = object.value(QLatin1String("bundleVersion"));
        // "manifestVersion" is used only when "bundleVersion" is not a text; an empty text there
        // counts as given.
        state.bundleVersion = normalizeVersionText(bundle.isString() ? bundle.toString()
                                                                     : stringMember(object, "manifestVersion"));
        state.installedAt = stringMember(object, "installedAt");
        state.updatedAt = stringMember(object, "updatedAt");
        state.installDir = stringMember(object, "installDir");
        const QJsonObject table = components.toObject();
        for (auto it = table.begin(); it != table.end(); ++it) {
            const QJsonObject c = it.value().toObject();
            // A nested entry without "installed": true is kept as not installed, and
            // buildUpdatePlan then treats it as outdated.
            state.components.insert(it.key(), InstalledComponent{normalizeVersionText(stringMember(c, "version")),
                                                                 c.value(QLatin1String("installed")).toBool(false)});
        }
        return state;
    }
    state.bundleVersion = normalizeVersionText(stringMember(object, "manifestVersion"));
    for (auto it = object.begin(); it != object.end(); ++it) {
        // In the flat form each text member except the bundle version is taken as an installed
        // component, whatever its name.
        if (it.key() == QLatin1String("manifestVersion") || !it.value().isString()) continue;
        const QString version = normalizeVersionText(it.value().toString());
        if (!version.isEmpty()) state.components.insert(it.key(), InstalledComponent{version, true});
    }
    if (state.bundleVersion.isEmpty()) state.bundleVersion = bundleVersionFromComponents(state);
    return state;
}

bool readInstallDirManifest(const QString& path, VersionState& state) {
    bool ok = false;
    const QJsonObject root = readJsonObject(path, &ok);
    if (!ok) return false;
    const QString bundle = normalizeVersionText(stringMember(root, "manifestVersion"));
    // A bundle version in the file replaces the one in the state; a missing one leaves it alone.
    if (!bundle.isEmpty()) state.bundleVersion = bundle;

    bool recorded = false;
    const QJsonObject runtime = root.value(QLatin1String("runtime")).toObject();
    const QString appId = stringMember(runtime, "appId").trimmed();
    const QString appVersion = stringMember(runtime, "appVersion").trimmed();
    // Id and version count only as a pair. The application's version also serves as the bundle
    // version when none is known yet.
    if (!appId.isEmpty() && !appVersion.isEmpty()) {
        setInstalledComponent(state, appId, appVersion);
        if (state.bundleVersion.isEmpty()) state.bundleVersion = normalizeVersionText(appVersion);
        recorded = true;
    }
    const QString updaterId = stringMember(runtime, "updaterId").trimmed();
    const QString updaterVersion = stringMember(runtime, "updaterVersion").trimmed();
    if (!updaterId.isEmpty() && !updaterVersion.isEmpty()) {
        setInstalledComponent(state, updaterId, updaterVersion);
        recorded = true;
    }
    const QJsonObject components = root.value(QLatin1String("components")).toObject();
    // Read after the runtime section, so an entry here replaces the version recorded there for the
    // same id.
    for (auto it = components.begin(); it != components.end(); ++it) {
        if (it.value().isString()) setInstalledComponent(state, it.key(), it.value().toString());
    }
    return recorded || !components.isEmpty();
}

bool readComponentManifestFile(const QString& path, VersionState& state) {
    bool ok = false;
    const QJsonObject root = readJsonObject(path, &ok);
    const QString id = stringMember(root, "id").trimmed();
    const QString version = stringMember(root, "version").trimmed();
    // Without both an id and a version the file adds nothing. The install folder's own
    // Manifest.json also matches the name the scan looks for, and is skipped here if it lacks
    // them.
    if (!ok || id.isEmpty() || version.isEmpty()) return false;
    setInstalledComponent(state, id, version);
    return true;
}

// A folder's own file is read before its subfolders, which follow in name order. If two files
// carry the same id, the one read last wins.
void scanComponentManifests(const QString& folder, VersionState& state) {
    const QDir dir(folder);
    if (!dir.exists()) return;
    // Dot-files are this platform's hidden entries and are left out of both listings.
    for (const QFileInfo& file : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        if (file.fileName().compare(QLatin1String("manifest.json"), Qt::CaseInsensitive) == 0)
            readComponentManifestFile(file.absoluteFilePath(), state);
    }
    // Linked folders are not followed: a link back up the tree would never end the walk.
    for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name))
        scanComponentManifests(sub.absoluteFilePath(), state);
}

// Used when there is no stored record. The tree is scanned after Manifest.json, so a component's
// own manifest overrides the version listed there.
VersionState initVersionStateFromInstallDir(const QString& installDir) {
    VersionState state;
    state.installDir = installDir;
    state.installedAt = state.updatedAt = nowIso();
    readInstallDirManifest(QDir(installDir).absoluteFilePath(QStringLiteral("Manifest.json")), state);
    scanComponentManifests(installDir, state);
    state.bundleVersion = normalizeVersionText(state.bundleVersion);
    if (state.bundleVersion.isEmpty()) state.bundleVersion = bundleVersionFromComponents(state);
    return state;
}

// Unlike the full build above, this reads Manifest.json alone, without walking the tree, and sets
// no times, since it runs on each load.
VersionState seedVersionStateFromInstallDir(const QString& installDir) {
    VersionState seed;
    seed.installDir = QDir(installDir).absolutePath();
    readInstallDirManifest(QDir(installDir).absoluteFilePath(QStringLiteral("Manifest.json")), seed);
    seed.bundleVersion = normalizeVersionText(seed.bundleVersion);
    if (seed.bundleVersion.isEmpty()) seed.bundleVersion = bundleVersionFromComponents(seed);
    return seed;
}

// The install folder wins wherever the two differ, even with an older version: a stored 2.0 and a
// seed of 1.9 give 1.9. Components the seed does not mention are kept. The result tells the caller
// whether a write is needed.
bool mergeVersionStateSeed(VersionState& state, const VersionState& seed) {
    bool changed = false;
    const QString seedBundle = normalizeVersionText(seed.bundleVersion);
    if (!seedBundle.isEmpty() && seedBundle != normalizeVersionText(state.bundleVersion)) {
        state.bundleVersion = seedBundle;
        changed = true;
    }
    const QString seedDir = seed.installDir.trimmed();
    if (!seedDir.isEmpty() && seedDir != state.installDir) {
        state.installDir = seedDir;
        changed = true;
    }
    for (auto it = seed.components.begin(); it != seed.components.end(); ++it) {
        if (!it->installed || it->version.trimmed().isEmpty()) continue;
        const auto current = state.components.constFind(it.key());
        // Both versions are normalised before comparing, so a stored "v1.3" and a seed of "1.3" do
        // not cause a rewrite.
        if (current == state.components.constEnd() || !current->installed ||
            normalizeVersionText(current->version) != normalizeVersionText(it->version)) {
            state.components.insert(it.key(), it.value());
            changed = true;
        }
    }
    return changed;
}

// Returns a state in each case. `error` is filled only when saving a newly built record fails; for
// a record that was read it is cleared, whatever became of the rewrites.
VersionState loadOrInitVersionState(const QString& installDir, QString* error) {
    const VersionState seed = seedVersionStateFromInstallDir(installDir);
    const QString path = localManifestPath();
    // One read-merge-write at a time across the two programs, so neither loses the other's text.
    const StateFileLock lock(path);
    bool ok = false;
    const QJsonObject stored = readJsonObject(path, &ok);
    if (ok) {
        VersionState state = parseVersionState(stored);
        // The flat form holds neither folder nor times, so they are filled in again on each load.
        if (state.installDir.isEmpty()) state.installDir = installDir;
        if (state.installedAt.isEmpty()) state.installedAt = nowIso();
        if (state.updatedAt.isEmpty()) state.updatedAt = nowIso();
        if (state.bundleVersion.isEmpty()) {
            state.bundleVersion = bundleVersionFromComponents(state);
            writeLocked(state, path, lock, nullptr);
        }
        // The new time is set only after a real change, so a load that finds nothing different
        // does not write here.
        if (mergeVersionStateSeed(state, seed)) {
            state.updatedAt = nowIso();
            writeLocked(state, path, lock, nullptr);
        }
        if (error) error->clear();
        return state;
    }
    // Reached when the record is missing or unreadable; the state built from the install folder
    // then takes its place on disk.
    VersionState state = initVersionStateFromInstallDir(installDir);
    if (state.bundleVersion.isEmpty()) state.bundleVersion = bundleVersionFromComponents(state);
    writeLocked(state, path, lock, error);
    return state;
}

}  // namespace kavo::updater
