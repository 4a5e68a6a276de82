/*
 * Carries out a prepared update plan in a fixed order and returns an exit code. Packages are
 * fetched and checked before files are installed, scripts run on the installed files, and the new
 * state is saved after all of that has worked. run_ holds the plan, the old state and the output
 * streams, applier_ knows how to undo its installation, and error_ carries the text of the latest
 * failed call. Failures end in failStage; those after the installation go through rollBack first,
 * except a failed application restart, which keeps the update.
 */
#include "ApplySequence.h"

#include "BootstrapperHandOver.h"
#include "PendingApoTransaction.h"
#include "UpdaterLog.h"
#include "UpdaterReports.h"

#include "updater/UpdaterFolders.h"

#include <QDateTime>
#include <QFile>
#include <QHash>

namespace kavo::updaterapp {
namespace {

// Both spellings in any letter case count as the updater itself. Such a component is installed
// like the others, but it is kept out of the script step and handed to the bootstrapper at the
// end.
bool isUpdaterComponentId(const QString& id) {
    return id.compare(QLatin1String("updater.exe"), Qt::CaseInsensitive) == 0 ||
           id.compare(QLatin1String("updater"), Qt::CaseInsensitive) == 0;
}

// Splits the script list without changing its order. For KavoApo and Updater.exe, updaters = false
// returns KavoApo and updaters = true returns Updater.exe, so each component lands in exactly one
// of the two halves.
QList<updater::ComponentSpec> filterUpdaterComponents(const QList<updater::ComponentSpec>& scripts, bool updaters) {
    QList<updater::ComponentSpec> out;
    for (const auto& c : scripts)
        if (isUpdaterComponentId(c.id) == updaters) out.append(c);
    return out;
}

// The answer decides whether the run pauses and restarts the audio services, and it adds two steps
// to the progress total.
bool hasAudioDriver(const QList<updater::ComponentSpec>& scripts) {
    for (const auto& c : scripts)
        if (c.id.compare(QLatin1String("KavoApo"), Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString utcNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

// Starts from the loaded state, so components outside this plan keep their recorded versions. The
// packaged ones get the version the manifest's component names, the updater included, although its
// file is swapped in later by the bootstrapper.
updater::VersionState buildInstalledState(const updater::VersionState& loaded, const updater::Manifest& manifest,
                                          const QList<updater::ComponentSpec>& packaged) {
    updater::VersionState state = loaded;
    state.bundleVersion = manifest.bundleVersion;
    state.updatedAt = utcNow();
    // The time of the first installation is kept; it is filled in only when the loaded state has
    // none.
    if (state.installedAt.isEmpty()) state.installedAt = state.updatedAt;
    for (const auto& c : packaged) updater::setInstalledComponent(state, c.id, c.version);
    return state;
}

}  // namespace

// 1572864 of 10485760 bytes gives "1.5 / 10.0 MB". With a total of 0 or less, meaning an unknown
// size, the text is just "1.5 MB", and a negative received count is shown as 0.0.
QString formatDownloadedMegabytes(qint64 received, qint64 total) {
    const double mb = 1024.0 * 1024.0;
    const QString got = QString::number((received < 1 ? 0 : received) / mb, 'f', 1);
    if (total >= 1) return QStringLiteral("%1 / %2 MB").arg(got, QString::number(total / mb, 'f', 1));
    return QStringLiteral("%1 MB").arg(got);
}

// A status file that cannot be written costs its warning (logged by the writer) and nothing else:
// the run's outcome is what its exit code says.
void ApplySequence::reportStatus(const QString& status, const QString& stage, const QString& detail, int exitCode) {
    writeUpdaterStatusFile(run_.installDir(), run_.manifestSource, run_.manifest, run_.localState, run_.plan,
                           {status, stage, detail, exitCode});
}

// Ends a failed run: the message is kept in run_.lastError, written to the status file and printed
// with the places to look for details. It returns the exit code it was given, so a step can fail
// with a single return. It does not touch the progress card; a step that shows its failure there
// calls showError before this.
int ApplySequence::failStage(int exitCode, const QString& stage, const QString& message) {
    run_.lastError = message;
    reportStatus(QStringLiteral("failed"), stage, message, exitCode);
    const QString dir = run_.installDir();
    QTextStream& err = *run_.err;
    err << message << '\n'
        << "Updater log: " << updaterLogPath(dir) << '\n'
        << "Script logs: " << scriptLogDir(dir) << '\n'
        << "Status file: " << updaterStatusPath(dir) << '\n';
    err.flush();
    return exitCode;
}

// Makes at most two start attempts and leaves the error text alone when one of them works. Equal
// errors are reported once; different ones are joined, so "busy" and then "denied" becomes "busy;
// second attempt: denied".
bool ApplySequence::restartAudioServices(QString* error) {
    QString first;
    if (updater::startAudioServices(run_.installDir(), &first)) return true;
    KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] audio services did not start, trying once more: %1").arg(first));
    QString second;
    if (updater::startAudioServices(run_.installDir(), &second)) return true;
    *error = first == second ? first : QStringLiteral("%1; second attempt: %2").arg(first, second);
    return false;
}

// The result is meant to be appended to the caller's message: empty after a complete rollback,
// otherwise a part beginning with "; ". The original failure therefore stays first in the text,
// and the exit code remains that of the step that failed.
QString ApplySequence::rollBack(const QString& why) {
    QString rollbackError;
    if (applier_.rollbackUpdatedPaths(&rollbackError)) {
        KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] rollback completed after %1").arg(why));
        return {};
    }
    KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] rollback failed after %1: %2").arg(why, rollbackError));
    return QStringLiteral("; rollback failed: %1").arg(rollbackError);
}

// Each step returns at its first failure, so a later step can rely on the earlier ones. The
// exceptions cost only a warning: an audio-driver package without a recovery script, and audio
// services that could not be stopped.
int ApplySequence::run() {
    const updater::UpdatePlan& plan = run_.plan;
    const QString installDir = run_.installDir();
    QTextStream& out = *run_.out;

    // 1. The plan is on record before anything happens.
    reportStatus(QStringLiteral("running"), QStringLiteral("planned"), QStringLiteral("Update plan prepared."), 0);
    printTextPlanReport(out, run_.manifest, run_.localState, plan);

    // 2. A plan that needs an installer or a person is not started at all.
    if (!plan.installer.isEmpty() || !plan.manual.isEmpty()) {
        // One entry in either list blocks the whole plan: with one installer and three replace
        // components, none of the three is even downloaded.
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] apply blocked installer=%1 manual=%2")
                                    .arg(plan.installer.size())
                                    .arg(plan.manual.size()));
        return failStage(kExitBlocked, QStringLiteral("blocked"),
                         QStringLiteral("Apply blocked: installer/manual components are pending in this manifest."));
    }

    // 3. A cut-off audio-driver install is finished or undone first.
    if (run_.pendingApoTransaction) {
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] ensuring app not running before APO recovery"));
        if (!updater::stopRunningApp(installDir, &error_)) {
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to stop app before APO recovery: %1").arg(error_));
            // The same exit code also stands for audio services that do not come back in step 11;
            // the stage text in the status file tells the two cases apart.
            return failStage(kExitAudioServices, QStringLiteral("apo-recovery-stop-app"),
                             QStringLiteral("Failed to stop app before APO recovery: %1").arg(error_));
        }
        bool ranScript = false;
        if (!runPendingApoRecovery(installDir, &error_, &ranScript)) {
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] pending APO recovery failed: %1").arg(error_));
            return failStage(kExitApoRecovery, QStringLiteral("apo-recovery"),
                             QStringLiteral("Pending APO recovery failed: %1").arg(error_));
        }
        // A missing script is not a failure: the recovery call has succeeded by now, and the run
        // goes on after the warning.
        if (!ranScript)
            KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] the installed audio-driver package has no recovery script "
                                                  "(%1); nothing to recover with")
                                       .arg(apoRecoveryComponent().scriptPath));
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] pending APO recovery completed"));
        // With nothing else planned, the recovery was the whole job. Otherwise the update
        // continues in this same run, and step 7 checks again that the application is closed.
        if (plan.replace.isEmpty() && plan.script.isEmpty()) {
            reportStatus(QStringLiteral("succeeded"), QStringLiteral("apo-recovery"),
                         QStringLiteral("Pending APO recovery completed."), 0);
            out << "Pending APO recovery completed.\n";
            out.flush();
            return 0;
        }
    }

    // 4. Nothing to do.
    if (plan.replace.isEmpty() && plan.script.isEmpty()) {
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] no replace/script updates to apply"));
        reportStatus(QStringLiteral("succeeded"), QStringLiteral("no-op"),
                     QStringLiteral("No replace/script-type updates to apply."), 0);
        out << "No replace/script-type updates to apply.\n";
        out.flush();
        return 0;
    }

    const bool audioDriver = hasAudioDriver(plan.script);
    // Updater components are part of this list, so they are downloaded, verified and installed
    // with the rest; only the configurable list below leaves them out.
    const QList<updater::ComponentSpec> packaged = plan.replace + plan.script;
    // One replace component plus KavoApo gives 1 + 4 + 2 * (2 + 1) = 11 steps: four for
    // downloading and verifying, two for pausing and restarting audio, one script, and the fixed
    // four, which are closing the application, installing, saving the state and the final success.
    // A new completeStep call has to be matched in this sum.
    const QList<updater::ComponentSpec> configurable = filterUpdaterComponents(plan.script, false);

    // 5. Every completed step below counts one; the final success fills the last one.
    progress_.setTotalSteps(configurable.size() + 4 + 2 * (packaged.size() + (audioDriver ? 1 : 0)));

    // 6. Every package is fetched and checked before anything is closed or installed.
    QHash<QString, QString> packages;
    // A failure in this loop needs no rollback, because no package has been installed yet.
    for (const auto& c : packaged) {
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] downloading %1 version=%2 url=%3").arg(c.id, c.version, c.url));
        progress_.showBusy(QStringLiteral("Downloading %1...").arg(c.id));
        QString path;
        const auto progress = [this, id = c.id](qint64 received, qint64 total) {
            // 3 MB of 12 MB gives the fraction 0.25. When the total is unknown the bar stays at
            // 0.0 and only the amount in the text grows, which also avoids a division by zero.
            progress_.setDownloadProgress(total < 1 ? 0.0 : double(received) / double(total),
                                          QStringLiteral("Downloading %1... %2").arg(id, formatDownloadedMegabytes(received, total)));
        };
        if (!updater::downloadComponentPackage(c, &path, &error_, progress)) {
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] download failed for %1: %2").arg(c.id, error_));
            progress_.showError(QStringLiteral("Download failed: %1").arg(c.id));
            return failStage(kExitDownload, QStringLiteral("download"),
                             QStringLiteral("Download failed for %1: %2").arg(c.id, error_));
        }
        progress_.completeStep(QStringLiteral("Downloaded %1").arg(c.id));
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] download completed %1 -> %2").arg(c.id, path));

        progress_.showBusy(QStringLiteral("Verifying %1...").arg(c.id));
        if (!updater::verifyPackageSha256(path, c.sha256, &error_)) {
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] verify failed for %1: %2").arg(c.id, error_));
            progress_.showError(QStringLiteral("Verify failed: %1").arg(c.id));
            return failStage(kExitVerify, QStringLiteral("verify"), QStringLiteral("Verify failed for %1: %2").arg(c.id, error_));
        }
        progress_.completeStep(QStringLiteral("Verified %1").arg(c.id));
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] verify completed %1 sha256=%2").arg(c.id, c.sha256));
        // A path is entered only after its download and its SHA-256 check have both succeeded.
        // This map is what the installation in step 9 gets its packages from.
        packages.insert(c.id, path);
    }

    // 7. The application lets go of its files.
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] ensuring app not running"));
    progress_.showBusy(QStringLiteral("Closing KavoStudio if it is still running..."));
    // If the application cannot be closed, the run ends here, before the first file is replaced.
    if (!updater::stopRunningApp(installDir, &error_)) {
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to stop app: %1").arg(error_));
        progress_.showError(QStringLiteral("Failed to close KavoStudio"));
        return failStage(kExitStopApp, QStringLiteral("stop-app"), QStringLiteral("Failed to stop app: %1").arg(error_));
    }
    progress_.completeStep(QStringLiteral("KavoStudio is closed"));
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] app stop check completed"));

    // 8. The audio engine lets go of the effect before a driver update.
    if (audioDriver) {
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] stopping audio services before APO payload apply"));
        progress_.showBusy(QStringLiteral("Pausing audio services..."));
        if (!updater::stopAudioServices(installDir, &error_))
            KAVO_UPDATER_LOG(Warn, QStringLiteral("[Updater] failed to stop audio services (continuing): %1").arg(error_));
        // Counted even when the stop failed, because the total already includes this step and the
        // bar would otherwise end short.
        progress_.completeStep(QStringLiteral("Audio services paused"));
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] audio services stop step completed"));
    }

    // 9. Install; the applier restores whatever it changed when it fails.
    progress_.showBusy(QStringLiteral("Installing update files..."));
    if (!applier_.applyReplaceComponents(packaged, packages, installDir, &error_)) {
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] file payload apply failed: %1").arg(error_));
        QString message = QStringLiteral("Apply failed: %1").arg(error_);
        QString audioError;
        // Step 8 may have stopped the services, so they are started again before the run ends, or
        // the user would be left without sound. A failure here only extends the message; the exit
        // code still names the failed installation.
        if (audioDriver && !restartAudioServices(&audioError)) {
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to restart audio services after apply failure: %1").arg(audioError));
            message += QStringLiteral("; audio services could not be restarted: %1").arg(audioError);
        }
        progress_.showError(QStringLiteral("Install failed"));
        return failStage(kExitApplyPayload, QStringLiteral("apply-payload"), message);
    }
    progress_.completeStep(QStringLiteral("Update files installed"));
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] file payload apply completed replace=%1 scriptPayload=%2")
                               .arg(plan.replace.size())
                               .arg(plan.script.size()));

    // 10. Scripts, each a file the copy just installed; a failure undoes the whole installation.
    const QStringList installed = updater::lastInstalledPaths();
    for (const auto& c : configurable) {
        progress_.showBusy(QStringLiteral("Configuring %1...").arg(c.id));
        if (!updater::runScriptComponent(installDir, c, installed, &error_)) {
            const QString scriptError = error_;
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] script execution failed for %1: %2").arg(c.id, scriptError));
            // The rollback comes before the restart of the audio services, so that they start with
            // the previous files and not with an effect whose script has failed.
            const QString rollbackFailure = rollBack(QStringLiteral("script failure for %1").arg(c.id));
            QString message = QStringLiteral("Script execution failed for %1: %2").arg(c.id, scriptError) + rollbackFailure;
            QString audioError;
            if (audioDriver && !restartAudioServices(&audioError)) {
                KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to restart audio services after script failure: %1").arg(audioError));
                message += QStringLiteral("; audio services could not be restarted: %1").arg(audioError);
            }
            progress_.showError(QStringLiteral("Configuration failed: %1").arg(c.id));
            return failStage(kExitScript, QStringLiteral("script"), message);
        }
        progress_.completeStep(QStringLiteral("Configured %1").arg(c.id));
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] script execution completed for %1").arg(c.id));
    }

    // 11. The audio engine comes back with the new effect, or the old files come back.
    if (audioDriver) {
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] starting audio services after APO scripts"));
        progress_.showBusy(QStringLiteral("Restarting audio services..."));
        QString audioError;
        // Up to four start attempts can follow from here: two with the new files and, after the
        // rollback, two with the old ones.
        if (!restartAudioServices(&audioError)) {
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to restart audio services after APO update: %1").arg(audioError));
            // The saved state still names the old versions: the files follow it, so the update is
            // offered again, and the old effect gets its chance to run.
            const QString rollbackFailure = rollBack(QStringLiteral("audio services restart failure"));
            // This result goes to the log only. Even when the old effect runs again the update has
            // failed, and the message keeps the error seen with the new files.
            QString oldFilesError;
            if (!restartAudioServices(&oldFilesError))
                KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] audio services did not start with the previous files either: %1")
                                            .arg(oldFilesError));
            progress_.showError(QStringLiteral("Failed to restart audio services"));
            return failStage(kExitAudioServices, QStringLiteral("start-audio-services"),
                             QStringLiteral("Failed to restart audio services: %1").arg(audioError) + rollbackFailure);
        }
        progress_.completeStep(QStringLiteral("Audio services restarted"));
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] audio services restart completed"));
    }
    // At this point the files, scripts and audio services are done, but the saved state still
    // names the old versions.
    return finishInstalled();
}

// Saves the state first, then writes the upgrade result, and starts another program only after
// both. Whatever starts next therefore finds the new versions on record. From there the run ends
// either with the bootstrapper or with the ordinary restart and cleanup.
int ApplySequence::finishInstalled() {
    const updater::UpdatePlan& plan = run_.plan;
    const QString installDir = run_.installDir();
    QTextStream& out = *run_.out;
    const QList<updater::ComponentSpec> packaged = plan.replace + plan.script;

    // 12. The saved state names what is installed now.
    const updater::VersionState state = buildInstalledState(run_.localState, run_.manifest, packaged);
    progress_.showBusy(QStringLiteral("Saving update state..."));
    if (!updater::writeLocalManifest(state, &error_)) {
        const QString saveError = error_;
        KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to save local manifest %1: %2")
                                    .arg(updater::localManifestPath(), saveError));
        // The saved state still names the old versions: the files follow it, so the update is
        // offered again instead of being taken for installed by half.
        const QString rollbackFailure = rollBack(QStringLiteral("local manifest save failure"));
        progress_.showError(QStringLiteral("Failed to save update state"));
        return failStage(kExitSaveState, QStringLiteral("save-state"),
                         QStringLiteral("Failed to update local manifest: %1").arg(saveError) + rollbackFailure);
    }
    progress_.completeStep(QStringLiteral("Update state saved"));
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] local manifest updated bundle=%1 path=%2")
                               .arg(state.bundleVersion, updater::localManifestPath()));

    // 13. KavoAgent learns after its restart which bundle it runs now; a result that cannot be
    // written is logged by the writer and the update goes on.
    const bool bundleChanged = run_.localState.bundleVersion != state.bundleVersion;
    // Going from bundle 1.4.0 to 1.5.0 writes a result. A run that installs components under an
    // unchanged bundle version writes none.
    if (bundleChanged) writeUpgradeResult(run_.localState.bundleVersion, state.bundleVersion);

    // 14. A new updater is swapped in by the bootstrapper once this process has ended.
    if (!filterUpdaterComponents(plan.script, true).isEmpty()) {
        progress_.showBusy(QStringLiteral("Finalizing updater replacement..."));
        // The wish to restart is passed on to the bootstrapper, because the application should
        // come back only after the updater file has been swapped. For that reason this branch
        // returns without the restart and the workspace cleanup of step 15.
        if (!launchUpdaterBootstrapper(installDir, run_.restartApp, &error_)) {
            // Copied because writeLocalManifest below may overwrite error_, and the report has to
            // name the launch failure.
            const QString launchError = error_;
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] updater bootstrapper launch failed: %1").arg(launchError));
            const QString rollbackFailure = rollBack(QStringLiteral("bootstrapper launch failure"));
            // The saved state follows the files back, so the update is offered again.
            if (!updater::writeLocalManifest(run_.localState, &error_))
                KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to restore local manifest after bootstrapper launch failure: %1")
                                            .arg(error_));
            // The result would announce a bundle that has just been rolled back, so it is removed
            // as well. With an unchanged bundle this run wrote none, and an existing file is left
            // alone.
            if (bundleChanged && QFile::exists(upgradeResultPath()) && !QFile::remove(upgradeResultPath()))
                KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] failed to remove %1").arg(upgradeResultPath()));
            progress_.showError(QStringLiteral("Updater replacement failed"));
            return failStage(kExitBootstrapper, QStringLiteral("updater-bootstrapper"),
                             QStringLiteral("Updater bootstrapper launch failed: %1").arg(launchError) + rollbackFailure);
        }
        reportStatus(QStringLiteral("succeeded"), QStringLiteral("updater-bootstrapper"),
                     QStringLiteral("Update installed. Restarting updater for self replacement."), 0);
        progress_.showSuccess(QStringLiteral("Update installed. Restarting updater..."));
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] updater bootstrapper launched; exiting for self replacement"));
        return 0;
    }

    // 15. Restart and clean up.
    progress_.showBusy(run_.restartApp ? QStringLiteral("Restarting KavoStudio...") : QStringLiteral("Finishing update..."));
    if (run_.restartApp) {
        // A failed restart is reported with its own exit code but undoes nothing: the files are
        // installed and the saved state matches them. The workspace is cleaned up here too, since
        // this return skips the cleanup below.
        if (!updater::restartApp(installDir, &error_)) {
            KAVO_UPDATER_LOG(Error, QStringLiteral("[Updater] restart failed: %1").arg(error_));
            cleanupUpdaterWorkspace();
            progress_.showError(QStringLiteral("Update installed, restart failed"));
            return failStage(kExitRestartApp, QStringLiteral("restart-app"),
                             QStringLiteral("Update succeeded but restart failed: %1").arg(error_));
        }
        KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] restart requested and launched"));
    }
    cleanupUpdaterWorkspace();
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] updater workspace cleanup completed root=%1").arg(updater::updaterRoot()));
    KAVO_UPDATER_LOG(Info, QStringLiteral("[Updater] apply completed successfully"));
    // Written after the restart and the cleanup. Every return of the sequence replaces the
    // "running" status from step 1, so a file that still says "running" belongs to a run that is
    // not finished, was cut off, or could not write its last status.
    reportStatus(QStringLiteral("succeeded"), QStringLiteral("complete"), QStringLiteral("Update completed successfully."), 0);
    progress_.showSuccess(QStringLiteral("Update completed successfully."));
    out << "Apply completed successfully.\n";
    out.flush();
    return 0;
}

}  // namespace kavo::updaterapp
