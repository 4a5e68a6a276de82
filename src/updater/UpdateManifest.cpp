/*
 * Turns the bytes of an update manifest, from a file or the network, into a Manifest record.
 * loadManifest chooses the route, and both routes end in parseManifest, which fills a local record
 * and passes each component of this platform to parseComponentSpec. Members that are missing or of
 * the wrong type become defaults instead of errors. The whole document fails only when it is not a
 * JSON object or its schema or bundle version is unusable; a component without a version is just
 * left out.
 */
#include "updater/UpdateManifest.h"
#include "updater/UpdaterError.h"

#include "common/JsonDepthQt.h"
#include "updater/ManifestFetch.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace kavo::updater {
namespace {

// JSON numbers arrive as doubles, so 2 and 2.0 both pass while 2.5 and 3000000000 do not. The
// range test ensures that the toInt() calls that follow get a value an int can hold.
bool isIntegral(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::trunc(d) && d >= std::numeric_limits<int>::min() &&
           d <= std::numeric_limits<int>::max();
}

// There is no conversion: the number 5 gives an empty text, not "5".
QString stringOr(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Only a JSON true counts; 1 and the text "true" are read as false.
bool boolOr(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() && v.toBool();
}

// A plain text is both source and destination, and an object without a "to" text reuses "from":
// {"from": "bin"} copies "bin" to "bin". Any other element gives an empty target, which
// parseComponentSpec drops.
ComponentTarget readTarget(const QJsonValue& element) {
    if (element.isString()) return {element.toString(), element.toString()};
    if (!element.isObject()) return {};
    const QJsonObject o = element.toObject();
    ComponentTarget t;
    t.from = stringOr(o, "from");
    const QJsonValue to = o.value(QLatin1String("to"));
    t.to = to.isString() ? to.toString() : t.from;
    return t;
}

}  // namespace

bool loadManifest(const QString& source, Manifest* out, QString* error) {
    // Tested before the source is opened, so a call without an output makes no request.
    if (!out) {
        setError(error, QStringLiteral("Manifest output pointer is null."));
        return false;
    }
    if (isNetworkSource(source)) return downloadManifest(source, out, error);
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("Failed to open manifest file: %1").arg(source));
        return false;
    }
    return parseManifest(file.readAll(), out, error);
}

bool downloadManifest(const QString& url, Manifest* out, QString* error) {
    QByteArray body;
    QString networkError;
    if (!fetchBytes(QUrl(url, QUrl::TolerantMode), false, &body, &networkError)) {
        setError(error, QStringLiteral("Failed to download manifest: %1").arg(networkError));
        return false;
    }
    return parseManifest(body, out, error);
}

bool parseManifest(const QByteArray& bytes, Manifest* out, QString* error) {
    if (!out) {
        setError(error, QStringLiteral("Manifest output pointer is null."));
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = parseJsonBounded(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        setError(error, QStringLiteral("Manifest is not a valid JSON object."));
        return false;
    }
    const QJsonObject root = doc.object();
    // This member has two meanings by type: a number stands in for the schema version, a text for
    // the bundle version.
    const QJsonValue manifestVersion = root.value(QLatin1String("manifestVersion"));

    Manifest m;
    const QJsonValue schema = root.value(QLatin1String("schemaVersion"));
    // Without "schemaVersion", a "manifestVersion" of 2 gives schema 2, and 2.5 gives 0, which is
    // rejected below. The text "1.4.0" gives schema 1 and, if "bundleVersion" is blank, bundle
    // 1.4.0.
    if (isIntegral(schema)) {
        m.schemaVersion = schema.toInt();
    } else if (manifestVersion.isDouble()) {
        m.schemaVersion = isIntegral(manifestVersion) ? manifestVersion.toInt() : 0;
    } else {
        m.schemaVersion = 1;
    }
    m.channel = stringOr(root, "channel");
    m.bundleVersion = stringOr(root, "bundleVersion");
    if (m.bundleVersion.trimmed().isEmpty() && manifestVersion.isString())
        m.bundleVersion = manifestVersion.toString().trimmed();
    m.releasedAt = stringOr(root, "releasedAt");
    m.releaseNotes = stringOr(root, "releaseNotes");
    m.minUpdaterVersion = stringOr(root, "minUpdaterVersion");
    m.minInstallerVersion = stringOr(root, "minInstallerVersion");
    m.forceUpdate = boolOr(root, "forceUpdate");

    // toObject() gives an empty object for a missing or wrongly typed level, so a manifest without
    // this platform is still valid and simply has no components.
    const QJsonObject components = root.value(QLatin1String("platforms"))
                                       .toObject()
                                       .value(platformKey())
                                       .toObject()
                                       .value(QLatin1String("components"))
                                       .toObject();
    for (auto it = components.begin(); it != components.end(); ++it) {
        ComponentSpec spec;
        // An entry that is not an object is read as an empty one, has no version and is skipped;
        // the other components still load.
        if (parseComponentSpec(it.key(), it.value().toObject(), &spec)) m.components.insert(it.key(), spec);
    }

    // The record is handed over only after this test, so a rejected manifest leaves the caller's
    // copy untouched.
    if (m.schemaVersion < 1 || m.bundleVersion.trimmed().isEmpty()) {
        setError(error, QStringLiteral("Manifest version is missing or invalid."));
        return false;
    }
    *out = m;
    if (error) error->clear();
    return true;
}

bool parseComponentSpec(const QString& id, const QJsonObject& o, ComponentSpec* out) {
    if (!out) return false;
    ComponentSpec c;
    c.id = id;
    c.version = stringOr(o, "version");
    c.kind = stringOr(o, "kind");
    c.deviceKey = stringOr(o, "deviceKey");
    c.required = boolOr(o, "required");
    c.installStrategy = stringOr(o, "installStrategy");
    c.restartRequired = boolOr(o, "restartRequired");
    c.url = stringOr(o, "url");
    c.sha256 = stringOr(o, "sha256");
    const QJsonValue size = o.value(QLatin1String("size"));
    // Truncated toward zero; a value no 64-bit size can hold stays 0.
    if (size.isDouble() && std::fabs(size.toDouble()) < 9.2e18) c.size = static_cast<qint64>(size.toDouble());
    c.scriptPath = stringOr(o, "scriptPath");
    for (const QJsonValue& element : o.value(QLatin1String("targets")).toArray()) {
        const ComponentTarget t = readTarget(element);
        // Both ends must be given; a target with a blank "to" is dropped, not copied to the
        // install folder's root.
        if (!t.from.trimmed().isEmpty() && !t.to.trimmed().isEmpty()) c.targets.append(t);
    }
    // An argument that is not a text becomes an empty one, which keeps the later ones in position:
    // ["-a", 5, "b"] gives "-a", "", "b".
    for (const QJsonValue& element : o.value(QLatin1String("scriptArgs")).toArray())
        c.scriptArgs.append(element.isString() ? element.toString() : QString());
    if (c.version.isEmpty()) return false;
    *out = c;
    return true;
}

}  // namespace kavo::updater
