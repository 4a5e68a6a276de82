#pragma once
// The agent services as the device UI module reaches them. The facade answers the agent's own
// "/global/" settings and reports and hands everything else to the backend router it owns.

#include "device/ISystemServices.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kavo {
class DevicePluginManager;
}

namespace kavo::device {
class DeviceUiModule;
}

namespace kavo::services {

class BackendRouter;
class DiagnosticsBundleService;
class RouterHost;

class SystemServices : public QObject, public device::ISystemServices {
    Q_OBJECT

public:
    // `module` may be null: the router then routes nothing and the reports are not sent.
    SystemServices(device::DeviceUiModule* module, DevicePluginManager* manager, QObject* parent = nullptr);
    // For tests: any host, and a router made by the caller's factory.
    SystemServices(std::unique_ptr<RouterHost> host, DevicePluginManager* manager,
                   std::function<BackendRouter*(RouterHost*, DevicePluginManager*, QObject*)> makeRouter,
                   std::unique_ptr<DiagnosticsBundleService> diagnostics, QObject* parent = nullptr);
    ~SystemServices() override;

    void routeSet(const QString& deviceKey, const QString& path, const QJsonValue& value, const QString& target,
                  const QString& endpointId) override;
    void routeGet(const QString& deviceKey, const QString& path, const QString& endpointId) override;
    void setApoRoutes(const QJsonArray& routes) override;
    QJsonObject healthSnapshot() override;
    // Blocks until the bundle is made; the page's export uses requestDiagnosticsBundle.
    QJsonObject diagnosticsBundle() override;
    void onDeviceActivated(const QString& deviceId, const QString& comPort) override;
    void requestDiagnosticsBundle(std::function<void(const QJsonObject&)> done) override;

    BackendRouter* router() const { return router_; }

private:
    std::unique_ptr<RouterHost> host_;
    BackendRouter* router_ = nullptr;
    DevicePluginManager* manager_;
    std::unique_ptr<DiagnosticsBundleService> diagnostics_;
};

// The device UI module as the router's host; the module must outlive it.
std::unique_ptr<RouterHost> makeModuleRouterHost(device::DeviceUiModule* module);

}  // namespace kavo::services
