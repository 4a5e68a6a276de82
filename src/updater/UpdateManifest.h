#pragma once
// The update manifest: the JSON document that describes one release, read from a local file or
// fetched over the network, and the records it becomes.

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QList>

namespace kavo::updater {

// The one platform member the reader looks at under "platforms" (and the state's platform).
inline QString platformKey() { return QStringLiteral("linux-x64"); }

struct ComponentTarget {
    QString from;  // inside the extracted package
    QString to;    // relative to the install folder
};

struct ComponentSpec {
    QString id;
    QString version;  // as written in the document
    QString kind;
    QString deviceKey;
    bool required = false;
    QString installStrategy;  // "replace", "script", "installer" or anything else
    bool restartRequired = false;
    QString url;
    QString sha256;
    qint64 size = 0;
    QString scriptPath;
    QStringList scriptArgs;
    QList<ComponentTarget> targets;
};

struct Manifest {
    int schemaVersion = 0;
    QString channel;
    QString bundleVersion;
    QString releasedAt;
    QString releaseNotes;
    QString minUpdaterVersion;
    QString minInstallerVersion;
    bool forceUpdate = false;
    QString platform = platformKey();
    QHash<QString, ComponentSpec> components;
};

// Every operation keeps no state, never logs, and on failure returns false with a readable text in
// `error` (when given), leaving `out` as it was; success replaces `out` whole and clears `error`.

// A source whose URL scheme begins with "http" is fetched; anything else is a local file path.
bool loadManifest(const QString& source, Manifest* out, QString* error = nullptr);
// GET with a 3 s transfer time-out inside a 5 s guard.
bool downloadManifest(const QString& url, Manifest* out, QString* error = nullptr);
bool parseManifest(const QByteArray& bytes, Manifest* out, QString* error = nullptr);
// False when `out` is null or the component has no version.
bool parseComponentSpec(const QString& id, const QJsonObject& object, ComponentSpec* out);

}  // namespace kavo::updater
