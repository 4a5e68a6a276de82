#pragma once
// The local installed state: which bundle and component versions are installed, kept in the
// roaming manifest.json and refreshed from what the install folder declares (its Manifest.json
// and every component manifest.json below it).

#include "updater/UpdateManifest.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

namespace kavo::updater {

struct InstalledComponent {
    QString version;  // normalised
    bool installed = false;
};

struct VersionState {
    int schemaVersion = 1;
    QString platform = platformKey();
    QString bundleVersion;  // normalised
    QString installedAt;    // yyyy-MM-ddTHH:mm:ssZ
    QString updatedAt;
    QString installDir;
    QHash<QString, InstalledComponent> components;
};

// Trimmed, then one leading "V" or "v" removed.
QString normalizeVersionText(const QString& version);

// Reads the local file, completes it and merges what the install folder declares (which wins),
// writing the file back when that changed it; builds and writes a new one when it does not read.
// Never fails: `error` holds a failed write of a new file, and is cleared otherwise.
VersionState loadOrInitVersionState(const QString& installDir, QString* error = nullptr);

// The flat form: "manifestVersion" first, then the installed components ordered by id without
// regard to case, four-blank members, LF line ends.
QByteArray serializeLocalManifest(const VersionState& state);
// Replaces the file whole, under the state file's lock, so the two programs that rewrite it never
// leave a mixture of their texts.
bool writeLocalManifest(const VersionState& state, QString* error = nullptr);

VersionState parseVersionState(const QJsonObject& object);
VersionState initVersionStateFromInstallDir(const QString& installDir);
VersionState seedVersionStateFromInstallDir(const QString& installDir);
// True when the seed changed the state; nothing is ever removed from it.
bool mergeVersionStateSeed(VersionState& state, const VersionState& seed);
void setInstalledComponent(VersionState& state, const QString& id, const QString& version);

bool readInstallDirManifest(const QString& path, VersionState& state);
bool readComponentManifestFile(const QString& path, VersionState& state);
void scanComponentManifests(const QString& folder, VersionState& state);
QString bundleVersionFromComponents(const VersionState& state);

// A text as Qt's compact JSON writer writes a string; one member line with its separator.
QByteArray jsonQuotedString(const QString& text);
void appendJsonMemberLine(QByteArray& out, const QString& key, const QString& value, bool first);

}  // namespace kavo::updater
