#pragma once
// The steps a diagnostics bundle is made of, each filling the bundle folder and the two lists
// it reports: `copied` (what went into the bundle) and `missing` (what was expected and is not
// there, or could not be run or written).

#include "services/platform/CaptureBackend.h"
#include "services/platform/SystemCommands.h"

#include <QJsonArray>
#include <QString>

#include <atomic>

namespace kavo::services::diagnostics {

struct Lists {
    QJsonArray copied;
    QJsonArray missing;
};

// Creates the folder when missing and returns its absolute path; a failure shows later, when
// nothing can be written into it.
QString ensureDirectory(const QString& path);

// Copies one file when it is there. Only a regular file that lies, with every link resolved,
// inside `allowedRoot` is copied, and never the agent's endpoint file (it holds the token).
bool copyFileIfExists(const QString& source, const QString& destination, const QString& allowedRoot, Lists& lists);

// Copies the newest `limit` "*.log" files lying directly in `sourceFolder`.
void copyNewestLogs(const QString& sourceFolder, const QString& destinationFolder, int limit, Lists& lists);

// Copies the parameter files the effect reads: for every route of the route file, the device's
// own copy <roaming root>/<deviceKey>/<stableDeviceId>/apo_params.json (to
// <destination>/<deviceKey>/<stableDeviceId>/), and the shared copy
// <ProgramData product folder>/<deviceKey>/apo_params.json where one exists (to
// <destination>/shared/<deviceKey>/). Ids that are not plain folder names are skipped.
void copyEffectParams(const QString& roamingRoot, const QString& programDataProductDir, const QString& destinationFolder,
                      Lists& lists);

// Runs the command and writes what it printed, its exit code and whether it timed out into
// `outputFile`. Waits at most 5000 ms for the start and the command's time-out for the end (a
// command still running is killed); `cancel` ends the wait early, writing nothing. True when
// it ended in time with exit code 0.
bool runCommandToFile(const QString& outputFile, const SystemCommand& command, Lists& lists,
                      const std::atomic<bool>* cancel);

// Writes the engine's list of active capture endpoints, or why it could not be had.
void writeEngineEndpoints(const QString& outputFile, const CaptureBackend& engine, Lists& lists);

// Packs `folder` (as its own top-level folder) into `zipPath`. The zip is written beside its
// final name and moved there only once complete and closed; on any failure nothing is left at
// either name and `error` says why.
bool zipDirectory(const QString& folder, const QString& zipPath, QString* error, const std::atomic<bool>* cancel);

constexpr int kStartTimeoutMs = 5000;
constexpr int kKillWaitMs = 3000;

}  // namespace kavo::services::diagnostics
