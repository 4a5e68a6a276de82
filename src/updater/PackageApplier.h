#pragma once
// Installs downloaded and verified packages into the install folder: each package is extracted
// into the staging folder, whatever a target will overwrite is backed up, and the package's files
// are copied into place. A failure restores every path the call changed; a success leaves the
// rollback manifest, so a later step of the update can still undo it.

#include "updater/UpdateManifest.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace kavo::updater {

struct RollbackEntry {
    QString originalPath;  // absolute, in the install folder
    QString backupPath;    // absolute, under backup/current
    bool existed = false;  // false: no backup, undoing deletes the path
};

// The id with ".", "/" and "\" replaced by "_" (shared with the package download).
QString componentFolderName(const QString& id);
// staging/<folder name>_extracted: where a component's package is unpacked.
QString extractionFolder(const QString& componentId);
QString rollbackManifestPath();  // backup/current/.rollback.json under the updater root

// The target's source inside the extraction folder; a package that wraps everything in one top
// folder is looked into. Empty when `from` leaves the extraction folder.
QString resolveExtractedSource(const QString& extractedDir, const QString& from);
// The installed path relative to the install folder, or empty when it is not inside it.
QString backupRelativePath(const QString& installDir, const QString& installedPath);
bool copyRecursively(const QString& source, const QString& destination);
bool copyWithRetries(const QString& source, const QString& destination, int attempts, int pauseMs);
// Last entry first, over every entry whatever one of them does; each restore copies the backup
// beside the path before it replaces it, and an entry whose path is still as it was backed up
// (the installation never got to it) is left alone. False when a path could not be put back;
// `unrestored` then names them.
bool restoreRollbackEntries(const QList<RollbackEntry>& entries, QStringList* unrestored = nullptr);
bool writeRollbackManifest(const QList<RollbackEntry>& entries, QString* error = nullptr);
bool readRollbackManifest(QList<RollbackEntry>* entries, QString* error = nullptr);
// The paths the last successful install call wrote (files, and folders it created or replaced
// whole), as its rollback manifest records them; empty when there is none.
QStringList lastInstalledPaths();

class PackageApplier {
public:
    struct Limits {
        int copyAttempts = 20;
        int retryPauseMs = 250;
        int extractionTimeoutMs = 30000;
    };

    PackageApplier() = default;
    explicit PackageApplier(const Limits& limits) : limits_(limits) {}

    bool applyReplaceComponents(const QList<ComponentSpec>& components, const QHash<QString, QString>& packages,
                                const QString& installDir, QString* error = nullptr) const;
    // Undoes the last successful install call from its rollback manifest, then deletes it.
    bool rollbackUpdatedPaths(QString* error = nullptr) const;

private:
    bool extractArchive(const QString& archive, const QString& folder, QString* error) const;
    bool backupTarget(const QString& source, const QString& destination, const QString& installDir,
                      const QString& backupDir, QList<RollbackEntry>& entries, QString* error) const;
    bool backupOnePath(const QString& path, const QString& installDir, const QString& backupDir,
                       QList<RollbackEntry>& entries, QString* error) const;
    bool copyTarget(const QString& source, const QString& destination, QString* error) const;

    Limits limits_;
};

}  // namespace kavo::updater
