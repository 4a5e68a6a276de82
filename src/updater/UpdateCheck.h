#pragma once
// KavoAgent's side of updates, without installing anything: where the update manifest comes from
// (environment, the remote "UpdateConfig.json", a fallback, or the manifest shipped beside the
// programs) and whether it offers something newer than what is installed.

#include "updater/UpdatePlan.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace kavo::updater {

struct UpdateSource {
    QString manifestSource;  // empty when none was found
    QString configSource;
    QString channel;
    QString sourceWarning;
};

// The configuration document's address when KAVO_UPDATE_CONFIG_URL does not name one: the build
// setting KAVO_DEFAULT_UPDATE_CONFIG_URL, empty (nothing fetched) unless a release sets it.
QString defaultUpdateConfigUrl();

// One GET of a JSON object over https (3 s transfer time-out inside a 5 s guard); anything but an
// https URL is refused before a request is made, since the document chooses the update source.
bool fetchJsonObject(const QString& url, QJsonObject* out, QString* error = nullptr);

// Empty for an empty text; an http(s) URL as written; otherwise a file path made absolute
// against `baseDir`, with "/" separators.
QString resolveManifestLocation(const QString& baseDir, const QString& text);

UpdateSource resolveUpdateSource(const QString& appDir);

struct UpdateCheckResult {
    bool hasUpdate = false;
    QString version;
    bool updateAvailable = false;
    QString manifestSource;
    QString componentId;
    QString manifestBundleVersion;
    QString localBundleVersion;

    // "hasUpdate", "version", "updateAvailable", "availableVersion", "manifestBundleVersion",
    // "localBundleVersion".
    QJsonObject toJson() const;
};

// The first component of `list` whose id is `id` exactly, or null.
const ComponentSpec* findComponentById(const QString& id, const QList<ComponentSpec>& list);

class UpdateService {
public:
    // Only a manifest signed by the release (the program folder's "updatePublicKey") can say that
    // an update exists; a component asked about that the plan does not hold has no update.
    bool checkComponentUpdate(const QString& manifestSource, const QString& installDir, const QString& componentId,
                              UpdateCheckResult* result, QString* error = nullptr) const;
};

}  // namespace kavo::updater
