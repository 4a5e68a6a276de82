#pragma once
// The "profile-files-v1" layout: a settings document stored as a small top document plus one
// folder per profile and per EQ profile, each named by a GUID storage id, found through indexes:
//
//   <F>/state.json                                         top document (no "profiles")
//   <F>/profiles/index.json                                profile id -> entry
//   <F>/profiles/<S>.kavoProfile/profile.json
//   <F>/profiles/<S>.kavoProfile/eqProfiles/index.json     EQ profile id -> entry
//   <F>/profiles/<S>.kavoProfile/eqProfiles/<E>.kavoEqProfile/eqProfile.json
//
// A save that changes more than one file first writes the changed files into a journal beside the
// top document ("<top>.journal"), so a save cut short leaves a tree that reads as the old or the
// new document: readers take the journal's files over the ones on disk until a later save has
// brought the disk up to date and removed it.
//

#include "common/FileIdentity.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

namespace kavo {

// What a store knows about one document's tree. A profile (or EQ profile) folder is removed only
// when the index lists it for an id that the store read or wrote and the document no longer has;
// entries the store never read (unreadable files, a document replaced by defaults) are carried
// over into the new index untouched.
struct ProfileFilesState {
    // A file as this store last read or wrote it; while the file's identity on disk (inode, size,
    // modification and change times) is the same, its content is known without reading it.
    struct FileMemo {
        FileIdentity identity;
        QJsonObject content;
    };

    // A profile as the last save wrote it, so an unchanged profile whose files are untouched is
    // not rebuilt file by file.
    struct ProfileMemo {
        QJsonObject profile;   // as the document held it
        QString storageId;
        QJsonObject entry;     // its profile index entry
        QSet<QString> eqIds;
        QStringList files;     // absolute paths of its files
    };

    QHash<QString, FileMemo> files;                    // absolute path -> memo
    QHash<QString, ProfileMemo> savedProfiles;         // profile id -> memo
    QSet<QString> profiles;                            // profile ids read from or written to the tree
    QHash<QString, QSet<QString>> eqProfiles;          // per profile id: its EQ profile ids
    QJsonObject unlistedProfiles;                      // id -> entry for folders no index listed
    QHash<QString, QJsonObject> unlistedEqProfiles;    // per profile id, the same for EQ folders
};

// Trimmed and upper-cased, the text is 8-4-4-4-12 hexadecimal digits.
bool isGuidText(const QString& text);

// The storage id for an index entry whose key is no GUID: its "storageId", its "id", the GUID of
// its folder, else a new random one.
QString resolveStorageId(const QJsonObject& entry, const QString& folderSuffix);

// The top document that a save cut short wrote into its journal: it is the document's committed
// top document, whatever the file at the path still holds.
bool journaledTopDocument(const QString& path, QJsonObject* document);

// The GUID of the folder holding the file the path names, when that folder is "<GUID><suffix>".
QString storageIdFromPath(const QString& path, const QString& folderSuffix);

// The object read from a file, completed from its index entry: the id is the key; an empty or
// GUID-like name or legacy key gives way to the entry's; a missing "isPreset" is copied.
QJsonObject mergeIndexEntry(const QJsonObject& object, const QString& key, const QJsonObject& entry);

// The document a top document stands for: the top document itself unless it is a tree's, whose
// profiles are then read from their folders (remembered in the state when one is given).
QJsonObject loadProfileFilesRoot(const QString& path, const QJsonObject& object, ProfileFilesState* state = nullptr);

// Writes the document as the tree below the top document's folder, through the journal when
// more than one file changes.
bool saveProfileFilesRoot(const QString& path, const QJsonObject& document, const QString& version,
                          ProfileFilesState& state);

}  // namespace kavo
