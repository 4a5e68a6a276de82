// KavoUpdater: checks an update manifest against what is installed, or applies it with backup and
// rollback behind a small progress card, and ends with an exit code that says how the run ended.

#include "ApplySequence.h"
#include "PendingApoTransaction.h"
#include "UpdaterLanguage.h"
#include "UpdaterLog.h"
#include "UpdaterProgressWindow.h"
#include "UpdaterReports.h"
#include "UpdaterRun.h"

#include "updater/ManifestSignature.h"
#include "updater/UpdaterFolders.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLockFile>
#include <QThread>

#include <cstdio>
#include <memory>

using namespace kavo;
using namespace kavo::updaterapp;

namespace {

// The source list's order is kept and ids must match exactly, capitals included. An id that names
// no component matches nothing, so a mistyped one leaves an empty list and not an error.
QList<updater::ComponentSpec> filterByComponentIds(const QList<updater::ComponentSpec>& list, const QStringList& ids) {
    QList<updater::ComponentSpec> out;
    for (const auto& c : list)
        if (ids.contains(c.id, Qt::CaseSensitive)) out.append(c);
    return out;
}

// Log form of one plan list: an id "core" at version "2" with strategy "replace" becomes
// core@2[replace], and entries are joined by commas. An empty list gives an empty string, which
// the plan line shows as replace={}.
QString componentListSummary(const QList<updater::ComponentSpec>& list) {
    QStringList parts;
    for (const auto& c : list) parts.append(QStringLiteral("%1@%2[%3]").arg(c.id, c.version, c.installStrategy));
    return parts.join(QStringLiteral(", "));
}

// An unattended run (no desktop session) must neither abort for want of a display nor wait on a
// dialog nobody sees: it runs on the offscreen platform.
void chooseOffscreenWithoutDisplay() {
    // All three variables must be empty before the platform is forced, so a platform chosen by the
    // caller wins even where there is no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The one line a failure before the plan leaves on standard error.
int refuse(QTextStream& err, int exitCode, const QString& text) {
    // Hands the exit code back so that main can write and leave in a single return. The flush puts
    // the line out at once instead of leaving it in the stream's buffer.
    err << text << '\n';
    err.flush();
    return exitCode;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Must come before the QApplication, whose constructor reads QT_QPA_PLATFORM and loads the
    // platform plugin; set later, the variable would have no effect.
    chooseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KavoStudio"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.040"));
    // The event loop has to last as long as the apply worker. Without this, closing the last
    // window could end the loop early; here the worker's finished signal ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    // applicationDirPath needs the QApplication to exist. The same folder later locates the public
    // key and the local version state, so it is cleaned once and reused.
    const QString appDir = QDir::cleanPath(QApplication::applicationDirPath());
    const QString logDir = appDir + QStringLiteral("/log");
    // Folder, file name and level are set before the first line is logged and before Qt's own
    // messages are routed to the logger, so the start of the run lands in the same file as the
    // rest.
    FileLogger::setLogDirectory(logDir);
    FileLogger::setLogFileName(QStringLiteral("updater.log"));
    FileLogger::instance().setInitialLevel(FileLogger::Debug);
    FileLogger::installMessageHandler();
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] process started pid=%1 appDir=%2 logDir=%3")
                               .arg(QApplication::applicationPid())
                               .arg(appDir, logDir));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("KavoStudio updater MVP"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption checkOption(QStringLiteral("check"), QStringLiteral("Check manifest and print update plan."));
    const QCommandLineOption applyOption(QStringLiteral("apply"), QStringLiteral("Download and apply replace-type updates."));
    const QCommandLineOption manifestOption(QStringLiteral("manifest"), QStringLiteral("Manifest path or URL."),
                                            QStringLiteral("source"));
    const QCommandLineOption componentOption(QStringLiteral("component"),
                                             QStringLiteral("Only process the specified component id. Repeatable."),
                                             QStringLiteral("id"));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Print check result as JSON."));
    const QCommandLineOption restartOption(QStringLiteral("restart-app"), QStringLiteral("Restart KavoStudio after apply succeeds."));
    parser.addOptions({checkOption, applyOption, manifestOption, componentOption, jsonOption, restartOption});
    // process() ends the program itself for --help, --version and unknown options. Code below
    // therefore sees only arguments that parsed, and those early exits happen before the apply
    // lock is taken.
    parser.process(app);
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] parsed args=%1").arg(QApplication::arguments().join(QLatin1Char(' '))));

    QTextStream out(stdout);
    QTextStream err(stderr);
    const bool check = parser.isSet(checkOption);
    const bool apply = parser.isSet(applyOption);
    if (!check && !apply) {
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] missing mode flag; expected --check or --apply"));
        return refuse(err, 1, QStringLiteral("Use --check or --apply."));
    }

    // One apply at a time; the lock is released when main returns, on every path.
    std::unique_ptr<QLockFile> lock;
    // Only an apply takes the lock, so a check can run beside an apply. It is taken before the
    // manifest is read, which keeps a second apply from getting as far as loading or planning.
    if (apply) {
        const QString lockPath = updater::ensureDirectory(updater::updaterRoot()) + QStringLiteral("/apply.lock");
        lock = std::make_unique<QLockFile>(lockPath);
        // 600000 ms is ten minutes, against Qt's default of thirty seconds, since an apply with
        // downloads can easily outlast the default. A lock file older than this may be taken for a
        // leftover.
        lock->setStaleLockTime(600000);
        // A timeout of 0 makes a single attempt: a second apply is turned away at once instead of
        // queueing behind the first.
        if (!lock->tryLock(0)) {
            qint64 pid = 0;
            QString host, application;
            // The owner is read only for the log line; when the lock file can't be read the line
            // says unknown and the refusal stays the same.
            const QString owner = lock->getLockInfo(&pid, &host, &application)
                                      ? QStringLiteral("pid=%1 host=%2 app=%3").arg(pid).arg(host, application)
                                      : QStringLiteral("unknown");
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] apply lock busy lockFile=%1 owner=%2").arg(lockPath, owner));
            // The lock case shares 12 with the hand-over.
            return refuse(err, kExitBootstrapper, QStringLiteral("Another updater --apply is already running."));
        }
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] apply lock acquired file=%1").arg(lockPath));
    }

    UpdaterRun run;
    run.manifestSource = parser.value(manifestOption);
    run.restartApp = parser.isSet(restartOption);
    // The run borrows these two streams, which are locals of main. That holds because main waits
    // for the worker before it returns.
    run.out = &out;
    run.err = &err;
    if (run.manifestSource.isEmpty()) {
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] missing --manifest argument"));
        return refuse(err, 1, QStringLiteral("--manifest is required."));
    }

    // A manifest that may install anything must be signed by the release; a check only reads.
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] loading manifest from %1").arg(run.manifestSource));
    QString error;
    // Both loaders fill run.manifest and report through error, so the steps below are the same for
    // either mode. Only the apply branch looks up the public key, and a failure of either ends the
    // run with 2.
    const bool loaded = apply ? updater::loadSignedManifest(run.manifestSource, updater::updatePublicKey(appDir),
                                                            &run.manifest, &error)
                              : updater::loadManifest(run.manifestSource, &run.manifest, &error);
    if (!loaded) {
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] manifest load failed: %1").arg(error));
        return refuse(err, 2, QStringLiteral("Failed to load manifest: ") + error);
    }
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] manifest loaded bundle=%1 componentCount=%2")
                               .arg(run.manifest.bundleVersion)
                               .arg(run.manifest.components.size()));

    // The state comes back by value, so failure is read from error and not from the result; any
    // text in it ends the run with 3.
    run.localState = updater::loadOrInitVersionState(appDir, &error);
    if (!error.isEmpty()) {
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] local manifest init failed: %1").arg(error));
        return refuse(err, 3, QStringLiteral("Failed to initialize local manifest: ") + error);
    }
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] local state loaded installDir=%1 bundle=%2 localManifest=%3")
                               .arg(run.localState.installDir, run.localState.bundleVersion, updater::localManifestPath()));

    // The plan is built from the whole manifest first and narrowed afterwards. run.manifest itself
    // is never filtered, so component counts in the reports still cover the full manifest.
    run.plan = updater::buildUpdatePlan(run.manifest, run.localState);
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] initial plan replace=%1 script=%2 installer=%3 manual=%4")
                               .arg(run.plan.replace.size())
                               .arg(run.plan.script.size())
                               .arg(run.plan.installer.size())
                               .arg(run.plan.manual.size()));
    // values() returns each occurrence of the option: --component a --component b gives the ids a
    // and b. Without the option the plan stays whole.
    if (parser.isSet(componentOption)) {
        const QStringList ids = parser.values(componentOption);
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] filtering by components: %1").arg(ids.join(QStringLiteral(", "))));
        // The loop goes over pointers so that each filtered list is written back into run.plan;
        // iterating over the lists by value would filter copies and leave the plan unchanged.
        for (auto* list : {&run.plan.replace, &run.plan.script, &run.plan.installer, &run.plan.manual})
            *list = filterByComponentIds(*list, ids);
    }
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] final plan replace={%1} script={%2} installer={%3} manual={%4}")
                               .arg(componentListSummary(run.plan.replace), componentListSummary(run.plan.script),
                                    componentListSummary(run.plan.installer), componentListSummary(run.plan.manual)));

    if (apply) {
        QString status;
        // The answer is kept in the run for the apply worker, while the status text serves only
        // the log line. A pending transaction does not stop the run here.
        run.pendingApoTransaction = hasPendingApoTransaction(&status);
        if (run.pendingApoTransaction)
            KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] pending APO transaction detected status=%1").arg(status));
    }

    // The exit code is 0 with or without updates, so a caller must read the report to learn which.
    // If --check and --apply are both given, the run took the lock and loaded the manifest as an
    // apply, but it ends here and installs nothing.
    if (check) {
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] check mode completed hasUpdate=%1").arg(planHasUpdate(run.plan) ? 1 : 0));
        // The JSON already ends in its own newline, so nothing is added after it and standard
        // output holds exactly one line.
        if (parser.isSet(jsonOption)) out << buildCheckReportJson(run.manifest, run.localState, run.plan);
        else printTextPlanReport(out, run.manifest, run.localState, run.plan);
        out.flush();
        return 0;
    }

    // The card is a widget and must be created on the main thread. The worker gets a reference and
    // reaches it through operations that post to this thread.
    UpdaterProgressWindow window;
    window.show();
    int result = 0;
    // The lambda holds references to main's locals, and result is a plain int written by the
    // worker. Both are sound only because nothing here reads them until wait() has returned.
    QThread* worker = QThread::create([&run, &window, &result] { result = ApplySequence(run, window).run(); });
    // Connected before the start so that even a very short worker can't finish unheard. The signal
    // is emitted on the worker's thread, so quit is queued and still takes effect if the worker
    // ends before exec() begins.
    QObject::connect(worker, &QThread::finished, &app, &QCoreApplication::quit);
    worker->start(QThread::InheritPriority);
    app.exec();
    // finished is emitted slightly before the thread has really ended, and destroying a running
    // QThread aborts the program. The wait also makes the worker's writes to result and
    // run.lastError visible here.
    worker->wait();
    delete worker;

    if (result != 0) {
        // The card stays on top of other windows and could cover the failure dialog, so it is
        // hidden first.
        window.hide();
        if (canShowDialogs())
            showFailureDialog(run.restartApp, run.lastError);
        else
            KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] no display for the failure dialog; exit code %1: %2")
                                       .arg(result)
                                       .arg(run.lastError));
        // Only a failed run relaunches from here. If the relaunch fails too, that is logged, and
        // the exit code still tells of the apply's own failure.
        if (run.restartApp) {
            if (!updater::restartApp(run.localState.installDir, &error))
                KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] relaunch previous app after failure failed: %1").arg(error));
        }
    }
    return result;
}
