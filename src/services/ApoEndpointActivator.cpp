/*
 * Holds a capture stream open per expected route and moves each route between three tables keyed
 * by route key: waiting, running and watched. A new route list fills the waiting table, whose
 * retry tick tries one route at a time and either stores a session or, once the attempts are used
 * up, passes the route to the watch tick. The drain tick empties the running streams and sends a
 * route whose stream ended back to waiting with a fresh attempt count. Opening a route first
 * matches its endpoint id against those the backend lists, as the stream is opened with the
 * backend's own form of the id.
 */
#include "services/ApoEndpointActivator.h"

#include "services/ApoRouteKey.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

namespace kavo::services {

ApoEndpointActivator::ApoEndpointActivator(QObject* parent)
    : ApoEndpointActivator(createCaptureBackend(), [] { return QDateTime::currentMSecsSinceEpoch(); }, parent) {}

ApoEndpointActivator::ApoEndpointActivator(std::shared_ptr<CaptureBackend> backend, Clock clock, QObject* parent)
    : ApoEndpointActivator(std::move(backend), std::move(clock), Timing(), parent) {}

ApoEndpointActivator::ApoEndpointActivator(std::shared_ptr<CaptureBackend> backend, Clock clock, Timing timing,
                                           QObject* parent)
    : QObject(parent),
      backend_(std::move(backend)),
      clock_(std::move(clock)),
      timing_(timing),
      drainTimer_(new QTimer(this)),
      retryTimer_(new QTimer(this)),
      watchTimer_(new QTimer(this)),
      enabled_(isEnabled()) {
    // When disabled, no timer is connected or started and setExpectedRoutes returns at once, so no
    // route ever starts to wait.
    if (!enabled_) {
        qInfo("[APO-ACT] disabled");
        return;
    }
    // Only the drain timer runs from the start. The retry timer is started by scheduleRetry and
    // the watch timer when a route runs out of attempts; both stop once their table is empty.
    drainTimer_->setInterval(kDrainIntervalMs);
    connect(drainTimer_, &QTimer::timeout, this, &ApoEndpointActivator::drainCaptureStreams);
    drainTimer_->start();
    retryTimer_->setInterval(timing_.retryIntervalMs);
    connect(retryTimer_, &QTimer::timeout, this, &ApoEndpointActivator::processPendingRoute);
    watchTimer_->setInterval(timing_.watchIntervalMs);
    connect(watchTimer_, &QTimer::timeout, this, &ApoEndpointActivator::processWatchedRoutes);
}

ApoEndpointActivator::~ApoEndpointActivator() {
    for (const QString& key : runningRouteKeys()) stopSession(key);
}

bool ApoEndpointActivator::isEnabled() {
    const QByteArray debugDisable = qgetenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR").trimmed().toLower();
    const QByteArray legacyDisable = qgetenv("KAVO_DISABLE_APO_ACTIVATOR");
    // Only this variable decides; the other one is read just for the log line.
    const bool enabled = !(debugDisable == "1" || debugDisable == "true" || debugDisable == "yes" || debugDisable == "on");
    qInfo("[APO-ACT] enable-check enabled=%s debugDisableEnv=%s legacyDisableEnv=%s", enabled ? "true" : "false",
          debugDisable.constData(), legacyDisable.constData());
    return enabled;
}

void ApoEndpointActivator::setExpectedRoutes(const QJsonArray& routes) {
    if (!enabled_) return;
    QSet<QString> wanted;
    for (const QJsonValue& element : routes) {
        const QJsonObject route = element.toObject();
        const QString deviceKey = normalizeDeviceKey(route.value(QStringLiteral("deviceKey")).toString());
        const QString endpointId = normalizeEndpointId(route.value(QStringLiteral("endpointId")).toString());
        const QString key = makeRouteKey(deviceKey, endpointId);
        if (key.isEmpty()) continue;
        wanted.insert(key);
        // A watched route listed again starts a new series of attempts.
        if (!sessions_.count(key) && !pendingRoutes_.contains(key)) {
            // Leaving the watched table before entering the waiting one keeps a route in one table
            // at a time. A route already waiting is not touched, so sending the same list again
            // neither resets its attempt count nor delays it, and a duplicate element has no
            // effect.
            watchedRoutes_.remove(key);
            pendingRoutes_.insert(key, {deviceKey, endpointId, 0});
        }
    }
    // The key lists are copies, so the loops may remove entries from the tables while they run.
    for (const QString& key : runningRouteKeys())
        if (!wanted.contains(key)) stopSession(key);
    for (const QString& key : pendingRouteKeys())
        if (!wanted.contains(key)) pendingRoutes_.remove(key);
    for (const QString& key : watchedRouteKeys())
        if (!wanted.contains(key)) watchedRoutes_.remove(key);
    if (watchedRoutes_.isEmpty()) watchTimer_->stop();
    scheduleRetry();
}

// With the retry timer already running, new routes are simply picked up by its next ticks, without
// the first delay.
void ApoEndpointActivator::scheduleRetry() {
    if (pendingRoutes_.isEmpty() || retryTimer_->isActive()) return;
    QTimer::singleShot(timing_.firstRetryDelayMs, this, [this] {
        // Checked again because the delay may outlast the reason for it: the routes can be gone,
        // or an earlier call's single shot may have started the timer, and starting it again would
        // restart its interval.
        if (!pendingRoutes_.isEmpty() && !retryTimer_->isActive()) retryTimer_->start();
    });
}

void ApoEndpointActivator::processPendingRoute() {
    if (pendingRoutes_.isEmpty()) {
        retryTimer_->stop();
        return;
    }
    // The map is sorted by key, so the same first route is tried on every tick until it opens or
    // runs out of attempts, and those behind it wait. With 40 attempts 750 ms apart, one failing
    // route holds the place for about 30 s.
    const auto first = pendingRoutes_.begin();
    const QString key = first.key();
    const PendingRoute route = first.value();
    // The session check comes first because startSession also returns false for a route that is
    // already open, which would count as a failed attempt.
    if (!sessions_.count(key) && !startSession(route.deviceKey, route.endpointId)) {
        const int attempts = route.attempts + 1;
        // With a maximum of 40, a stored count of 39 becomes 40 here, fails this test, and the
        // route moves on to being watched.
        if (attempts < timing_.maxAttempts) {
            pendingRoutes_[key].attempts = attempts;
            return;
        }
        qWarning("[APO-ACT] giving up route after %d attempts deviceKey=%s endpointId=%s", attempts,
                 qUtf8Printable(route.deviceKey), qUtf8Printable(route.endpointId));
        // The engine may start, or come back, at any later time: keep looking, slowly and quietly.
        qInfo("[APO-ACT] watching route every %d ms deviceKey=%s endpointId=%s", timing_.watchIntervalMs,
              qUtf8Printable(route.deviceKey), qUtf8Printable(route.endpointId));
        watchedRoutes_.insert(key, route);
        if (!watchTimer_->isActive()) watchTimer_->start();
    }
    pendingRoutes_.remove(key);
    if (pendingRoutes_.isEmpty()) retryTimer_->stop();
}

void ApoEndpointActivator::processWatchedRoutes() {
    // Unlike the retry tick, this one tries every route in its table, and failures are not
    // counted.
    for (const QString& key : watchedRouteKeys()) {
        const PendingRoute route = watchedRoutes_.value(key);
        // Only an endpoint the engine offers is tried, so an absent engine leaves no log line.
        if (sessions_.count(key) || (!resolveCaptureEndpointId(route.endpointId).isEmpty() &&
                                     startSession(route.deviceKey, route.endpointId)))
            watchedRoutes_.remove(key);
    }
    if (watchedRoutes_.isEmpty()) watchTimer_->stop();
}

bool ApoEndpointActivator::startSession(const QString& deviceKey, const QString& endpointId) {
    const QString key = makeRouteKey(deviceKey, endpointId);
    // False means that no new session was stored, not always that opening failed.
    if (key.isEmpty() || sessions_.count(key)) return false;
    const QString resolved = resolveCaptureEndpointId(endpointId);
    if (resolved.isEmpty()) {
        warnUnresolved(deviceKey, endpointId);
        return false;
    }
    QString error;
    std::unique_ptr<CaptureStream> stream = backend_->openStream(resolved, &error);
    if (!stream) {
        qWarning("[APO-ACT] open capture stream failed endpointId=%s error=%s", qUtf8Printable(endpointId),
                 qUtf8Printable(error));
        return false;
    }
    sessions_[key] = {std::move(stream), normalizeDeviceKey(deviceKey), endpointId, resolved};
    qInfo("[APO-ACT] capture session started deviceKey=%s endpointId=%s", qUtf8Printable(deviceKey),
          qUtf8Printable(endpointId));
    return true;
}

void ApoEndpointActivator::warnUnresolved(const QString& deviceKey, const QString& endpointId) {
    const QString limiterKey = QStringLiteral("apo-act-resolve:") + endpointId;
    const qint64 now = clock_();
    const auto last = lastWarningAt_.constFind(limiterKey);
    // Limited per endpoint id, not per route. At one attempt every 750 ms, a warning is followed
    // by six silent attempts (4500 ms) and the next comes with the seventh (5250 ms).
    if (last != lastWarningAt_.constEnd() && now - *last < kResolveWarningIntervalMs) return;
    lastWarningAt_.insert(limiterKey, now);
    qWarning("[APO-ACT] capture endpoint not resolved deviceKey=%s endpointId=%s", qUtf8Printable(deviceKey),
             qUtf8Printable(endpointId));
}

void ApoEndpointActivator::stopSession(const QString& routeKey) {
    const auto it = sessions_.find(routeKey);
    if (it == sessions_.end()) return;
    // Moved out of the map first, so the route no longer counts as running when its stream is
    // destroyed and the endpoint id is still there for the log. The route is not queued again,
    // unlike one whose stream ended by itself.
    CaptureSession session = std::move(it->second);
    sessions_.erase(it);
    session.stream.reset();
    qInfo("[APO-ACT] capture session stopped endpointId=%s", qUtf8Printable(session.endpointId));
}

void ApoEndpointActivator::drainCaptureStreams() {
    QStringList ended;
    // Ended keys are only collected here, since erasing a session inside this loop would
    // invalidate its iterator.
    for (auto& [key, session] : sessions_)
        if (!session.stream->drain()) ended.append(key);
    // An ended stream no longer keeps the effect loaded: the route waits for a fresh start, as
    // a new route does, whether or not the route set changes.
    for (const QString& key : ended) {
        const auto it = sessions_.find(key);
        qWarning("[APO-ACT] capture session ended endpointId=%s, reopening", qUtf8Printable(it->second.endpointId));
        // Must come before the erase, which destroys the device key and endpoint id read here.
        pendingRoutes_.insert(key, {it->second.deviceKey, normalizeEndpointId(it->second.endpointId), 0});
        sessions_.erase(it);
    }
    if (!ended.isEmpty()) scheduleRetry();
}

QString ApoEndpointActivator::resolveCaptureEndpointId(const QString& endpointId) const {
    const QString wanted = normalizeEndpointId(endpointId);
    if (wanted.isEmpty()) return {};
    const auto endpoints = backend_->activeCaptureEndpoints(nullptr);
    if (!endpoints) return {};
    // Both sides are normalised for the comparison, but the id is returned as the backend wrote
    // it. A failed listing and a missing endpoint both give an empty result, which callers take as
    // not available yet.
    for (const CaptureEndpoint& endpoint : *endpoints)
        if (!endpoint.id.isEmpty() && normalizeEndpointId(endpoint.id) == wanted) return endpoint.id;
    return {};
}

QStringList ApoEndpointActivator::runningRouteKeys() const {
    QStringList keys;
    for (const auto& [key, session] : sessions_) keys.append(key);
    return keys;
}

QStringList ApoEndpointActivator::pendingRouteKeys() const { return pendingRoutes_.keys(); }

QStringList ApoEndpointActivator::watchedRouteKeys() const { return watchedRoutes_.keys(); }

}  // namespace kavo::services
