/*
 * Wires the router to the effect's bridge and the endpoint activator, and sends each set or get to
 * the back end named by its target or its path's prefix. Requests for the effect go to the bridge,
 * and their outcome comes back later through the signals connected in the constructor. Requests
 * for other back ends are not carried out; the page gets an event that says so, provided the route
 * resolves to a device. The activator gets the router's own clock, so both work on the same time.
 */
#include "services/BackendRouter.h"

#include "device/DeviceUiModule.h"
#include "plugins/DevicePluginManager.h"
#include "services/ApoEndpointActivator.h"
#include "services/ApoPathText.h"
#include "services/RouterHost.h"

#include <QDateTime>
#include <QDebug>
#include <QSerialPort>
#include <QTimer>

namespace kavo::services {

BackendRouter::BackendRouter(RouterHost* host, DevicePluginManager* manager, QObject* parent)
    : BackendRouter(host, manager, Environment{}, parent) {}

BackendRouter::BackendRouter(RouterHost* host, DevicePluginManager* manager, Environment environment, QObject* parent)
    : QObject(parent), host_(host), manager_(manager), clock_(std::move(environment.clock)) {
    // Has to be settled before the activator below is handed its copy of the clock.
    if (!clock_) clock_ = [] { return QDateTime::currentMSecsSinceEpoch(); };

    flushTimer_ = new QTimer(this);
    // One shot, started by the first runtime event that waits: the window runs 50 ms from that
    // event and then closes.
    flushTimer_->setSingleShot(true);
    flushTimer_->setInterval(kFlushIntervalMs);
    connect(flushTimer_, &QTimer::timeout, this, &BackendRouter::flushPendingUiEvents);

    bridge_ = new ApoBridgeService(std::move(environment.bridge), this);
    activator_ = new ApoEndpointActivator(environment.capture ? environment.capture : createCaptureBackend(), clock_,
                                          environment.activatorTiming, this);

    connect(bridge_, &ApoBridgeService::handshakeStateChanged, this, &BackendRouter::onHandshakeStateChanged);
    connect(bridge_, &ApoBridgeService::responseReceived, this, &BackendRouter::onResponseReceived);
    connect(bridge_, &ApoBridgeService::requestFailed, this, &BackendRouter::onRequestFailed);
    connect(bridge_, &ApoBridgeService::apoEventReceived, this, &BackendRouter::onApoEventReceived);
    // Without a page the runtime events only feed the route health.
    connect(bridge_, &ApoBridgeService::runtimeHealthReceived, this, &BackendRouter::onRuntimeHealthReceived);
    // The callback looks at the host at the moment it is called, and without a host it answers no.
    bridge_->setWholeRuntimeEventsWanted([this] { return host_ && host_->pageConnected(); });
}

BackendRouter::~BackendRouter() = default;

qint64 BackendRouter::now() const { return clock_(); }

void BackendRouter::routeSet(const QString& deviceKey, const QString& path, const QJsonValue& value,
                             const QString& target, const QString& endpointId) {
    if (!host_) return;
    // A named target wins over the path: "/apo/x" with target "mcu" takes the mcu branch. The
    // prefix decides only when the target is blank.
    const QString t = target.trimmed().toLower();
    if (t == QLatin1String("apo") || (t.isEmpty() && path.startsWith(QLatin1String("/apo/")))) {
        routeApoSet(deviceKey, endpointId, path, value);
        return;
    }
    if (t == QLatin1String("mcu") || (t.isEmpty() && path.startsWith(QLatin1String("/mcu/")))) {
        forwardStub(deviceKey, path, value);
        // Nothing carries values to the device controller; the page learns that instead of
        // waiting for an answer that never comes.
        const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
        if (!deviceId.isEmpty())
            host_->emitEvent(deviceId, "mcu", "setNotDelivered",
                             {{"path", path}, {"value", value}, {"reason", "the device controller is not reachable"}});
        return;
    }
    // Reached with an unknown target, or with a blank one and a path under neither prefix. If no
    // device resolves, the request ends without an event.
    const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
    if (!deviceId.isEmpty())
        host_->emitEvent(deviceId, "qt", "unroutedSet", {{"target", t}, {"path", path}, {"value", value}});
}

void BackendRouter::forwardStub(const QString& deviceKey, const QString& path, const QJsonValue& value) {
    qInfo().noquote() << QStringLiteral("[ROUTER] forward stub target=%1 deviceKey=%2 path=%3 value=%4")
                             .arg("mcu", deviceKey, path, jsonValueLogText(value));
}

void BackendRouter::routeGet(const QString& deviceKey, const QString& path, const QString& endpointId) {
    if (!host_) return;
    // A get carries no target, so the path's prefix alone decides, and letter case counts.
    if (path.startsWith(QLatin1String("/apo/"))) {
        routeApoGet(deviceKey, endpointId, path);
        return;
    }
    const QString deviceId = host_->resolveDeviceIdForRoute(deviceKey, endpointId);
    if (deviceId.isEmpty()) return;
    if (path.startsWith(QLatin1String("/mcu/")))
        host_->emitEvent(deviceId, "mcu", "getNotImplemented", {{"path", path}});
    else
        host_->emitEvent(deviceId, "qt", "unroutedGet", {{"path", path}});
}

void BackendRouter::routeApoSet(const QString& deviceKey, const QString& endpointId, const QString& path,
                                const QJsonValue& value) {
    // Callable without going through routeSet(), hence its own check of the host.
    if (!host_ || !bridge_) return;
    qInfo().noquote() << QStringLiteral("[APO-PARAM] stage=router.routeSet status=dispatch target=apo deviceKey=%1 "
                                        "endpointId=%2 module=%3 param=%4 path=%5 value=%6")
                             .arg(deviceKey, device::orDash(endpointId), apoModuleName(path), apoParamName(path), path,
                                  jsonValueLogText(value));
    qInfo().noquote() << QStringLiteral("[APO-P0] routeSet deviceKey=%1 endpointId=%2 path=%3 valueType=%4")
                             .arg(deviceKey, device::orDash(endpointId), path)
                             .arg(int(value.type()));
    // Returns nothing about the outcome: that arrives in onResponseReceived() or
    // onRequestFailed(), with 800 ms given as the request's timeout.
    bridge_->set(deviceKey, endpointId, path, value, kRequestTimeoutMs);
}

void BackendRouter::routeApoGet(const QString& deviceKey, const QString& endpointId, const QString& path) {
    if (!host_ || !bridge_) return;
    qInfo().noquote() << QStringLiteral("[APO-P0] routeGet deviceKey=%1 endpointId=%2 path=%3")
                             .arg(deviceKey, device::orDash(endpointId), path);
    // As with a set, the value comes back through onResponseReceived(), which sends it on as
    // "getResult".
    bridge_->get(deviceKey, endpointId, path, kRequestTimeoutMs);
}

// The health table is refreshed first, so that a report the bridge may raise while it takes the
// routes meets records that match the new list.
void BackendRouter::setApoRoutes(const QJsonArray& routes) {
    refreshApoRouteHealth(routes);
    activator_->setExpectedRoutes(routes);
    bridge_->setExpectedRoutes(routes);
}

// Tells the plug-in manager first, then opens the serial port if one is named, and announces the
// activation last. Without a port name the event still goes out, with an empty "comPort". A
// re-established handshake calls the manager directly and does not pass through here.
void BackendRouter::onDeviceActivated(const QString& deviceId, const QString& comPort) {
    if (!host_) return;
    if (manager_) manager_->onDeviceActivated(deviceId);
    serialDeviceId_ = deviceId;
    if (!comPort.isEmpty()) ensureCdcOpen(comPort);
    host_->emitEvent(deviceId, "qt", "deviceActivated", {{"comPort", comPort}});
}

// The timer runs from the first waiting runtime event until the flush, so it doubles as the sign
// that a flush is due.
bool BackendRouter::flushPending() const { return flushTimer_->isActive(); }

}  // namespace kavo::services
