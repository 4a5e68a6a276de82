/*
 * Turns a plan and its version state into text for a person and JSON for programs, and writes the
 * run's small result files. The check report and the status file share the same component
 * converters, so a component looks alike in both. File writers log a failure and answer false,
 * which leaves it to the caller whether the run goes on. The clean-up works on the same updater
 * root in which the upgrade result is stored, and so has to spare that file by name.
 */
#include "UpdaterReports.h"

#include "UpdaterLog.h"
#include "common/JsonFile.h"
#include "updater/UpdaterFolders.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

namespace kavo::updaterapp {
namespace {

// cleanPath removes doubled separators and dot segments, so "/opt/app/" and "/opt/app" give the
// same log path. The second argument must be relative, as QDir::filePath returns an absolute one
// unchanged and would ignore dir.
QString joined(const QString& dir, const char* relative) {
    return QDir::cleanPath(QDir(dir).filePath(QString::fromLatin1(relative)));
}

// UTC makes the text end in Z, so times written under different local time zones compare directly.
QString utcNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

}  // namespace

QString updaterLogPath(const QString& dir) { return joined(dir, "log/updater.log"); }
QString updaterStatusPath(const QString& dir) { return joined(dir, "log/updater-status.json"); }
QString scriptLogDir(const QString& dir) { return joined(dir, "log/updater-scripts"); }
// Takes no folder because the result lives in the updater root, apart from the install folder that
// holds the logs and the status file.
QString upgradeResultPath() { return joined(updater::updaterRoot(), "upgrade-result.json"); }

QJsonObject componentToJson(const updater::ComponentSpec& component) {
    QJsonObject object{{"id", component.id},
                       {"version", component.version},
                       {"kind", component.kind},
                       {"installStrategy", component.installStrategy},
                       {"restartRequired", component.restartRequired}};
    // The key is left out when empty, so a reader must treat deviceKey as optional. The text
    // report drops its device part in the same case.
    if (!component.deviceKey.isEmpty()) object.insert("deviceKey", component.deviceKey);
    return object;
}

// Plan order is kept. An empty list becomes [], so the four plan keys are present in each report
// even when there is nothing to do.
QJsonArray componentListToJson(const QList<updater::ComponentSpec>& list) {
    QJsonArray array;
    for (const auto& component : list) array.append(componentToJson(component));
    return array;
}

void printPlanSection(QTextStream& stream, const QString& label, const QList<updater::ComponentSpec>& list) {
    // The heading with its count is printed for an empty list too, as in "Replace: 0", so the text
    // report has the same four sections each time.
    stream << label << ": " << list.size() << '\n';
    for (const auto& c : list) {
        stream << "  - " << c.id << " @ " << c.version << " [" << c.installStrategy << "]";
        if (!c.deviceKey.isEmpty()) stream << " device=" << c.deviceKey;
        stream << '\n';
    }
}

void printTextPlanReport(QTextStream& stream, const updater::Manifest& manifest, const updater::VersionState& state,
                         const updater::UpdatePlan& plan) {
    stream << "KavoUpdater MVP\n"
           << "Roaming root: " << updater::ensureRoamingRoot() << '\n'
           << "Install dir: " << state.installDir << '\n'
           << "Manifest bundle: " << manifest.bundleVersion << '\n'
           << "Local bundle: " << state.bundleVersion << '\n'
           << "Manifest components: " << manifest.components.size() << '\n';
    printPlanSection(stream, QStringLiteral("Replace"), plan.replace);
    printPlanSection(stream, QStringLiteral("Script"), plan.script);
    // The text label differs from the JSON key for the same list, which is "installer".
    printPlanSection(stream, QStringLiteral("NeedsInstaller"), plan.installer);
    printPlanSection(stream, QStringLiteral("Manual"), plan.manual);
    stream.flush();
}

// Manual entries count as well, so a plan with nothing the updater could install by itself still
// reports an update. A filtered plan is judged by what the filter left.
bool planHasUpdate(const updater::UpdatePlan& plan) {
    return !plan.replace.isEmpty() || !plan.script.isEmpty() || !plan.installer.isEmpty() || !plan.manual.isEmpty();
}

QByteArray buildCheckReportJson(const updater::Manifest& manifest, const updater::VersionState& state,
                                const updater::UpdatePlan& plan) {
    // QJsonObject sorts its keys, so the order of this list has no effect on the output and new
    // keys can go anywhere.
    const QJsonObject report{{"mode", "check"},
                             {"manifestBundleVersion", manifest.bundleVersion},
                             {"localBundleVersion", state.bundleVersion},
                             {"installDir", state.installDir},
                             {"manifestComponentCount", manifest.components.size()},
                             {"hasUpdate", planHasUpdate(plan)},
                             {"replace", componentListToJson(plan.replace)},
                             {"script", componentListToJson(plan.script)},
                             {"installer", componentListToJson(plan.installer)},
                             {"manual", componentListToJson(plan.manual)}};
    // Compact JSON has no line break of its own; the one added here lets a reader take the report
    // as a full line.
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}

bool writeUpdaterStatusFile(const QString& installDir, const QString& manifestSource, const updater::Manifest& manifest,
                            const updater::VersionState& state, const updater::UpdatePlan& plan,
                            const StatusFields& fields) {
    // The plan goes in as the caller passes it, nested under one key here, whereas the check
    // report puts the four lists at the top level.
    const QJsonObject planObject{{"replace", componentListToJson(plan.replace)},
                                 {"script", componentListToJson(plan.script)},
                                 {"installer", componentListToJson(plan.installer)},
                                 {"manual", componentListToJson(plan.manual)}};
    // The manifest source, log paths and updater root are written along with the outcome, so that
    // a reader who finds only this file can trace the run. updatedAt is taken anew at each write.
    const QJsonObject status{{"schemaVersion", 1},
                             {"status", fields.status},
                             {"stage", fields.stage},
                             {"detail", fields.detail},
                             {"exitCode", fields.exitCode},
                             {"updatedAt", utcNow()},
                             {"manifestSource", manifestSource},
                             {"manifestBundleVersion", manifest.bundleVersion},
                             {"localBundleVersion", state.bundleVersion},
                             {"installDir", installDir},
                             {"updaterLog", updaterLogPath(installDir)},
                             {"scriptLogDir", scriptLogDir(installDir)},
                             {"updaterRoot", updater::updaterRoot()},
                             {"plan", planObject}};
    const QString path = updaterStatusPath(installDir);
    // Readers (KavoAgent, a person, a script) may look at any moment: the file is replaced whole.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) ||
        !writeJsonObject(path, status)) {
        KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] failed to write status file: %1").arg(path));
        return false;
    }
    return true;
}

bool writeUpgradeResult(const QString& from, const QString& to) {
    const QString path = upgradeResultPath();
    const QJsonObject result{{"from", from}, {"to", to}, {"at", utcNow()}};
    // No folder is made here, unlike for the status file: the updater root has to exist, which
    // main sees to when it places the apply lock there.
    if (!writeJsonObject(path, result)) {
        KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] failed to write upgrade-result: %1").arg(path));
        return false;
    }
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] wrote upgrade-result %1 -> %2").arg(from, to));
    return true;
}

void cleanupUpdaterWorkspace() {
    const QString root = updater::updaterRoot();
    QDir dir(root);
    if (!dir.exists()) return;
    // The lock of this process and the result KavoAgent has yet to read stay.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Compared without regard to case, so a differently capitalised name on a case-insensitive
        // file system is kept too.
        if (name.compare(QLatin1String("apply.lock"), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String("upgrade-result.json"), Qt::CaseInsensitive) == 0)
            continue;
        const QString path = dir.absoluteFilePath(name);
        // isDir() answers for a link's target, so a link to a folder passes that test; the added
        // isSymLink() check keeps removeRecursively() from emptying a folder outside the root.
        const QFileInfo info(path);
        // A link is removed as itself, never followed.
        const bool removed = info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        // One entry that can't be removed is logged and the loop goes on with the others; the
        // caller is not told.
        if (!removed)
            KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] failed to cleanup updater workspace entry: %1").arg(path));
    }
}

}  // namespace kavo::updaterapp
