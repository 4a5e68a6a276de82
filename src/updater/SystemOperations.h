#pragma once
// What the updater changes on the system around an installation: it stops and restarts the
// application, pauses and resumes the audio engine (here this user's engine stand-in), and runs
// the script components of an update. Each operation blocks, keeps no state, never logs, and
// returns false with a readable text in `error` (cleared on success).
//
// Only this user's processes of this install are touched (the user who started the update when
// the updater runs elevated), and programs are started as that user, never with the updater's
// elevation.

#include "updater/UpdateManifest.h"

#include <QString>
#include <QStringList>

namespace kavo::updater {

struct SystemLimits {
    int stopWaitMs = 15000;      // per program, after the polite signal
    int killWaitMs = 2000;       // after the forced one
    int audioDeadlineMs = 20000;  // for the engine to stop or start
    int scriptTimeoutMs = 600000;
};

// True when neither the main program (the install folder's runtime manifest names it) nor
// KavoAgent of this install is left running.
bool stopRunningApp(const QString& installDir, QString* error = nullptr, const SystemLimits& limits = {});
// Starts the main program of the install folder detached, in that folder, without arguments.
bool restartApp(const QString& installDir, QString* error = nullptr);

// The engine stand-in is the process that holds its lock file, when its executable is this
// install's KavoAudioEngine. A failed stop is followed by one start attempt.
bool stopAudioServices(const QString& installDir, QString* error = nullptr, const SystemLimits& limits = {});
bool startAudioServices(const QString& installDir, QString* error = nullptr, const SystemLimits& limits = {});
QString audioEngineLockPath();

// Runs the component's script in the install folder. The script is its scriptPath taken in the
// install folder (never leaving it), and it must be a file this update's copy put there:
// `installedPaths` are the paths the package applier wrote (a folder stands for everything in
// it). A name ending in ".sh" runs as `/bin/sh <script> <args…>`, any other name as the program
// itself; the output goes to a log in log/updater-scripts.
bool runScriptComponent(const QString& installDir, const ComponentSpec& component, const QStringList& installedPaths,
                        QString* error = nullptr, const SystemLimits& limits = {});
// The same for a script that an earlier update installed (the audio-driver package's recovery
// script): any file inside the install folder.
bool runInstalledScriptComponent(const QString& installDir, const ComponentSpec& component, QString* error = nullptr,
                                 const SystemLimits& limits = {});
// The id with every character but letters, digits, ".", "_" and "-" made "_"; "script" when blank.
QString scriptSafeId(const QString& id);

}  // namespace kavo::updater
