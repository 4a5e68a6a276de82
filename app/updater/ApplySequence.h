#pragma once
// The whole of an --apply run once its plan is made: status file, blocked plans, a pending
// audio-driver transaction, download and verification of every package before anything is
// touched, closing the application, pausing the audio engine around a driver update, installing,
// scripts, the saved state, the upgrade result, and then the bootstrapper hand-over or the
// application's restart. Runs on the worker thread; its result is the process's exit code.

#include "ApplyProgress.h"
#include "UpdaterRun.h"

#include "updater/PackageApplier.h"
#include "updater/PackageDownload.h"
#include "updater/SystemOperations.h"

#include <QString>

namespace kavo::updaterapp {

// Exit codes of an apply, beyond 0 for every kind of success.
enum ApplyExitCode {
    kExitBlocked = 4,
    kExitDownload = 5,
    kExitVerify = 6,
    kExitStopApp = 7,
    kExitApplyPayload = 8,
    kExitSaveState = 9,
    kExitRestartApp = 10,
    kExitScript = 11,
    kExitBootstrapper = 12,
    kExitAudioServices = 13,
    kExitApoRecovery = 14,
};

QString formatDownloadedMegabytes(qint64 received, qint64 total);

class ApplySequence {
public:
    ApplySequence(UpdaterRun& run, ApplyProgress& progress) : run_(run), progress_(progress) {}

    int run();

private:
    void reportStatus(const QString& status, const QString& stage, const QString& detail, int exitCode);
    int failStage(int exitCode, const QString& stage, const QString& message);
    // Starts the audio engine again, once more when the first attempt fails; false with both texts.
    bool restartAudioServices(QString* error);
    // Undoes the installation; empty, or what the run's failure adds about paths not put back.
    QString rollBack(const QString& why);
    int finishInstalled();

    UpdaterRun& run_;
    ApplyProgress& progress_;
    QString error_;
    updater::PackageApplier applier_;
};

}  // namespace kavo::updaterapp
