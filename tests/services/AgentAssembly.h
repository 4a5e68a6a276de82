#pragma once
// The agent's UI side with its services, assembled as KavoAgent's main assembles it (HTTP
// server, plug-ins, device UI module on the simulated demo microphone, the agent services,
// WebSocket transport), beside the audio-engine stand-in, whose KavoAPO effect serves the
// control pipe once the endpoint activator holds a stream on the microphone. The facade is the
// one main makes, with the platform's bundle reports plus any the caller adds. A test may give
// other devices (one fixture for the module and the engine) and play the page itself.

#include "AudioEngineProcess.h"
#include "ModuleConfig.h"
#include "TempRoots.h"

#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"
#include "http/StaticHttpServer.h"
#include "plugins/DevicePluginManager.h"
#include "services/BackendRouter.h"
#include "services/DiagnosticsBundleService.h"
#include "services/RouterHost.h"
#include "services/SystemServices.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace kavo::test {

class AgentAssembly {
public:
    static constexpr const char* kEndpointId = "{0.0.1.00000000}.{3d9b2e41-7c5a-4f18-b2e6-0a1c9d8e7f60}";

    // Empty, or the part that did not start.
    QString start() {
        if (deviceFixture.isEmpty()) {
            const std::string fixture = (roots.base() / "engine-devices.json").string();
            AudioEngineProcess::useSimulatedEndpoint(fixture, kEndpointId);
        } else {
            setenv("KAVO_DEVICE_FIXTURE", deviceFixture.toLocal8Bit().constData(), 1);
        }
        if (!startEngine()) return "the engine stand-in";
        if (!http.start(0)) return "the HTTP server";
        if (!plugins.initialize(programDir + "/plugins/devices", programDir, http.baseUrl())) return "the plug-ins";
        module = std::make_unique<device::DeviceUiModule>(
            &plugins, nullptr,
            device::createSimulatedPlatformDeviceService(deviceFixture.isEmpty() ? programDir + "/devices/taluma-m1-demo.json"
                                                                                 : deviceFixture));
        services::DiagnosticsSetup bundleSetup = services::DiagnosticsSetup::forThisProcess();
        bundleSetup.commands += extraBundleCommands;
        auto facade = std::make_unique<services::SystemServices>(
            services::makeModuleRouterHost(module.get()), &plugins,
            [this](services::RouterHost* host, DevicePluginManager* manager, QObject* parent) {
                return new services::BackendRouter(host, manager, routerEnvironment, parent);
            },
            std::make_unique<services::DiagnosticsBundleService>(bundleSetup));
        services = facade.get();
        module->adoptSystemServices(std::move(facade));
        if (page) {
            module->setTransport(page);
        } else {
            if (!transport.listen()) return "the WebSocket transport";
            module->setTransport(&transport);
        }
        config = moduleConfig(plugins, programDir, http.baseUrl(), 800);
        // The mic test's folder, served with the token as main serves it.
        config.mictestDir = QString::fromStdString((roots.local() / "KavoStudio" / "mictest").string());
        QDir().mkpath(config.mictestDir);
        http.addMount("/mictest/", config.mictestDir, token);
        module->start(config);
        return {};
    }
    ~AgentAssembly() {
        module.reset();
        engine.stop();
        unsetenv("KAVO_DEVICE_FIXTURE");
    }

    // The engine stand-in with its log and `engineArgs`; started again, it is a new engine
    // process (its monitor files start anew).
    bool startEngine() {
        std::vector<std::string> args{"--log", (roots.base() / "engine.log").string()};
        args.insert(args.end(), engineArgs.begin(), engineArgs.end());
        return engine.start(args);
    }

    // The start page's address with the transport's port and token.
    QUrl startUrl() const {
        QUrl url = config.loadingUrl;
        url.setFragment(QString("kavoWsPort=%1&kavoToken=%2").arg(transport.port()).arg(token));
        return url;
    }
    // The route of a scanned device as the module's route list gives it.
    void routeDevice(const LogicalDevice& device) {
        services->setApoRoutes(QJsonArray{QJsonObject{{"deviceId", device.deviceId},
                                                      {"deviceKey", device::normalizeDeviceKey(device.deviceKey)},
                                                      {"endpointId", device::normalizeEndpointId(device.endpointId)}}});
    }
    bool apoLoaded() const { return services->healthSnapshot().value("apoLoaded").toBool(); }

    // Reports a bundle runs beyond the platform's own, and the router's setup (set before start).
    QList<services::SystemCommand> extraBundleCommands;
    services::BackendRouter::Environment routerEnvironment;
    // The devices of the module and the engine alike; empty: the demo microphone (set before start).
    QString deviceFixture;
    // A page channel the test plays instead of the WebSocket transport (set before start).
    web::IUiTransport* page = nullptr;
    // More arguments of the engine stand-in (set before start), such as its monitor files.
    std::vector<std::string> engineArgs;
    TempRoots roots;
    AudioEngineProcess engine;
    QString programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
    QString token = web::makeSessionToken();
    http::StaticHttpServer http{programDir};
    DevicePluginManager plugins;
    web::WsServerTransport transport{0, token};
    std::unique_ptr<device::DeviceUiModule> module;
    services::SystemServices* services = nullptr;
    device::DeviceUiConfig config;
};

}  // namespace kavo::test
