#pragma once
// The audio-driver package keeps a transaction file while its own script installs the effect;
// a transaction left open (a cut-off install) is finished or undone by that script's recovery
// mode before anything else is installed.

#include "updater/UpdateManifest.h"

#include <QString>

namespace kavo::updaterapp {

// <ProgramData root>/KavoStudio/apo-updater/apo-transaction.json
QString apoTransactionPath();

// True when the file's "status" is "pending", "installing" or "rollback-failed" (any case);
// `statusOut` gets the status read. A file that exists but cannot be read gives "unreadable" and
// true: nothing tells that the install it records has ended, so a recovery is tried.
bool hasPendingApoTransaction(QString* statusOut = nullptr);

// The package's recovery script, as a component of its own: driver/KavoAPO/package/install_apo.sh
// in the install folder, run with "-RecoverOnly".
updater::ComponentSpec apoRecoveryComponent();
// True when the recovery script ended successfully, or when the installed package has no
// recovery script (then there is nothing to recover with; `ranScript` tells the two apart).
bool runPendingApoRecovery(const QString& installDir, QString* error, bool* ranScript = nullptr);

}  // namespace kavo::updaterapp
