/*
 * Finds the address of an update manifest and tells whether that manifest offers an update for an
 * installation. resolveUpdateSource tries the environment, then a configuration document fetched
 * over https, then a local fallback, then the shipped file, and stops at the first address it
 * gets. checkComponentUpdate takes an address, loads the signed manifest and the recorded local
 * state, and derives its answer from the plan that buildUpdatePlan makes of the two. Asking has
 * effects on disk: loading the local state can create or rewrite the roaming manifest.json.
 */
#include "updater/UpdateCheck.h"
#include "updater/UpdaterError.h"

#include "common/JsonDepthQt.h"
#include "common/RuntimeManifest.h"
#include "updater/ManifestFetch.h"
#include "updater/ManifestSignature.h"
#include "updater/UpdaterFolders.h"
#include "updater/VersionState.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUrl>

#include <algorithm>

// A release build names its configuration endpoint; without one nothing is fetched by default.
#ifndef KAVO_DEFAULT_UPDATE_CONFIG_URL
#define KAVO_DEFAULT_UPDATE_CONFIG_URL ""
#endif

namespace kavo::updater {
namespace {

// Both schemes count as a URL here; the demand for https is made in fetchJsonObject and covers the
// configuration document alone.
bool isHttpUrl(const QString& text) {
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// A missing member or one that is not a string gives an empty text, so an empty configuration
// object falls through each lookup below.
QString configText(const QJsonObject& config, const char* key) { return config.value(QLatin1String(key)).toString().trimmed(); }

}  // namespace

QString defaultUpdateConfigUrl() { return QStringLiteral(KAVO_DEFAULT_UPDATE_CONFIG_URL); }

bool fetchJsonObject(const QString& url, QJsonObject* out, QString* error) {
    if (!out) {
        setError(error, QStringLiteral("JSON output pointer is null."));
        return false;
    }
    const QUrl address(url, QUrl::TolerantMode);
    if (address.scheme() != QLatin1String("https")) {
        setError(error, QStringLiteral("Update configuration must come from an https URL: %1").arg(url));
        return false;
    }
    QByteArray body;
    QString networkError;
    if (!fetchBytes(address, true, &body, &networkError)) {
        setError(error, networkError);
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument document = parseJsonBounded(body, &parse);
    // A top-level array parses without error but is refused here. The caller's object is assigned
    // only after this test, so a failure leaves it as it was.
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        setError(error, QStringLiteral("Invalid JSON document."));
        return false;
    }
    *out = document.object();
    if (error) error->clear();
    return true;
}

QString resolveManifestLocation(const QString& baseDir, const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return {};
    if (isHttpUrl(trimmed)) return trimmed;
    // An absolute path ignores the base folder. With base "/data/kavo", the text "feeds/../m.json"
    // becomes "/data/kavo/m.json".
    return QDir::cleanPath(QDir(baseDir).absoluteFilePath(QDir::fromNativeSeparators(trimmed)));
}

UpdateSource resolveUpdateSource(const QString& appDir) {
    const RuntimeManifest runtime = loadRuntimeManifest(appDir);
    const QString manifestUrl = qEnvironmentVariable("KAVO_UPDATE_MANIFEST_URL").trimmed();
    const QString configUrl = qEnvironmentVariable("KAVO_UPDATE_CONFIG_URL").trimmed();
    const QString channelVariable = qEnvironmentVariable("KAVO_UPDATE_CHANNEL").trimmed();
    UpdateSource source;
    // A manifest named in the environment ends the search without a request; the configuration
    // address is then only recorded, not fetched.
    if (!manifestUrl.isEmpty()) {
        source.manifestSource = manifestUrl;
        source.configSource = configUrl;
        source.channel = channelVariable;
        return source;
    }

    const QString configAddress = configUrl.isEmpty() ? defaultUpdateConfigUrl() : configUrl;
    QJsonObject config;
    QString error;
    if (configAddress.isEmpty()) {
        // No configuration to ask: the fallbacks below decide.
    } else if (fetchJsonObject(configAddress, &config, &error)) {
        source.configSource = configAddress;
    } else {
        // A failed fetch is a warning, not an end: the configuration stays empty, so the lookups
        // in it find nothing and the shipped manifest is tried.
        source.sourceWarning = QStringLiteral("Failed to load UpdateConfig.json: %1").arg(error);
    }

    // A direct "manifestUrl" beats the channel table, and the channel reported with it is the
    // configuration's own, even when KAVO_UPDATE_CHANNEL is set.
    if (const QString url = configText(config, "manifestUrl"); !url.isEmpty()) {
        source.manifestSource = url;
        source.channel = configText(config, "channel");
        return source;
    }
    source.channel = channelVariable.isEmpty() ? configText(config, "channel") : channelVariable;
    const QJsonObject channels = config.value("channels").toObject();
    // Channel names must match exactly, case included. An unknown channel or a blank address is no
    // error; the search goes on to the fallback.
    if (!source.channel.isEmpty() && channels.contains(source.channel)) {
        if (const QString url = channels.value(source.channel).toString().trimmed(); !url.isEmpty()) {
            source.manifestSource = url;
            return source;
        }
    }
    if (const QString fallback = configText(config, "fallbackLocalManifest"); !fallback.isEmpty()) {
        // A relative fallback is taken against the roaming product folder, which this call
        // creates, not against the program folder.
        source.manifestSource = resolveManifestLocation(ensureRoamingRoot(), fallback);
        return source;
    }
    const QString shipped = QDir(appDir).absoluteFilePath(runtime.localUpdateManifest);
    // Without such a file manifestSource stays empty, which checkComponentUpdate refuses as an
    // empty source.
    if (QFileInfo(shipped).isFile()) source.manifestSource = QDir::cleanPath(shipped);
    return source;
}

QJsonObject UpdateCheckResult::toJson() const {
    // The offered version appears under two keys, "version" and "availableVersion"; both are empty
    // when there is no update.
    return {{"hasUpdate", hasUpdate},
            {"version", version},
            {"updateAvailable", updateAvailable},
            {"availableVersion", version},
            {"manifestBundleVersion", manifestBundleVersion},
            {"localBundleVersion", localBundleVersion}};
}

// The pointer refers into the caller's list, so it holds only while that list lives unchanged.
const ComponentSpec* findComponentById(const QString& id, const QList<ComponentSpec>& list) {
    for (const ComponentSpec& c : list)
        if (c.id == id) return &c;
    return nullptr;
}

bool UpdateService::checkComponentUpdate(const QString& manifestSource, const QString& installDir,
                                         const QString& componentId, UpdateCheckResult* result, QString* error) const {
    if (!result) {
        setError(error, QStringLiteral("UpdateCheckResult output pointer is null."));
        return false;
    }
    *result = UpdateCheckResult{};
    // Source and id are filled in before the checks that can fail, so a failed call still shows
    // what was asked, with hasUpdate false.
    result->manifestSource = manifestSource.trimmed();
    result->componentId = componentId.trimmed();
    if (result->manifestSource.isEmpty()) {
        setError(error, QStringLiteral("Manifest source is empty."));
        return false;
    }
    // The page hears of an update only from a manifest that KavoUpdater would accept.
    Manifest manifest;
    QString loadError;
    if (!loadSignedManifest(result->manifestSource, updatePublicKey(installDir), &manifest, &loadError)) {
        setError(error, loadError.isEmpty() ? QStringLiteral("Failed to load update manifest.") : loadError);
        return false;
    }
    QString stateWarning;
    // A warning does not stop the check: the state returned is usable even when it could not be
    // saved.
    const VersionState state = loadOrInitVersionState(installDir, &stateWarning);
    if (!stateWarning.isEmpty()) qWarning().noquote() << QStringLiteral("[Updater] local manifest warning: %1").arg(stateWarning);
    const UpdatePlan plan = buildUpdatePlan(manifest, state);
    // The order matters when no component is named: the first entry of the first list that is not
    // empty is selected, so "replace" components come before "script" ones.
    const QList<const QList<ComponentSpec>*> lists{&plan.replace, &plan.script, &plan.installer, &plan.manual};

    const ComponentSpec* selected = nullptr;
    for (const auto* list : lists) {
        selected = result->componentId.isEmpty() ? (list->isEmpty() ? nullptr : &list->first())
                                                 : findComponentById(result->componentId, *list);
        if (selected) break;
    }
    // Both bundle versions are reported whether or not an update is planned.
    result->manifestBundleVersion = manifest.bundleVersion;
    result->localBundleVersion = state.bundleVersion;
    // A component asked about that the plan does not hold has no update, whatever else is planned.
    const bool planned = result->componentId.isEmpty()
                             ? std::any_of(lists.begin(), lists.end(), [](const auto* l) { return !l->isEmpty(); })
                             : selected != nullptr;
    if (planned) {
        result->hasUpdate = result->updateAvailable = true;
        // The bundle version is preferred even when one component was asked about: a component at
        // 2.1 in bundle 3.0 is reported as 3.0. The component's own version serves only when the
        // bundle has none.
        result->version = !manifest.bundleVersion.trimmed().isEmpty() ? manifest.bundleVersion : (selected ? selected->version : QString());
    }
    if (error) error->clear();
    return true;
}

}  // namespace kavo::updater
