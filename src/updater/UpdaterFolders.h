#pragma once
// The updater's working folders, under the roaming product folder that KavoAgent uses too. Both
// programs take the root from the one folder-roots provider, so the same environment gives them
// the same paths. Nothing is cached; every call creates what is missing and never fails.

#include <QString>

namespace kavo::updater {

QString roamingRoot();                          // <APPDATA root>/KavoStudio, not created
QString ensureDirectory(const QString& folder);  // created with its parents; absolute, cleaned
QString ensureRoamingRoot();
QString localManifestPath();  // <roaming>/manifest.json; the folder is created, the file not
QString updaterRoot();        // <roaming>/updater
QString stagingRoot();        // <roaming>/updater/staging
QString backupRoot();         // <roaming>/updater/backup

}  // namespace kavo::updater
