#pragma once
// File steps and document forms shared by both storage layouts of the cache store: the store
// (JsonCacheStore) and the profile-files layout (ProfileFilesLayout) both build on these, and
// neither of the two files below them knows about the layouts.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kavo {

// The "storageModel" value that marks a top document of the profile-files layout.
inline const QString kProfileFilesStorageModel = QStringLiteral("profile-files-v1");

// Whether the file reads as exactly this object (whose numbers are already normalised).
bool fileHoldsJson(const QString& path, const QJsonObject& normalized);

// Creates the file's folder, then writes the object atomically (save file and rename).
bool writeJsonCreatingFolder(const QString& path, const QJsonObject& object);

// Numbers as they are written: values that float noise moved off an integer become that integer;
// every other value is kept exactly as it is.
QJsonValue normalizeJsonNumbers(const QJsonValue& value);
QJsonObject normalizeJsonNumbers(const QJsonObject& object);

// Writes the object (numbers normalised) unless the file already holds it; true when the file
// holds it afterwards. Creates the file's folder.
bool writeJsonIfChanged(const QString& path, const QJsonObject& object);

// The single-file form of a document: the root without "deviceId".
QJsonObject compactCacheModel(const QJsonObject& root);

// Local time, "yyyy-MM-dd HH:mm:ss".
QString cacheTimestamp();

// Something is at the path, also when it cannot be opened (a dangling or looping link included).
bool entryExists(const QString& path);

// Renames a file the store could not read to "<name>.unreadable-<yyyyMMdd-HHmmss>[-n].<suffix>"
// beside it, so that nothing written in its place destroys it. False when it stays where it is.
bool moveAsideUnreadable(const QString& path, QString* movedTo);
// The same name, in `folder` (created when missing): for a file whose own folder is going away.
bool moveAsideUnreadableInto(const QString& path, const QString& folder, QString* movedTo);

}  // namespace kavo
