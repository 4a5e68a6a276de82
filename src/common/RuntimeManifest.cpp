/*
 * Lays the "runtime" object of a program folder's Manifest.json over the defaults a
 * RuntimeManifest starts with, and cuts the Windows suffix from program names. A file that cannot
 * be read or parsed gives the plain defaults and a warning text; a successful load clears the
 * warning.
 */
#include "common/RuntimeManifest.h"

#include "common/JsonFile.h"

#include <QDir>
#include <QJsonObject>
#include <QJsonValue>

namespace kavo {

RuntimeManifest loadRuntimeManifest(const QString& programDir, QString* warning) {
    RuntimeManifest manifest;
    const QString path = QDir(programDir).filePath(QStringLiteral("Manifest.json"));
    bool ok = false;
    const QJsonObject root = readJsonObject(path, &ok);
    if (!ok) {
        if (warning) *warning = QStringLiteral("Runtime manifest not found, using defaults: %1").arg(path);
        return manifest;
    }

    const QJsonObject runtime = root.value(QStringLiteral("runtime")).toObject();
    // Each row ties a JSON key to the member it fills, so one loop treats them alike and a further
    // text field needs only a row here.
    const struct {
        const char* key;
        QString RuntimeManifest::*field;
    } fields[] = {
        {"appName", &RuntimeManifest::appName},
        {"singleInstanceKey", &RuntimeManifest::singleInstanceKey},
        {"appId", &RuntimeManifest::appId},
        {"appVersion", &RuntimeManifest::appVersion},
        {"updaterId", &RuntimeManifest::updaterId},
        {"mainExecutable", &RuntimeManifest::mainExecutable},
        {"updaterExecutable", &RuntimeManifest::updaterExecutable},
        {"uiRootDir", &RuntimeManifest::uiRootDir},
        {"loadingEntry", &RuntimeManifest::loadingEntry},
        {"pluginDevicesDir", &RuntimeManifest::pluginDevicesDir},
        {"driverRootDir", &RuntimeManifest::driverRootDir},
        {"localUpdateManifest", &RuntimeManifest::localUpdateManifest},
        {"updateDefaultComponentId", &RuntimeManifest::updateDefaultComponentId},
    };
    for (const auto& f : fields) {
        // A missing key, a value that is not a string and a blank one all come out empty here, and
        // the default stays.
        const QString value = runtime.value(QLatin1String(f.key)).toString().trimmed();
        if (!value.isEmpty()) manifest.*(f.field) = value;
    }

    // The user-interface root always follows the folder of the loading entry.
    const int slash = manifest.loadingEntry.lastIndexOf('/');
    // "ui/pages/loading.html" has its last slash at 8, which gives "ui/pages" and replaces even a
    // uiRootDir read above. An entry with no folder, or one in ".", leaves that value alone.
    const QString entryFolder = slash < 0 ? QString() : manifest.loadingEntry.left(slash).trimmed();
    if (!entryFolder.isEmpty() && entryFolder != QLatin1String(".")) manifest.uiRootDir = entryFolder;

    if (warning) warning->clear();
    return manifest;
}

QString programFileName(const QString& executableName) {
    QString name = executableName.trimmed();
    // Trimming comes first so that trailing blanks cannot hide the suffix: "Tool.EXE " gives
    // "Tool".
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) name.chop(4);
    return name;
}

}  // namespace kavo
