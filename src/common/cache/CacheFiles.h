#pragma once
// File steps shared by both storage layouts of the cache store.

#include <QJsonObject>
#include <QString>

// The "storageModel" value that marks a top document of the profile-files layout.
inline const QString kProfileFilesStorageModel = QStringLiteral("profile-files-v1");

// Whether the file reads as exactly this object (whose numbers are already normalised).
bool fileHoldsJson(const QString& path, const QJsonObject& normalized);

// Creates the file's folder, then writes the object atomically (save file and rename).
bool writeJsonCreatingFolder(const QString& path, const QJsonObject& object);
