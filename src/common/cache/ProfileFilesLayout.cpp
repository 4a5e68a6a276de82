/*
 * Stores one settings document as a folder tree: a top file, a profile index, and a folder for a
 * profile with its own EQ index. Loading and saving go through a TreeView, which lays a pending
 * journal over the disk, so an interrupted save reads as finished. A save plans its writes and
 * removals, drops those without effect, moves unreadable files aside, writes a journal, runs the
 * steps and deletes the journal. ProfileFilesState links load and save: an id that was read and is
 * now absent counts as deleted, one that was not read is kept.
 */
#include "common/cache/ProfileFilesLayout.h"

#include "common/FileIdentity.h"
#include "common/JsonFile.h"
#include "common/cache/CacheFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QList>
#include <QRegularExpression>
#include <QUuid>
#include <QtDebug>

#include <algorithm>

namespace kavo {

namespace {

const QString kProfileSuffix = QStringLiteral(".kavoProfile");
const QString kEqSuffix = QStringLiteral(".kavoEqProfile");
const QString kProfileIndex = QStringLiteral("profiles/index.json");

void warn(const QString& text) { qWarning().noquote() << text; }

QString newStorageId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// Canonical form of a GUID, or an empty string for other text. Folder names and the sets of taken
// ids are built from this form, so spellings that differ in letter case compare equal.
QString guidOrEmpty(const QString& text) {
    const QString upper = text.trimmed().toUpper();
    return isGuidText(upper) ? upper : QString();
}

QSet<QString> keySet(const QJsonObject& object) {
    const QStringList keys = object.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

QString joinPath(const QStringList& segments) { return segments.join(QLatin1Char('/')); }

// A relative path read from a file: "/" separators, and never leaving the folder it is meant for.
bool isContainedRelativePath(const QString& rel) {
    if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(rel)) return false;
    const QStringList parts = rel.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral("..")) && !parts.contains(QStringLiteral("."));
}

QString entryRelativePath(const QJsonObject& entry) {
    return entry.value(QStringLiteral("path")).toString().trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// The storage id of the folder an old index entry points at, for carrying or removing it.
QString folderIdOfEntry(const QJsonObject& entry, const QString& suffix) {
    // The path comes first because it is where the file was looked for; storageId is the fallback.
    // Unlike resolveStorageId this does not invent an id: an empty result means there is no folder
    // to reserve or remove.
    const QString fromPath = storageIdFromPath(entryRelativePath(entry), suffix);
    return fromPath.isEmpty() ? guidOrEmpty(entry.value(QStringLiteral("storageId")).toString()) : fromPath;
}

// The name, id and legacy key every stored profile and EQ profile carries.
QJsonObject withIdentity(QJsonObject object, const QString& key) {
    object.insert(QStringLiteral("id"), key);
    const QJsonValue name = object.value(QStringLiteral("name"));
    object.insert(QStringLiteral("name"), name.isString() ? name.toString() : key);
    if (!object.contains(QStringLiteral("legacyKey"))) object.insert(QStringLiteral("legacyKey"), key);
    return object;
}

// Builds the index entry of a profile or EQ profile. Here legacyKey is the key itself, even if the
// object carries another one, and isPreset appears only when the object has it.
QJsonObject indexEntry(const QString& key, const QJsonObject& object, const QString& storageId, const QString& rel) {
    QJsonObject entry{{QStringLiteral("id"), key},
                      {QStringLiteral("storageId"), storageId},
                      {QStringLiteral("legacyKey"), key},
                      {QStringLiteral("path"), rel}};
    const QJsonValue name = object.value(QStringLiteral("name"));
    entry.insert(QStringLiteral("name"), name.isString() ? name.toString() : key);
    if (object.contains(QStringLiteral("isPreset"))) entry.insert(QStringLiteral("isPreset"), object.value(QStringLiteral("isPreset")));
    return entry;
}

// Picks the folder of one profile or EQ profile for this save: a GUID key names its own folder,
// any other key keeps the folder its index entry gives. A folder that another key of the same save
// already took (GUIDs that differ only in letter case) is never shared, so no profile overwrites
// another: the key then keeps its earlier folder or gets a new one.
QString chooseStorageId(const QString& key, const QJsonObject& oldEntry, const QString& suffix, QSet<QString>& taken) {
    // Two keys that spell one GUID in different letter case both start with the same folder, and
    // the first to come keeps it. taken also holds the folders of carried entries, put there by
    // seedIndex.
    QString chosen = guidOrEmpty(key);
    if (chosen.isEmpty()) chosen = resolveStorageId(oldEntry, suffix);
    if (taken.contains(chosen)) {
        chosen = folderIdOfEntry(oldEntry, suffix);
        while (chosen.isEmpty() || taken.contains(chosen)) chosen = newStorageId();
    }
    taken.insert(chosen);
    return chosen;
}

// Reads files of the tree, answering from the memo for files that did not change since.
class DiskReader {
public:
    // A null state turns the memo off: reads go to the disk and unchanged answers false.
    explicit DiskReader(ProfileFilesState* state) : state_(state) {}

    // The identity is compared with the memo before anything is parsed, so an unchanged file is
    // answered without reading it. This relies on fileIdentity giving another value after a
    // change.
    QJsonObject read(const QString& abs, bool* ok) const {
        FileIdentity before;
        if (!fileIdentity(abs, &before)) {
            *ok = false;
            return {};
        }
        if (state_) {
            const auto it = state_->files.constFind(abs);
            if (it != state_->files.constEnd() && before == it->identity) {
                *ok = true;
                return it->content;
            }
        }
        const QJsonObject object = readJsonObject(abs, ok);
        // Taken a second time so that a file replaced during the read is not remembered. Without
        // the comparison, old content could be filed under the new identity and be served until
        // the file changes again.
        FileIdentity after;
        if (*ok && fileIdentity(abs, &after) && before == after) remember(abs, object, after);
        return object;
    }

    // The file still is as this store last read or wrote it.
    bool unchanged(const QString& abs) const {
        // No state, no file or no memo each count as changed, so the caller falls back to the full
        // work.
        FileIdentity now;
        if (!state_ || !fileIdentity(abs, &now)) return false;
        const auto it = state_->files.constFind(abs);
        return it != state_->files.constEnd() && now == it->identity;
    }

    bool write(const QString& abs, const QJsonObject& object) const {
        if (!writeJsonCreatingFolder(abs, object)) return false;
        // The memo takes the object just written, so the next load or save need not read it back.
        // If the identity cannot be taken, the write still counts as done and the memo is left as
        // it was.
        FileIdentity identity;
        if (fileIdentity(abs, &identity)) remember(abs, object, identity);
        return true;
    }

private:
    void remember(const QString& abs, const QJsonObject& object, const FileIdentity& identity) const {
        if (!state_) return;
        ProfileFilesState::FileMemo& memo = state_->files[abs];
        memo.identity = identity;
        memo.content = object;
    }

    ProfileFilesState* state_;
};

// The tree as the last committed save meant it: files named in a pending journal win over the
// files on disk, and folders the journal removes are gone.
class TreeView {
public:
    // Reads the journal once, at construction; one written later is not seen by this view.
    // saveProfileFilesRoot relies on that, as hasJournal must describe the state the save started
    // from.
    explicit TreeView(const QString& topPath, ProfileFilesState* state = nullptr)
        : disk_(state), folder_(QFileInfo(topPath).absolutePath()), journalPath_(QFileInfo(topPath).absoluteFilePath() + QStringLiteral(".journal")) {
        if (!QFileInfo::exists(journalPath_)) return;
        bool ok = false;
        const QJsonObject journal = readJsonObject(journalPath_, &ok);
        // Set even when the journal cannot be read, so that the next save replaces or deletes the
        // file.
        hasJournal_ = true;
        if (!ok) return;  // written atomically, so an unreadable one never got committed
        const QJsonObject writes = journal.value(QStringLiteral("writes")).toObject();
        for (auto it = writes.begin(); it != writes.end(); ++it) {
            if (isContainedRelativePath(it.key()) && it.value().isObject()) writes_.insert(it.key(), it.value().toObject());
        }
        for (const QJsonValue& v : journal.value(QStringLiteral("removes")).toArray()) {
            if (isContainedRelativePath(v.toString())) removes_.append(v.toString());
        }
    }

    const QString& journalPath() const { return journalPath_; }
    bool hasJournal() const { return hasJournal_; }
    const QStringList& pendingRemovals() const { return removes_; }
    QString absolute(const QString& rel) const { return QDir::cleanPath(folder_ + QLatin1Char('/') + rel); }
    QString relative(const QString& abs) const { return QDir(folder_).relativeFilePath(abs); }

    // Looks in the journal's writes, then its removals, then on the disk. Writes come first
    // because a file written into a folder that is also listed for removal must still be found.
    QJsonObject read(const QString& abs, bool* ok) const {
        const QString rel = relative(abs);
        const auto it = writes_.constFind(rel);
        if (it != writes_.constEnd()) {
            *ok = true;
            return *it;
        }
        for (const QString& removed : removes_) {
            // The added slash keeps a removed folder from matching a sibling whose name merely
            // starts the same.
            if (rel.startsWith(removed + QLatin1Char('/'))) {
                *ok = false;
                return {};
            }
        }
        return disk_.read(abs, ok);
    }

    const DiskReader& disk() const { return disk_; }

    bool pending(const QString& abs, QJsonObject* object) const {
        const auto it = writes_.constFind(relative(abs));
        if (it == writes_.constEnd()) return false;
        *object = *it;
        return true;
    }

private:
    DiskReader disk_;
    QString folder_;
    QString journalPath_;
    bool hasJournal_ = false;
    QHash<QString, QJsonObject> writes_;
    QStringList removes_;
};

// Reads one indexed file set (the profiles, or one profile's EQ profiles). Files that no index
// lists are looked for in the folders when the index itself cannot be read.
struct IndexedRead {
    QJsonObject objects;   // key -> object read
    QSet<QString> keys;    // keys read
    QJsonObject unlisted;  // entries for folders whose file could not be read, when no index was
    bool indexRead = false;
};

// Returns the folder names as they stand on disk, not the ids, because the caller builds paths
// from them. A name counts when a GUID precedes the suffix. Sorting by name makes the choice
// between folders that claim the same id repeatable.
QStringList guidFolders(const QString& dir, const QString& suffix) {
    QStringList ids;
    for (const QString& name : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!name.endsWith(suffix, Qt::CaseInsensitive)) continue;
        const QString id = guidOrEmpty(name.left(name.size() - suffix.size()));
        if (!id.isEmpty()) ids.append(name);
    }
    return ids;
}

// Declared early for a recursion two levels deep: readIndexed calls readMember, which for a
// profile comes here and runs readIndexed again for the EQ set. EQ members are read with isProfile
// false, so it ends there.
void loadEqProfiles(const TreeView& view, const QString& profileId, const QString& profileFile, QJsonObject& profile,
                    ProfileFilesState* state);

// One file of the set: read it, complete it, remember it was read. False when unreadable.
bool readMember(const TreeView& view, const QString& key, const QString& file, const QJsonObject& entry,
                IndexedRead& out, bool isProfile, const QString& profileId, ProfileFilesState* state) {
    bool ok = false;
    QJsonObject object = view.read(file, &ok);
    // On failure the key is left out of keys, and that is what preserves the file: the next save
    // finds its entry unknown and carries it instead of taking it for deleted.
    if (!ok) {
        warn(isProfile ? QStringLiteral("profile-files profile read failed id=%1 path=%2").arg(key, file)
                       : QStringLiteral("profile-files eq read failed profile=%1 eq=%2 path=%3").arg(profileId, key, file));
        return false;
    }
    if (isProfile) loadEqProfiles(view, key, file, object, state);
    out.objects.insert(key, mergeIndexEntry(object, key, entry));
    out.keys.insert(key);
    return true;
}

IndexedRead readIndexed(const TreeView& view, const QString& baseDir, const QString& indexPath, const QString& listKey,
                        const QString& suffix, const QString& fileName, bool isProfile, const QString& profileId,
                        ProfileFilesState* state) {
    IndexedRead out;
    bool ok = false;
    const QJsonObject index = view.read(indexPath, &ok);
    out.indexRead = ok;
    if (ok) {
        const QJsonObject entries = index.value(listKey).toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const QJsonObject entry = it.value().toObject();
            const QString rel = entryRelativePath(entry);
            // An entry without a path points nowhere; looking it up under a fresh id makes it fail.
            const QString file = rel.isEmpty()
                                     ? QDir::cleanPath(baseDir + QLatin1Char('/') + newStorageId() + suffix + QLatin1Char('/') + fileName)
                                     : view.absolute(rel);
            // The result is ignored because the entry is still in the index for the save to carry.
            // Without an index, unlisted has to take that role.
            readMember(view, it.key(), file, entry, out, isProfile, profileId, state);
        }
        return out;
    }
    const QStringList folders = guidFolders(baseDir, suffix);
    if (folders.isEmpty()) return out;
    warn(QStringLiteral("profile-files index unreadable path=%1, reading %2 folders").arg(indexPath).arg(folders.size()));
    for (const QString& name : folders) {
        const QString id = name.left(name.size() - suffix.size()).toUpper();
        const QString file = baseDir + QLatin1Char('/') + name + QLatin1Char('/') + fileName;
        bool readable = false;
        // Read here just to learn the key; readMember reads the file again, with a state usually
        // from the memo.
        const QJsonObject object = view.read(file, &readable);
        QString key = object.value(QStringLiteral("id")).toString().trimmed();
        // The folder's GUID stands in when the file is unreadable, has no id or repeats one. If
        // two folders both say Gaming, the first in name order gets that key and the second is
        // loaded under its GUID, so neither hides the other.
        if (!readable || key.isEmpty() || out.keys.contains(key)) key = id;
        if (!readMember(view, key, file, QJsonObject(), out, isProfile, profileId, state)) {
            // A substitute index entry for the folder, so that the next save can list it again
            // instead of losing sight of it.
            out.unlisted.insert(key, QJsonObject{{QStringLiteral("id"), key},
                                                 {QStringLiteral("storageId"), id},
                                                 {QStringLiteral("legacyKey"), key},
                                                 {QStringLiteral("name"), key},
                                                 {QStringLiteral("path"), view.relative(file)}});
        }
    }
    return out;
}

// Fills EqChain.eqProfiles of a profile from the eqProfiles folder beside its file. The ids that
// were read go into state, so a later save can tell a deleted EQ profile from one that did not
// load.
void loadEqProfiles(const TreeView& view, const QString& profileId, const QString& profileFile, QJsonObject& profile,
                    ProfileFilesState* state) {
    const QString eqDir = QFileInfo(profileFile).absolutePath() + QStringLiteral("/eqProfiles");
    IndexedRead eq = readIndexed(view, eqDir, eqDir + QStringLiteral("/index.json"), QStringLiteral("eqProfiles"), kEqSuffix,
                                 QStringLiteral("eqProfile.json"), false, profileId, state);
    if (state) {
        state->eqProfiles[profileId] = eq.keys;
        if (!eq.unlisted.isEmpty()) state->unlistedEqProfiles[profileId] = eq.unlisted;
    }
    // Without an index and without readable folders the profile keeps its chain as its file has it.
    if (!eq.indexRead && eq.objects.isEmpty()) return;
    // A readable index without entries still sets an empty eqProfiles, and an EqChain is created
    // if the profile had none.
    QJsonObject chain = profile.value(QStringLiteral("EqChain")).toObject();
    chain.insert(QStringLiteral("eqProfiles"), eq.objects);
    profile.insert(QStringLiteral("EqChain"), chain);
}

// One step of a save, in the order the steps run.
struct SaveStep {
    QString path;        // absolute; the file written or the folder removed
    QJsonObject object;  // normalised content of a write
    bool remove = false;
    QString failure;     // warning when the step fails
};

class SavePlan {
public:
    // Keeps a reference, so the view must outlive the plan.
    explicit SavePlan(const TreeView& view) : view_(view) {}

    void write(const QString& rel, const QJsonObject& object, const QString& failure) {
        // Normalised here so that effectiveSteps compares the numbers as they would be written;
        // float noise alone then causes no write.
        steps_.append({view_.absolute(rel), normalizeJsonNumbers(object), false, failure});
        // Recorded even if the step is later dropped as unchanged: the list tells which files the
        // plan covers, not which ones get touched.
        written_.append(rel);
    }
    void remove(const QString& rel, const QString& failurePattern) {
        const QString abs = view_.absolute(rel);
        steps_.append({abs, {}, true, failurePattern.arg(abs)});
    }
    const QStringList& writtenPaths() const { return written_; }

    // Drops writes whose file already holds the content and removals of folders that are gone.
    QList<SaveStep> effectiveSteps() const {
        // Keeps the planned order, which matters because files are planned ahead of the index that
        // lists them.
        QList<SaveStep> out;
        for (const SaveStep& step : steps_) {
            if (step.remove) {
                if (QFileInfo::exists(step.path)) out.append(step);
                continue;
            }
            bool ok = false;
            // Compares with the disk and not with the view: content that so far exists only in a
            // pending journal still has to be written to its file.
            const QJsonObject onDisk = view_.disk().read(step.path, &ok);
            if (!ok || onDisk != step.object) out.append(step);
        }
        return out;
    }

private:
    const TreeView& view_;
    QList<SaveStep> steps_;
    QStringList written_;
};

// The old entries of one index, with what the store knows about them, sorted into those that stay
// untouched (never read, so absent from the document only because they were not loaded) and the
// folders that are stale.
struct OldEntries {
    QJsonObject entries;
    QJsonObject carried;
    QSet<QString> staleFolderIds;
};

// Sorts the old keys by what is known about them. Say the index lists A, B and C, the document
// holds A, and the store has read A and B: A is skipped, B was deleted from the document, so its
// folder is stale, and C was not loaded, so it is carried.
OldEntries classifyOldEntries(const QJsonObject& indexed, const QJsonObject& unlisted, const QJsonObject& current,
                              const QSet<QString>& known, const QString& suffix) {
    OldEntries old;
    old.entries = indexed;
    for (auto it = unlisted.begin(); it != unlisted.end(); ++it) {
        if (!old.entries.contains(it.key())) old.entries.insert(it.key(), it.value());
    }
    for (auto it = old.entries.begin(); it != old.entries.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        if (current.contains(it.key())) continue;
        if (known.contains(it.key())) {
            const QString id = folderIdOfEntry(entry, suffix);
            if (!id.isEmpty()) old.staleFolderIds.insert(id);
        } else {
            old.carried.insert(it.key(), entry);
        }
    }
    return old;
}

// Reserves the folders of carried entries and returns the new index seeded with them.
QJsonObject seedIndex(const OldEntries& old, const QString& suffix, QSet<QString>& taken) {
    // Must run before the first chooseStorageId of the same set, otherwise a document key could be
    // given the folder of a carried entry and overwrite its file.
    for (auto it = old.carried.begin(); it != old.carried.end(); ++it) {
        const QString id = folderIdOfEntry(it.value().toObject(), suffix);
        if (!id.isEmpty()) taken.insert(id);
    }
    return old.carried;
}

// Folders that the old entry of a key still in the document pointed at, when the key moved away.
void noteMovedFolder(const OldEntries& old, const QString& key, const QString& newId, const QString& suffix,
                     QSet<QString>& stale) {
    const QJsonValue entry = old.entries.value(key);
    if (!entry.isObject()) return;
    const QString id = folderIdOfEntry(entry.toObject(), suffix);
    // This only notes the folder; the caller still has to check that no other key has taken it.
    if (!id.isEmpty() && id != newId) stale.insert(id);
}

}  // namespace

// Lets a load start from the top document of an interrupted save. Returns false, leaving document
// alone, when there is no journal or the journal does not contain that file, as when the top
// document itself had not changed.
bool journaledTopDocument(const QString& path, QJsonObject* document) {
    return TreeView(path).pending(QFileInfo(path).absoluteFilePath(), document);
}

bool isGuidText(const QString& text) {
    // Compiled once and shared by later calls. Lower case and surrounding spaces pass, a braced
    // GUID does not.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern.match(text.trimmed().toUpper()).hasMatch();
}

QString resolveStorageId(const QJsonObject& entry, const QString& folderSuffix) {
    // The first usable value wins: storageId, then id, then the folder in the path. An entry with
    // none of them, such as the empty one of a new profile, gets a random id, so two calls with it
    // give different results.
    for (const QString& candidate : {guidOrEmpty(entry.value(QStringLiteral("storageId")).toString()),
                                     guidOrEmpty(entry.value(QStringLiteral("id")).toString()),
                                     storageIdFromPath(entryRelativePath(entry), folderSuffix)}) {
        if (!candidate.isEmpty()) return candidate;
    }
    return newStorageId();
}

QString storageIdFromPath(const QString& path, const QString& folderSuffix) {
    const QString clean = path.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) return {};
    // The last segment but one is the folder that holds the file: in
    // profiles/GUID.kavoProfile/profile.json it is GUID.kavoProfile, and cutting the suffix leaves
    // the GUID. In the longer path of an EQ file the same step gives the EQ folder, not the
    // profile's.
    const QString folder = parts.at(parts.size() - 2);
    if (!folder.endsWith(folderSuffix, Qt::CaseInsensitive)) return {};
    return guidOrEmpty(folder.left(folder.size() - folderSuffix.size()));
}

QJsonObject mergeIndexEntry(const QJsonObject& object, const QString& key, const QJsonObject& entry) {
    QJsonObject merged = object;
    merged.insert(QStringLiteral("id"), key);
    for (const QString& field : {QStringLiteral("name"), QStringLiteral("legacyKey")}) {
        const QString fromEntry = entry.value(field).toString().trimmed();
        const QString own = merged.value(field).toString().trimmed();
        // The file's own text wins unless it is blank or looks like a GUID: a name that is just a
        // GUID gives way to Gaming from the index, while Work in the file stays Work.
        if (!fromEntry.isEmpty() && (own.isEmpty() || isGuidText(own))) merged.insert(field, fromEntry);
    }
    // The index only fills a gap here; a value in the file, even false, is kept.
    if (entry.contains(QStringLiteral("isPreset")) && !merged.contains(QStringLiteral("isPreset"))) {
        merged.insert(QStringLiteral("isPreset"), entry.value(QStringLiteral("isPreset")));
    }
    return merged;
}

QJsonObject loadProfileFilesRoot(const QString& path, const QJsonObject& object, ProfileFilesState* state) {
    if (object.value(QStringLiteral("storageModel")).toString() != kProfileFilesStorageModel) return object;
    QJsonObject document = object;
    // These describe the storage, not the settings, so the document in memory goes without them.
    // saveProfileFilesRoot sets the schema version, model and indexes anew.
    for (const char* key : {"storageSchemaVersion", "storageModel", "indexes", "migration"}) document.remove(QLatin1String(key));

    const TreeView view(path, state);
    const QString profilesDir = view.absolute(QStringLiteral("profiles"));
    IndexedRead profiles = readIndexed(view, profilesDir, view.absolute(kProfileIndex), QStringLiteral("profiles"),
                                       kProfileSuffix, QStringLiteral("profile.json"), true, QString(), state);
    if (state) {
        // Assigned and not united, as this load replaces what was known. state->eqProfiles was
        // already filled, profile by profile, while readIndexed ran.
        state->profiles = profiles.keys;
        state->unlistedProfiles = profiles.unlisted;
    }
    // Set even when nothing was read, so that isProfileFilesModel still recognises the document as
    // a tree after storageModel was removed above.
    document.insert(QStringLiteral("profiles"), profiles.objects);
    return document;
}

// A false returned before the journal is written means that no planned write or removal has run,
// though unreadable files may already have been moved aside. A false after it leaves the journal
// in place, and loads read the new content through it until a later save completes.
bool saveProfileFilesRoot(const QString& path, const QJsonObject& document, const QString& version,
                          ProfileFilesState& state) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        warn(QStringLiteral("profile-files base mkdir failed path=%1").arg(folder));
        return false;
    }
    const TreeView view(path, &state);
    SavePlan plan(view);
    const QJsonObject profiles = document.value(QStringLiteral("profiles")).toObject();

    bool indexRead = false;
    const QJsonObject oldIndex = view.read(view.absolute(kProfileIndex), &indexRead);
    const OldEntries oldProfiles = classifyOldEntries(oldIndex.value(QStringLiteral("profiles")).toObject(),
                                                      state.unlistedProfiles, profiles, state.profiles, kProfileSuffix);
    QSet<QString> takenProfiles;
    QJsonObject newIndex = seedIndex(oldProfiles, kProfileSuffix, takenProfiles);
    QSet<QString> staleProfiles = oldProfiles.staleFolderIds;
    QHash<QString, QSet<QString>> writtenEq;
    QHash<QString, QString> movedProfileFolders;  // old folder -> new one, both absolute

    // Collected apart from state.savedProfiles, which the loop still consults, and handed over
    // only when the save has succeeded.
    QHash<QString, ProfileFilesState::ProfileMemo> savedProfiles;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        const QString& profileId = it.key();
        const QJsonObject profile = it.value().toObject();
        const QString storageId =
            chooseStorageId(profileId, oldProfiles.entries.value(profileId).toObject(), kProfileSuffix, takenProfiles);
        noteMovedFolder(oldProfiles, profileId, storageId, kProfileSuffix, staleProfiles);
        // The same folder noteMovedFolder looked up. The pair is kept because files the store
        // cannot read have to follow the profile to its new folder before the old one is removed.
        const QString oldFolderId = folderIdOfEntry(oldProfiles.entries.value(profileId).toObject(), kProfileSuffix);
        if (!oldFolderId.isEmpty() && oldFolderId != storageId) {
            movedProfileFolders.insert(view.absolute(joinPath({QStringLiteral("profiles"), oldFolderId + kProfileSuffix})),
                                       view.absolute(joinPath({QStringLiteral("profiles"), storageId + kProfileSuffix})));
        }
        const auto saved = state.savedProfiles.constFind(profileId);
        // A profile equal to its last save, with the same known EQ ids and untouched files, needs
        // no planning; its saved entry goes straight into the index. A pending journal turns this
        // off: the files on disk may be behind it, and the check of pending removals below finds
        // folders in use again by looking at the planned writes, which a skipped profile does not
        // have.
        if (!view.hasJournal() && saved != state.savedProfiles.constEnd() && saved->storageId == storageId &&
            saved->profile == profile && !state.unlistedEqProfiles.contains(profileId) &&
            state.eqProfiles.value(profileId) == saved->eqIds &&
            std::all_of(saved->files.begin(), saved->files.end(), [&](const QString& f) { return view.disk().unchanged(f); })) {
            newIndex.insert(profileId, saved->entry);
            writtenEq.insert(profileId, saved->eqIds);
            savedProfiles.insert(profileId, *saved);
            continue;
        }
        // Marks where this profile's paths begin in the plan, so that they can be cut out at the
        // end of the loop body.
        const qsizetype firstWrite = plan.writtenPaths().size();
        const QString profileDir = joinPath({QStringLiteral("profiles"), storageId + kProfileSuffix});
        QJsonObject chain = profile.value(QStringLiteral("EqChain")).toObject();
        const QJsonObject eqProfiles = chain.value(QStringLiteral("eqProfiles")).toObject();

        const QString eqIndexRel = joinPath({profileDir, QStringLiteral("eqProfiles"), QStringLiteral("index.json")});
        bool eqIndexRead = false;
        const QJsonObject oldEqIndex = view.read(view.absolute(eqIndexRel), &eqIndexRead);
        const OldEntries oldEq = classifyOldEntries(oldEqIndex.value(QStringLiteral("eqProfiles")).toObject(),
                                                    state.unlistedEqProfiles.value(profileId), eqProfiles,
                                                    state.eqProfiles.value(profileId), kEqSuffix);
        QSet<QString> takenEq;
        QJsonObject newEqIndex = seedIndex(oldEq, kEqSuffix, takenEq);
        QSet<QString> staleEq = oldEq.staleFolderIds;
        for (auto eq = eqProfiles.begin(); eq != eqProfiles.end(); ++eq) {
            const QJsonObject eqProfile = eq.value().toObject();
            const QString eqId = chooseStorageId(eq.key(), oldEq.entries.value(eq.key()).toObject(), kEqSuffix, takenEq);
            noteMovedFolder(oldEq, eq.key(), eqId, kEqSuffix, staleEq);
            const QString eqRel = joinPath({profileDir, QStringLiteral("eqProfiles"), eqId + kEqSuffix, QStringLiteral("eqProfile.json")});
            plan.write(eqRel, withIdentity(eqProfile, eq.key()),
                       QStringLiteral("profile-files eq write failed profile=%1 eq=%2 path=%3").arg(profileId, eq.key(), view.absolute(eqRel)));
            newEqIndex.insert(eq.key(), indexEntry(eq.key(), eqProfile, eqId, eqRel));
        }
        // A profile without an EQ set gets no index unless one must carry entries: a written
        // index would read back as an empty set the document never had. When its last EQ
        // profiles went with the set, their folder goes whole, index and all, so the next load
        // finds the chain as the document had it.
        const bool hasSet = chain.value(QStringLiteral("eqProfiles")).isObject();
        if (hasSet || !oldEq.carried.isEmpty()) {
            plan.write(eqIndexRel, QJsonObject{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("eqProfiles"), newEqIndex}},
                       QStringLiteral("profile-files eq index write failed profile=%1 path=%2").arg(profileId, view.absolute(eqIndexRel)));
            for (const QString& id : staleEq) {
                // A folder that is stale for one key may have been taken by another in the loop
                // above; removing it would delete the file just written there.
                if (!takenEq.contains(id)) {
                    plan.remove(joinPath({profileDir, QStringLiteral("eqProfiles"), id + kEqSuffix}),
                                QStringLiteral("profile-files stale eq profile remove failed path=%1"));
                }
            }
        } else if (!staleEq.isEmpty() || eqIndexRead) {
            plan.remove(joinPath({profileDir, QStringLiteral("eqProfiles")}),
                        QStringLiteral("profile-files stale eq profiles remove failed path=%1"));
        }
        // Carried ids are not in this set. They stay unknown to the store, so the next save
        // carries them again.
        writtenEq.insert(profileId, keySet(eqProfiles));

        chain.remove(QStringLiteral("eqProfiles"));
        QJsonObject profileFile = withIdentity(profile, profileId);
        // The chain is written without its eqProfiles, which have their own files. A profile that
        // had no EqChain object is not given one.
        if (profile.value(QStringLiteral("EqChain")).isObject()) profileFile.insert(QStringLiteral("EqChain"), chain);
        const QString profileRel = joinPath({profileDir, QStringLiteral("profile.json")});
        plan.write(profileRel, profileFile,
                   QStringLiteral("profile-files profile write failed id=%1 path=%2").arg(profileId, view.absolute(profileRel)));
        newIndex.insert(profileId, indexEntry(profileId, profile, storageId, profileRel));
        QStringList files;
        // Covers the EQ files, the EQ index if one is planned, and profile.json, so a change to
        // one of them from outside turns the shortcut off at the next save.
        for (const QString& rel : plan.writtenPaths().mid(firstWrite)) files.append(view.absolute(rel));
        savedProfiles.insert(profileId, {profile, storageId, newIndex.value(profileId).toObject(), writtenEq.value(profileId), files});
    }
    // Planned after the profile files and before the removal of whole profile folders, so the
    // index on disk stops naming a deleted profile before its folder goes.
    plan.write(kProfileIndex, QJsonObject{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("profiles"), newIndex}},
               QStringLiteral("profile-files profile index write failed path=%1").arg(view.absolute(kProfileIndex)));
    for (const QString& id : staleProfiles) {
        if (!takenProfiles.contains(id)) {
            plan.remove(joinPath({QStringLiteral("profiles"), id + kProfileSuffix}),
                        QStringLiteral("profile-files stale profile remove failed path=%1"));
        }
    }
    // Removals an interrupted save did not get to, unless this save writes into them again.
    for (const QString& rel : view.pendingRemovals()) {
        // If a profile was given folder A again, a pending removal of A is dropped: the step would
        // run after A's files were written and delete them.
        const bool reused = std::any_of(plan.writtenPaths().begin(), plan.writtenPaths().end(),
                                        [&](const QString& w) { return w.startsWith(rel + QLatin1Char('/')); });
        if (!reused) plan.remove(rel, QStringLiteral("profile-files stale profile remove failed path=%1"));
    }

    QJsonObject top = document;
    top.remove(QStringLiteral("profiles"));
    top.remove(QStringLiteral("deviceId"));
    top.insert(QStringLiteral("storageSchemaVersion"), 2);
    top.insert(QStringLiteral("storageModel"), kProfileFilesStorageModel);
    top.insert(QStringLiteral("version"), version);
    // A stamp given by the caller is kept, so a save that repeats the last stamp can leave the top
    // file unwritten.
    if (!top.value(QStringLiteral("updatedData")).isString()) top.insert(QStringLiteral("updatedData"), cacheTimestamp());
    top.insert(QStringLiteral("indexes"), QJsonObject{{QStringLiteral("profiles"), kProfileIndex}});
    const QString topRel = view.relative(QFileInfo(path).absoluteFilePath());
    // Planned last, behind the files it depends on. In the journal it stands under the path that
    // journaledTopDocument looks up.
    plan.write(topRel, compactCacheModel(top), QStringLiteral("profile-files top document write failed path=%1").arg(path));

    // Every id of the document is in memory now: its absence later means it was deleted.
    state.profiles.unite(keySet(profiles));
    // United and not replaced, since the save can still fail: an id the document has dropped must
    // stay known until a save succeeds, or the retry would take it for unloaded and carry it back
    // into the index.
    for (auto it = writtenEq.begin(); it != writtenEq.end(); ++it) state.eqProfiles[it.key()].unite(it.value());

    const QList<SaveStep> steps = plan.effectiveSteps();
    // A file in the way that this store cannot read (left by another version, or broken) is kept
    // beside its replacement; while that fails, nothing is written. A profile folder that moves
    // leaves no such file behind in the folder removed: it goes, renamed the same way, to the same
    // place in the profile's new folder.
    for (const SaveStep& step : steps) {
        const auto moved = movedProfileFolders.constFind(step.path);
        if (!step.remove || moved == movedProfileFolders.constEnd()) continue;
        // Hidden and system files are included because the removal of the folder would delete them
        // too.
        QDirIterator files(step.path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            bool readable = false;
            view.disk().read(file, &readable);
            if (readable) continue;
            // Keeps the position inside the folder: when A moves to B, an unreadable
            // A/eqProfiles/index.json goes to B/eqProfiles under its dated name.
            const QString folder = QFileInfo(*moved + file.mid(step.path.size())).absolutePath();
            QString movedTo;
            if (!moveAsideUnreadableInto(file, folder, &movedTo)) {
                warn(QStringLiteral("profile-files unreadable file could not be moved aside, its folder is not removed path=%1").arg(file));
                return false;
            }
            warn(QStringLiteral("profile-files unreadable file kept path=%1 movedTo=%2").arg(file, movedTo));
        }
    }
    for (const SaveStep& step : steps) {
        bool readable = false;
        // entryExists also sees what cannot be opened, such as a dangling link, which a failed
        // read alone could not tell from a free path.
        if (step.remove || !entryExists(step.path)) continue;
        view.disk().read(step.path, &readable);
        if (readable) continue;
        QString movedTo;
        if (!moveAsideUnreadable(step.path, &movedTo)) {
            warn(QStringLiteral("profile-files unreadable file could not be moved aside, it is not overwritten path=%1").arg(step.path));
            return false;
        }
        warn(QStringLiteral("profile-files unreadable file kept path=%1 movedTo=%2").arg(step.path, movedTo));
    }
    // One step alone needs no journal, as a single file is written atomically. A journal that is
    // already there must be replaced even then, because its older content would win over the new
    // file on the next load. With no steps left the disk already matches, and the old journal is
    // just deleted below.
    if (steps.size() > 1 || (view.hasJournal() && !steps.isEmpty())) {
        QJsonObject writes;
        QJsonArray removes;
        for (const SaveStep& step : steps) {
            if (step.remove) removes.append(view.relative(step.path));
            else writes.insert(view.relative(step.path), step.object);
        }
        // The commit point of a journaled save: up to here a load sees the old tree, from here on
        // the new one, whether or not the steps below finish.
        if (!writeJsonObject(view.journalPath(), QJsonObject{{QStringLiteral("schemaVersion"), 1},
                                                             {QStringLiteral("writes"), writes},
                                                             {QStringLiteral("removes"), removes}})) {
            warn(QStringLiteral("profile-files journal write failed path=%1").arg(view.journalPath()));
            return false;
        }
    }
    bool removalsDone = true;
    for (const SaveStep& step : steps) {
        if (step.remove) {
            // A folder planned twice, as stale and as left over from the old journal, is already
            // gone at its second step, which removeRecursively reports as success.
            if (!QDir(step.path).removeRecursively()) {
                warn(step.failure);
                removalsDone = false;
            }
        } else if (!view.disk().write(step.path, step.object)) {
            warn(step.failure);
            // With some files possibly written and others not, the memos of earlier saves no
            // longer fit; without them the next save plans the profiles of the document in full.
            state.savedProfiles.clear();
            return false;
        }
    }
    // The disk now holds the document; a journal left from a failed removal lets the next save retry it.
    if (removalsDone && QFileInfo::exists(view.journalPath())) QFile::remove(view.journalPath());

    // Narrowed from the union above to the ids of this document. Carried ids stay out, because
    // they were not loaded.
    state.profiles = keySet(profiles);
    state.eqProfiles = writtenEq;
    state.savedProfiles = savedProfiles;
    // Only files of the tree as it now stands stay remembered.
    QHash<QString, ProfileFilesState::FileMemo> current;
    auto keep = [&](const QString& abs) {
        const auto memo = state.files.constFind(abs);
        if (memo != state.files.constEnd()) current.insert(abs, *memo);
    };
    for (const QString& rel : plan.writtenPaths()) keep(view.absolute(rel));
    // Profiles that took the shortcut planned no writes, so their files are found through
    // savedProfiles. Without this they would lose their memos, and the unchanged check would fail
    // at the next save.
    for (const auto& saved : std::as_const(savedProfiles)) {
        for (const QString& abs : saved.files) keep(abs);
    }
    state.files = current;
    // What had to be carried from here stands in the indexes now, so later saves find it there.
    state.unlistedProfiles = {};
    state.unlistedEqProfiles.clear();
    return true;
}

}  // namespace kavo
