#pragma once
// A diagnostics bundle: one new folder <roaming root>/diagnostics/diagnostic-<UTC stamp> with
// what support needs (the manifests, the route, registry and identity files, the effect's
// parameter files, the audio-driver transaction file, the newest logs of the program folder,
// the agent, the window, the updater and the effect, the machine's own reports with the sound
// server's state, a summary naming the program files and the APO route-health snapshot), packed
// into diagnostic-<stamp>.zip beside it.
//
// Making one runs external commands and packs files, which takes seconds, so it runs on the
// service's worker thread; the caller gets the result on its own thread when it is ready, and
// the agent's event loop keeps running meanwhile. Requests run one after another.

#include "services/platform/CaptureBackend.h"
#include "services/platform/SystemCommands.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

namespace kavo::services {

// What a bundle reads beyond the folder roots, and its clock.
struct DiagnosticsSetup {
    QString programDir;                      // the running agent's folder
    QList<SystemCommand> commands;           // each into its own file of the bundle
    std::shared_ptr<const CaptureBackend> engine;  // its endpoint list; none: not asked
    std::function<QDateTime()> now;          // UTC; names the bundle

    // The agent's own: its program folder, the platform's commands, the platform's engine.
    static DiagnosticsSetup forThisProcess();
};

class DiagnosticsBundleService : public QObject {
    Q_OBJECT
public:
    using ResultHandler = std::function<void(const QJsonObject& result)>;

    explicit DiagnosticsBundleService(QObject* parent = nullptr);
    explicit DiagnosticsBundleService(DiagnosticsSetup setup, QObject* parent = nullptr);
    // Ends a bundle being made (its commands are killed, no zip is left) and waits for the worker.
    ~DiagnosticsBundleService() override;

    // Makes one bundle with this route-health snapshot and returns at once. `done` runs on this
    // object's thread with the result object ("ok", "path", "zipPath", "zipOk", "zipError",
    // "copied", "missing"); it never runs once the service is gone.
    void createBundle(const QJsonObject& routeHealthSnapshot, ResultHandler done);

    // The bundle itself, to its end on the calling thread. "ok" is true only when the zip was
    // written and closed. `cancel`, when set, ends it early with "ok" false.
    static QJsonObject buildBundle(const QJsonObject& routeHealthSnapshot, const DiagnosticsSetup& setup,
                                   const std::atomic<bool>* cancel = nullptr);

    static constexpr int kAppLogLimit = 8;
    static constexpr int kUpdaterLogLimit = 8;
    static constexpr int kProgramDataLogLimit = 12;

private:
    DiagnosticsSetup setup_;
    std::atomic<bool> cancel_{false};
    QThreadPool worker_;
};

}  // namespace kavo::services
