#pragma once
// Keeps one shared capture stream open on every capture endpoint that carries an APO route,
// so the audio engine keeps that endpoint's effect, and with it the effect's control pipe,
// loaded for as long as the agent runs, also while no application records. The captured
// audio is read and thrown away.
//
// Routes come from `setExpectedRoutes`; a new route waits in `pendingRoutes` and is tried
// one route per retry tick (the first tick 2500 + 750 ms after the update), up to 40 times.
// A route still not open after its last attempt is watched: a slow, quiet retry opens it once
// its endpoint appears (an engine that starts, or comes back, late), so the effect is loaded
// again without an agent restart. A stream that ends on its own (the engine stopped or
// restarted) goes back to waiting and is opened again, without waiting for the route set to
// change.
//
// Everything runs on the thread that owns the object (the agent's GUI thread); the streams are
// polled by the drain timer.

#include "services/platform/CaptureBackend.h"

#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace kavo::services {

class ApoEndpointActivator : public QObject {
    Q_OBJECT
public:
    // Milliseconds since the epoch; only the "not resolved" warning limiter reads it.
    using Clock = std::function<qint64()>;

    static constexpr int kRetryIntervalMs = 750;
    static constexpr int kFirstRetryDelayMs = 2500;
    static constexpr int kMaxAttempts = 40;
    static constexpr int kWatchIntervalMs = 5000;  // the slow retry of a route after its last attempt

    // How often and how long routes are tried; a test shortens them.
    struct Timing {
        int firstRetryDelayMs = kFirstRetryDelayMs;
        int retryIntervalMs = kRetryIntervalMs;
        int maxAttempts = kMaxAttempts;
        int watchIntervalMs = kWatchIntervalMs;
    };

    // The platform's engine and the system clock.
    explicit ApoEndpointActivator(QObject* parent = nullptr);
    ApoEndpointActivator(std::shared_ptr<CaptureBackend> backend, Clock clock, QObject* parent = nullptr);
    ApoEndpointActivator(std::shared_ptr<CaptureBackend> backend, Clock clock, Timing timing, QObject* parent = nullptr);
    ~ApoEndpointActivator() override;

    // False when KAVO_DEBUG_DISABLE_APO_ACTIVATOR is "1", "true", "yes" or "on" (trimmed, any
    // case). Logs the check.
    static bool isEnabled();

    // Replaces the expected routes: each element's string members "deviceKey" and "endpointId"
    // (everything else is ignored). Streams of routes no longer listed are stopped.
    void setExpectedRoutes(const QJsonArray& routes);
    // The retry tick: one start attempt for the first waiting route.
    void processPendingRoute();
    // The slow retry: opens every watched route whose endpoint the engine now offers; logs
    // nothing while it does not.
    void processWatchedRoutes();
    // Opens and starts one capture stream; true when a new session was stored.
    bool startSession(const QString& deviceKey, const QString& endpointId);
    void stopSession(const QString& routeKey);
    // Throws away what every stream delivered; a stream found ended goes back to waiting.
    void drainCaptureStreams();
    // The full id of the active capture endpoint matching `endpointId`, or empty.
    QString resolveCaptureEndpointId(const QString& endpointId) const;

    // The route keys with an open stream, and those waiting for a start attempt.
    QStringList runningRouteKeys() const;
    QStringList pendingRouteKeys() const;
    // The route keys past their last attempt, retried slowly.
    QStringList watchedRouteKeys() const;

    static constexpr int kDrainIntervalMs = 100;
    static constexpr qint64 kResolveWarningIntervalMs = 5000;

private:
    struct CaptureSession {
        std::unique_ptr<CaptureStream> stream;
        QString deviceKey;         // normalised, for reopening the route
        QString endpointId;        // as the start was asked for
        QString openedEndpointId;  // the full id that was opened
    };
    struct PendingRoute {
        QString deviceKey;
        QString endpointId;
        int attempts = 0;
    };

    void scheduleRetry();
    void warnUnresolved(const QString& deviceKey, const QString& endpointId);

    std::shared_ptr<CaptureBackend> backend_;
    Clock clock_;
    std::map<QString, CaptureSession> sessions_;
    QMap<QString, PendingRoute> pendingRoutes_;
    QMap<QString, PendingRoute> watchedRoutes_;
    Timing timing_;
    QTimer* drainTimer_;
    QTimer* retryTimer_;
    QTimer* watchTimer_;
    bool enabled_;
    QHash<QString, qint64> lastWarningAt_;  // "apo-act-resolve:<endpoint id>" -> ms since the epoch
};

}  // namespace kavo::services
