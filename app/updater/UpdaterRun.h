#pragma once
// What one KavoUpdater run knows once its plan is made: main fills it before the apply worker
// starts and reads it again only after the worker has ended.

#include "updater/UpdateManifest.h"
#include "updater/UpdatePlan.h"
#include "updater/VersionState.h"

#include <QString>
#include <QTextStream>

namespace kavo::updaterapp {

struct UpdaterRun {
    QString manifestSource;
    updater::Manifest manifest;
    updater::VersionState localState;  // as loaded at the start of the run
    updater::UpdatePlan plan;          // after the --component filter
    bool pendingApoTransaction = false;
    bool restartApp = false;
    QString lastError;
    QTextStream* out = nullptr;
    QTextStream* err = nullptr;

    QString installDir() const { return localState.installDir; }
};

}  // namespace kavo::updaterapp
