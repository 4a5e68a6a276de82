/*
 * Builds the updater's folder paths, each on top of its parent, so asking for an inner folder
 * creates the ones above it.
 */
#include "updater/UpdaterFolders.h"

#include "common/FolderRootsQt.h"

#include <QDir>

namespace kavo::updater {

QString roamingRoot() { return QDir::cleanPath(QDir::fromNativeSeparators(roots::qt::roamingProductDir())); }

QString ensureDirectory(const QString& folder) {
    // The result of mkpath is not passed on; a returned path is no proof that the folder exists.
    QDir().mkpath(folder);  // a folder another process just made counts as made
    return QDir::cleanPath(QDir(folder).absolutePath());
}

QString ensureRoamingRoot() { return ensureDirectory(roamingRoot()); }

QString localManifestPath() { return ensureRoamingRoot() + QStringLiteral("/manifest.json"); }

QString updaterRoot() { return ensureDirectory(ensureRoamingRoot() + QStringLiteral("/updater")); }

QString stagingRoot() { return ensureDirectory(updaterRoot() + QStringLiteral("/staging")); }

QString backupRoot() { return ensureDirectory(updaterRoot() + QStringLiteral("/backup")); }

}  // namespace kavo::updater
