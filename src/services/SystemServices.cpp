/*
 * Takes settings and queries addressed by path and decides who answers them. Logging switches, the
 * diagnostics export and the health snapshot are dealt with here; other paths go on to the
 * BackendRouter. Answers for the page leave as events through the RouterHost, by default an
 * adapter over the device UI module that also translates the effect's paths into places in the
 * settings document. Host, router and bundle service may each be null, so they are tested before
 * use. The router is given a raw pointer to the host, which therefore has to be destroyed after
 * it.
 */
#include "services/SystemServices.h"

#include "common/FileLogger.h"
#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"
#include "plugins/audio/core/RealtimeContract.h"
#include "services/BackendRouter.h"
#include "services/DiagnosticsBundleService.h"
#include "services/RouterHost.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

namespace kavo::services {

namespace {

// Adapts the device UI module to what the router asks for. The module is borrowed and must outlive
// this object.
class ModuleRouterHost : public RouterHost {
public:
    explicit ModuleRouterHost(device::DeviceUiModule* module) : module_(module) {}
    void emitEvent(const QString& deviceId, const QString& target, const QString& name,
                   const QJsonObject& payload) override {
        module_->emitEvent(deviceId, target, name, payload);
    }
    void applyDelta(const QString& deviceId, const QString& target, const QString& path,
                    const QJsonValue& value) override {
        // Stored where the value lives in the document; the page hears the path it set.
        module_->applyDeltaAt(deviceId, target, documentPath(deviceId, path), path, value);
    }
    QString resolveDeviceIdForRoute(const QString& deviceKey, const QString& endpointId) const override {
        return module_->resolveDeviceIdForRoute(deviceKey, endpointId);
    }
    bool pageConnected() const override { return module_->pageConnected(); }
    // Only the Taluma M1 plug-in has an effect behind its devices, and its table of live values
    // says what the effect may change; a device of any other plug-in has none.
    bool isLiveApoPath(const QString& deviceId, const QString& path) const override {
        // An id that matches no device gives null here and counts as not live.
        const LogicalDevice* d = device(deviceId);
        return d && d->pluginId == QLatin1String("TalumaM1") && talumam1::isSupportedApoPath(path);
    }

private:
    const LogicalDevice* device(const QString& deviceId) const {
        for (const LogicalDevice& d : module_->devices())
            if (d.deviceId == deviceId) return &d;
        return nullptr;
    }
    // The plug-in addresses the effect with paths inside the active profile
    // ("compressor/threshold_db"); in the settings document that value lives under the
    // profile, so an acknowledged value goes there rather than into a new top-level member.
    QString documentPath(const QString& deviceId, const QString& path) const {
        const LogicalDevice* d = device(deviceId);
        if (!d || d->pluginId != QLatin1String("TalumaM1") || !talumam1::isSupportedApoPath(path)) return path;
        // Dropping empty parts makes "compressor/threshold_db" and "/compressor/threshold_db" the
        // same path.
        const QStringList segments = path.split('/', Qt::SkipEmptyParts);
        // A path that already starts in "profiles" is a document path; prefixing it again would
        // nest it.
        if (segments.isEmpty() || segments.first() == QLatin1String("profiles")) return path;
        const QString profile = module_->cacheRoot(deviceId).value("activeProfile").toString();
        if (profile.isEmpty()) return path;
        // With "voice" as the active profile, "compressor/threshold_db" becomes
        // "/profiles/voice/compressor/threshold_db". Both values go into one arg() call, so a "%2"
        // inside a profile name is not replaced.
        return QStringLiteral("/profiles/%1/%2").arg(profile, segments.join('/'));
    }

    device::DeviceUiModule* module_;
};

// A whole number: a text such as "3" or a fraction is not a level.
bool readLevel(const QJsonValue& value, int* level) {
    if (!value.isDouble()) return false;
    const double d = value.toDouble();
    // The cast drops the fraction: 2.5 becomes 2 and is refused, 3.0 stays 3 and passes.
    if (d != double(qint64(d))) return false;
    *level = value.toInt();
    return true;
}

}  // namespace

// Without a module there is no host, and events meant for the page are then dropped.
std::unique_ptr<RouterHost> makeModuleRouterHost(device::DeviceUiModule* module) {
    return module ? std::make_unique<ModuleRouterHost>(module) : nullptr;
}

// Supplies the usual host, router and bundle service; the constructor below accepts others in
// their place, or none.
SystemServices::SystemServices(device::DeviceUiModule* module, DevicePluginManager* manager, QObject* parent)
    : SystemServices(makeModuleRouterHost(module), manager,
                     [](RouterHost* host, DevicePluginManager* m, QObject* p) { return new BackendRouter(host, m, p); },
                     std::make_unique<DiagnosticsBundleService>(), parent) {}

SystemServices::SystemServices(std::unique_ptr<RouterHost> host, DevicePluginManager* manager,
                               std::function<BackendRouter*(RouterHost*, DevicePluginManager*, QObject*)> makeRouter,
                               std::unique_ptr<DiagnosticsBundleService> diagnostics, QObject* parent)
    : QObject(parent), host_(std::move(host)), manager_(manager), diagnostics_(std::move(diagnostics)) {
    // Made last, since it needs host_ and manager_ already set. An empty maker leaves the service
    // without a router.
    if (makeRouter) router_ = makeRouter(host_.get(), manager_, this);
}

// The bundle worker first (it may still hold a snapshot), then the router with its children.
SystemServices::~SystemServices() {
    diagnostics_.reset();
    // Deleted by hand: left to ~QObject as a child, it would go after the members, and so after
    // the host it points to.
    delete router_;
}

void SystemServices::routeSet(const QString& deviceKey, const QString& path, const QJsonValue& value,
                              const QString& target, const QString& endpointId) {
    // The "/global" paths here return before the router is reached; device key, target and
    // endpoint play no part in them.
    if (path == QLatin1String("/global/logLevel")) {
        int level = 0;
        if (!readLevel(value, &level)) {
            // A JSON document holds an array or an object, not a bare value, hence the wrapping:
            // the text "3" is logged as ["3"].
            qWarning().noquote() << "set log level ignored, not a whole number:"
                                 << QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
            return;
        }
        // Written before the change, because the new level could filter this line out. It shows
        // the number as received, while the logger gets the normalised one.
        qInfo().noquote() << "set log level" << level;
        FileLogger::instance().setLevel(FileLogger::normalizeLevel(level));
        return;
    }
    if (path == QLatin1String("/global/enableQtLog")) {
        // Only a JSON boolean can switch this on: 1 or "true" reads as false and switches it off.
        // The same holds for the Js log below.
        const bool on = value.toBool(false);
        qInfo().noquote() << "enable Qt Log =" << (on ? "true" : "false");
        FileLogger::setQtLogEnabled(on);
        return;
    }
    if (path == QLatin1String("/global/enableJsLog")) {
        const bool on = value.toBool(false);
        qInfo().noquote() << "enable Js Log =" << (on ? "true" : "false");
        FileLogger::setJsLogEnabled(on);
        return;
    }
    if (router_) router_->routeSet(deviceKey, path, value, target, endpointId);
}

void SystemServices::routeGet(const QString& deviceKey, const QString& path, const QString& endpointId) {
    if (path == QLatin1String("/global/diagnostics/export")) {
        // The answer comes later, as an event, once the worker is done. Capturing `this` relies on
        // the bundle service never calling a handler after its end, and the destructor ends that
        // service first.
        requestDiagnosticsBundle([this](const QJsonObject& bundle) {
            if (host_) host_->emitEvent(device::shellDeviceId(), "qt", "diagnosticsBundle", bundle);
        });
        return;
    }
    if (path == QLatin1String("/global/apo/health")) {
        // Answered within this call, unlike the export; without a router the page gets an empty
        // object.
        const QJsonObject snapshot = healthSnapshot();
        if (host_) host_->emitEvent(device::shellDeviceId(), "apo", "healthSnapshot", snapshot);
        return;
    }
    if (router_) router_->routeGet(deviceKey, path, endpointId);
}

void SystemServices::setApoRoutes(const QJsonArray& routes) {
    if (router_) router_->setApoRoutes(routes);
}

QJsonObject SystemServices::healthSnapshot() { return router_ ? router_->healthSnapshot() : QJsonObject(); }

QJsonObject SystemServices::diagnosticsBundle() {
    // Runs on the calling thread until the bundle is finished, which can take seconds;
    // requestDiagnosticsBundle is the way that does not block.
    return DiagnosticsBundleService::buildBundle(healthSnapshot(), DiagnosticsSetup::forThisProcess());
}

void SystemServices::requestDiagnosticsBundle(std::function<void(const QJsonObject&)> done) {
    if (!diagnostics_) {
        // Here `done` runs before this function returns, whereas normally it runs later, so a
        // caller has to cope with both.
        done({{"ok", false}, {"error", "diagnostics are not available"}});
        return;
    }
    // The snapshot is taken now, on the caller's thread, so the worker does not have to ask the
    // router.
    diagnostics_->createBundle(healthSnapshot(), std::move(done));
}

void SystemServices::onDeviceActivated(const QString& deviceId, const QString& comPort) {
    if (router_) router_->onDeviceActivated(deviceId, comPort);
}

}  // namespace kavo::services
