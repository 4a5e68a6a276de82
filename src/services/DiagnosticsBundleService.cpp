/*
 * Collects a diagnostics bundle: a time-stamped folder of manifests, route state, logs and command
 * output, which is then zipped. A request is queued on a single worker thread, built there step by
 * step, and its JSON result is posted back to the service's own thread for the handler. The copy,
 * command and engine steps share one pair of lists, copied and missing, which end up in the
 * bundle's index and in the result. A shared cancel flag, raised on destruction, is checked
 * between the later steps so that shutdown need not wait for the whole job.
 */
#include "services/DiagnosticsBundleService.h"

#include "common/FileLogger.h"
#include "common/FolderRootsQt.h"
#include "common/JsonFile.h"
#include "common/RuntimeManifest.h"
#include "services/DiagnosticsSteps.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSysInfo>

namespace kavo::services {

using namespace diagnostics;

namespace {

// The programs of this installation by the names they have here (the manifests keep the
// Windows names as data), and whether each is in the program folder.
QJsonArray programFiles(const QString& programDir) {
    // Two of the names come from the runtime manifest, the other four are fixed. A folder bearing
    // one of these names is reported as not present, since isFile is asked.
    const RuntimeManifest runtime = loadRuntimeManifest(programDir);
    QJsonArray files;
    for (const QString& name : {QStringLiteral("KavoAgent"), programFileName(runtime.mainExecutable),
                                programFileName(runtime.updaterExecutable), QStringLiteral("KavoUpdateBootstrapper"),
                                QStringLiteral("KavoAPO.so"), QStringLiteral("KavoAudioEngine")})
        files.append(QJsonObject{{QStringLiteral("name"), name},
                                 {QStringLiteral("present"), QFileInfo(programDir + QLatin1Char('/') + name).isFile()}});
    return files;
}

}  // namespace

// The setup for real use. The other constructor takes any setup, so the program folder, commands,
// capture backend and clock can all be replaced.
DiagnosticsSetup DiagnosticsSetup::forThisProcess() {
    return {QCoreApplication::applicationDirPath(), diagnosticsSystemCommands(), createCaptureBackend(),
            [] { return QDateTime::currentDateTimeUtc(); }};
}

DiagnosticsBundleService::DiagnosticsBundleService(QObject* parent)
    : DiagnosticsBundleService(DiagnosticsSetup::forThisProcess(), parent) {}

DiagnosticsBundleService::DiagnosticsBundleService(DiagnosticsSetup setup, QObject* parent)
    : QObject(parent), setup_(std::move(setup)) {
    // One thread makes queued bundles run one after another, so two jobs do not use the shared
    // setup and its engine at once.
    worker_.setMaxThreadCount(1);
}

DiagnosticsBundleService::~DiagnosticsBundleService() {
    // The order matters: the flag first, so a running job can stop early, then the jobs not yet
    // started are dropped, and their handlers are not called.
    cancel_ = true;
    worker_.clear();
    // The running job reads setup_ and cancel_ through this object, so the members must outlive
    // it.
    worker_.waitForDone();
}

void DiagnosticsBundleService::createBundle(const QJsonObject& routeHealthSnapshot, ResultHandler done) {
    // The snapshot is captured by value, as the job may start long after the caller has returned.
    // It shows the routes at the time of the request, not of the build.
    worker_.start([this, routeHealthSnapshot, done = std::move(done)] {
        const QJsonObject result = buildBundle(routeHealthSnapshot, setup_, &cancel_);
        // Posted to this object: dropped, with the object, should the service be gone first.
        QMetaObject::invokeMethod(
            this, [done, result] { if (done) done(result); }, Qt::QueuedConnection);
    });
}

QJsonObject DiagnosticsBundleService::buildBundle(const QJsonObject& routeHealthSnapshot, const DiagnosticsSetup& setup,
                                                  const std::atomic<bool>* cancel) {
    // A null flag is allowed and means the build cannot be cancelled.
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    // The clock is read once, so the folder name, the zip name and createdAt all agree.
    const QDateTime now = setup.now().toUTC();
    // Milliseconds keep bundles from the same second apart: a build at 14:07:09.042 UTC gets a
    // stamp ending in 140709-042.
    const QString stamp = now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString roamingRoot = ensureDirectory(roots::qt::roamingProductDir());
    const QString diagnosticsDir = ensureDirectory(roamingRoot + QStringLiteral("/diagnostics"));
    const QString bundleDir = ensureDirectory(diagnosticsDir + QStringLiteral("/diagnostic-") + stamp);
    // The archive lies beside the folder, not in it, so zipping the folder does not meet its own
    // output.
    const QString zipPath = diagnosticsDir + QStringLiteral("/diagnostic-") + stamp + QStringLiteral(".zip");

    const QString programDir = QDir::cleanPath(setup.programDir);
    const QString programDataRoot = QDir::cleanPath(roots::qt::programData());
    const QString updaterLogs = ensureDirectory(roamingRoot + QStringLiteral("/updater/log"));
    const QString apoUpdater = programDataRoot + QStringLiteral("/KavoStudio/apo-updater");
    const QString runtimeManifestPath = programDir + QStringLiteral("/Manifest.json");
    const QString localManifestPath = roamingRoot + QStringLiteral("/manifest.json");
    const auto inBundle = [&bundleDir](const QString& name) { return bundleDir + QLatin1Char('/') + name; };

    Lists lists;
    writeJsonObject(inBundle(QStringLiteral("apo_route_health.json")), routeHealthSnapshot);
    copyFileIfExists(runtimeManifestPath, inBundle(QStringLiteral("Manifest.json")), programDir, lists);
    // Renamed in the bundle, because manifest.json would differ from the program's Manifest.json
    // only by case and could clash with it on a file system that ignores case.
    copyFileIfExists(localManifestPath, inBundle(QStringLiteral("local_manifest.json")), roamingRoot, lists);
    for (const QString& name : {QStringLiteral("apo_routes.json"), QStringLiteral("device_registry.json"),
                               QStringLiteral("device_identity_trace.json")})
        copyFileIfExists(roamingRoot + QLatin1Char('/') + name, inBundle(name), roamingRoot, lists);
    copyFileIfExists(apoUpdater + QStringLiteral("/apo-transaction.json"), inBundle(QStringLiteral("apo-transaction.json")),
                     apoUpdater, lists);
    copyEffectParams(roamingRoot, QDir::cleanPath(roots::qt::programDataProductDir()), inBundle(QStringLiteral("apo_params")),
                     lists);

    // The manifests as the bundle holds them: only files the copy rule let in are shown.
    writeJsonObject(inBundle(QStringLiteral("summary.json")),
                    {{QStringLiteral("version"), 1},
                     {QStringLiteral("createdAt"), now.toString(Qt::ISODateWithMs)},
                     {QStringLiteral("appDir"), programDir},
                     {QStringLiteral("roamingRoot"), roamingRoot},
                     {QStringLiteral("programDataRoot"), programDataRoot},
                     {QStringLiteral("bundleDir"), bundleDir},
                     {QStringLiteral("qtVersion"), QString::fromLatin1(qVersion())},
                     {QStringLiteral("kernelType"), QSysInfo::kernelType()},
                     {QStringLiteral("kernelVersion"), QSysInfo::kernelVersion()},
                     {QStringLiteral("productType"), QSysInfo::productType()},
                     {QStringLiteral("productVersion"), QSysInfo::productVersion()},
                     {QStringLiteral("currentCpuArchitecture"), QSysInfo::currentCpuArchitecture()},
                     {QStringLiteral("programFiles"), programFiles(programDir)},
                     {QStringLiteral("runtimeManifest"), readJsonObject(inBundle(QStringLiteral("Manifest.json")))},
                     {QStringLiteral("localManifest"), readJsonObject(inBundle(QStringLiteral("local_manifest.json")))}});

    // The agent's own lines up to this moment, then its and the window's log folders.
    FileLogger::instance().flush();
    copyNewestLogs(programDir + QStringLiteral("/log"), inBundle(QStringLiteral("logs/app")), kAppLogLimit, lists);
    // The agent and cefui folders lie below the log folder above, yet each has its own call and so
    // its own limit.
    copyNewestLogs(programDir + QStringLiteral("/log/agent"), inBundle(QStringLiteral("logs/agent")), kAppLogLimit, lists);
    copyNewestLogs(programDir + QStringLiteral("/log/cefui"), inBundle(QStringLiteral("logs/cefui")), kAppLogLimit, lists);
    copyNewestLogs(updaterLogs, inBundle(QStringLiteral("logs/updater")), kUpdaterLogLimit, lists);
    copyNewestLogs(programDataRoot + QStringLiteral("/Kavo/log"), inBundle(QStringLiteral("logs/programdata-kavo")),
                   kProgramDataLogLimit, lists);
    copyNewestLogs(apoUpdater + QStringLiteral("/logs"), inBundle(QStringLiteral("logs/programdata-apo-updater")),
                   kProgramDataLogLimit, lists);

    // Holds the result of the last command that ran. If A fails, a following B marked afterSuccess
    // is skipped and the value stays false, so a C marked the same way is skipped too, until an
    // unmarked command runs. A marked command in first place does not run.
    bool previousSucceeded = false;
    for (const SystemCommand& command : setup.commands) {
        if (cancelled()) break;
        if (command.afterSuccess && !previousSucceeded) continue;
        previousSucceeded = runCommandToFile(inBundle(command.outputFile), command, lists, cancel);
    }
    // The setup may come without an engine; the endpoints file is then left out.
    if (setup.engine && !cancelled())
        writeEngineEndpoints(inBundle(QStringLiteral("system/audio-engine-endpoints.txt")), *setup.engine, lists);

    // Written before zipping so the index is part of the archive, and after the last step that is
    // handed the lists, so that they are complete.
    writeJsonObject(inBundle(QStringLiteral("bundle_index.json")), {{QStringLiteral("bundleDir"), bundleDir},
                                                                      {QStringLiteral("zipPath"), zipPath},
                                                                      {QStringLiteral("copied"), lists.copied},
                                                                      {QStringLiteral("missing"), lists.missing}});
    QString zipError;
    // When already cancelled, zipDirectory is not called and zipError stays empty; the next line
    // then supplies the text. A failure that brings its own text keeps it.
    const bool zipOk = !cancelled() && zipDirectory(bundleDir, zipPath, &zipError, cancel);
    if (!zipOk && zipError.isEmpty()) zipError = QStringLiteral("The bundle was cancelled.");
    // The outcome is known only after the archive is closed, so this file is found in the folder
    // but not in the zip.
    writeJsonObject(inBundle(QStringLiteral("zip_result.json")), {{QStringLiteral("zipPath"), zipPath},
                                                                    {QStringLiteral("zipOk"), zipOk},
                                                                    {QStringLiteral("zipError"), zipError}});
    // The sizes are cast because %lld needs a long long, whatever integer type the list returns.
    qInfo("[DIAGNOSTICS] bundle created path=%s zip=%s zipOk=%s copied=%lld missing=%lld", qUtf8Printable(bundleDir),
          qUtf8Printable(zipPath), zipOk ? "true" : "false", static_cast<long long>(lists.copied.size()),
          static_cast<long long>(lists.missing.size()));
    // "ok" follows the zip alone: missing files do not make it false. After a failed or cancelled
    // zip the folder is left in place and its path is still returned.
    return {{QStringLiteral("ok"), zipOk},
            {QStringLiteral("path"), bundleDir},
            {QStringLiteral("zipPath"), zipPath},
            {QStringLiteral("zipOk"), zipOk},
            {QStringLiteral("zipError"), zipError},
            {QStringLiteral("copied"), lists.copied},
            {QStringLiteral("missing"), lists.missing}};
}

}  // namespace kavo::services
