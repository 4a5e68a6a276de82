#pragma once
// The agent's settings documents in memory, one per device id, and their files on disk.
//
// A document is read once per process and written only when its owner asks. It is stored either
// as one compact JSON file or, when it has a "profiles" object, as the "profile-files-v1" tree
// (ProfileFilesLayout.h). The user's settings are the most valuable data the program holds, so
// the store never overwrites a file it could not read and never deletes a profile it did not know.

#include "common/cache/CacheFiles.h"
#include "common/cache/ProfileFilesLayout.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <functional>

namespace kavo {

class JsonCacheStore {
public:
    void ensureLoaded(const QString& deviceId, const QString& path, const QJsonObject& defaultRoot,
                      const QString& version);
    bool hasCache(const QString& deviceId) const;
    QJsonObject root(const QString& deviceId) const;
    QString version(const QString& deviceId) const;
    bool isDirty(const QString& deviceId) const;
    QSet<QString> dirtyDeviceIds() const;
    void markDirty(const QString& deviceId);
    void replaceRoot(const QString& deviceId, const QJsonObject& root, bool markDirty);
    bool setValue(const QString& deviceId, const QString& path, const QJsonValue& value);
    bool savePreparedRoot(const QString& deviceId, const QJsonObject& root, const QString& version,
                          bool clearDirty);

    // "updatedData" stamps come from here; tests pin it to compare saves.
    void setTimestampSource(std::function<QString()> source);

private:
    // What the store knows about one document's files, beyond the document itself.
    struct DiskRecord {
        QJsonObject written;      // the document as last read from or written to disk
        ProfileFilesState tree;   // which profiles of the tree were read or written
        bool keepExisting = false;  // a file is at the path that could not be read and is not kept yet
    };

    QString now() const;
    void storeRoot(const QString& deviceId, QJsonObject root);
    bool keepUnreadableFile(const QString& deviceId, const QString& path);

    QHash<QString, QString> paths;
    QHash<QString, QString> versions;
    QHash<QString, QJsonObject> roots;
    QHash<QString, int> writesSinceRebuild;
    QSet<QString> dirty;
    QHash<QString, DiskRecord> disk;
    std::function<QString()> timestampSource;
};

// Whether the root is stored as the profile tree: it says so, it has a "profiles" object, or the
// file already at the path is a tree's top document.
bool isProfileFilesModel(const QString& path, const QJsonObject& root);

// Sets the value at a "/"-separated path; numeric segments address array elements. False when the
// path is empty, the top level would stop being an object, or the document would nest deeper than
// kavo::kMaxJsonDepth.
bool setJsonValueByPath(QJsonObject& object, const QString& path, const QJsonValue& value);

}  // namespace kavo
