// KavoAgent: the background controller. Builds the agent in a fixed order, runs the event
// loop, and tears down again; every start-up failure ends the process with 1.

#include "AgentTray.h"
#include "ManifestPaths.h"
#include "ShellSettingsHandler.h"
#include "SingleInstanceGuard.h"
#include "UiShellLauncher.h"
#include "platform/TerminationSignals.h"
#include "platform/UiShellWindows.h"

#include "common/FileLogger.h"
#include "common/FolderRootsQt.h"
#include "common/RuntimeManifest.h"
#include "device/DeviceKeys.h"
#include "device/DeviceUiModule.h"
#include "services/SystemServices.h"
#include "http/StaticHttpServer.h"
#include "plugins/DevicePluginManager.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

using namespace kavo;

constexpr quint16 kPreferredWsPort = 17655;

// The loading page's address as KavoStudio opens it, port and token in the fragment.
QUrl uiAddress(const QUrl& loadingUrl, quint16 wsPort, const QString& token) {
    QUrl url = loadingUrl;
    url.setFragment(QStringLiteral("kavoWsPort=%1&kavoToken=%2").arg(wsPort).arg(token));
    return url;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    agent::SingleInstanceGuard guard("KavoAgentSingleton");
    if (!guard.isPrimary()) return 0;

    // The terminal's standard streams are already there; --console only adds the echo.
    if (QCoreApplication::arguments().contains("--console")) FileLogger::setConsoleEcho(true);

    const QString programDir = QCoreApplication::applicationDirPath();
    FileLogger::setLogDirectory(programDir + "/log/agent");
    FileLogger::instance().setInitialLevel(FileLogger::Debug);
    FileLogger::installMessageHandler();

    // Quit and the system's termination requests end alike: KavoStudio is asked to close its
    // windows (nothing waits for it), then the loop ends and the endpoint file goes. A request
    // that arrives during start-up waits for the loop.
    const auto quit = [&] {
        agent::closeUiShellWindows(programDir);
        QCoreApplication::quit();
    };
    agent::TerminationSignals termination;
    QObject::connect(&termination, &agent::TerminationSignals::terminationRequested, quit);

    QString manifestWarning;
    const RuntimeManifest manifest = loadRuntimeManifest(programDir, &manifestWarning);
    if (!manifestWarning.isEmpty()) qWarning().noquote() << manifestWarning;
    qInfo().noquote() << QStringLiteral("KavoAgent starting, appVersion=%1").arg(manifest.appVersion);

    const QString loadingEntry = agent::resolveManifestPathWithFallback(
        programDir, manifest.loadingEntry, "ui/loading.html", agent::PathKind::File, "loading entry");
    if (loadingEntry.isEmpty()) return 1;
    const QString pluginRoot = agent::resolveManifestPathWithFallback(
        programDir, manifest.pluginDevicesDir, "plugins/devices", agent::PathKind::Folder, "plugin devices root");
    if (pluginRoot.isEmpty()) return 1;

    // One per-start token admits the pages to the WebSocket and to the user's mic-test recordings.
    const QString token = web::makeSessionToken();
    http::StaticHttpServer httpServer(programDir);
    const QString mictestDir = roots::qt::localProductDir() + "/mictest";
    QDir().mkpath(mictestDir);
    httpServer.addMount("/mictest/", mictestDir, token);
    if (!httpServer.start(0)) {
        qCritical().noquote() << "HTTP server failed to start";
        return 1;
    }
    qInfo().noquote() << QStringLiteral("HTTP baseUrl: %1").arg(httpServer.baseUrl().toString());

    DevicePluginManager pluginManager;
    if (!pluginManager.initialize(pluginRoot, programDir, httpServer.baseUrl())) {
        qCritical().noquote() << "Failed to initialize plugin manager";
        return 1;
    }
    device::DeviceUiModule module(&pluginManager);
    module.adoptSystemServices(std::make_unique<services::SystemServices>(&module, &pluginManager));

    auto transport = std::make_unique<web::WsServerTransport>(kPreferredWsPort, token);
    // A busy preferred port is a warning: any free port serves, and the endpoint file names it.
    if (!transport->listen(web::WsServerTransport::OnFailure::FallBack)) {
        transport = std::make_unique<web::WsServerTransport>(0, token);
        if (!transport->listen()) {
            qCritical().noquote() << "WS transport failed to listen";
            return 1;
        }
        qWarning().noquote() << QStringLiteral("preferred WS port busy, using %1").arg(transport->port());
    }
    module.setTransport(transport.get());
    web::writeEndpointFile(transport->port(), token, httpServer.baseUrl());

    device::DeviceUiConfig config;
    config.loadingUrl = httpServer.baseUrl().resolved(QUrl(QDir::fromNativeSeparators(QDir(programDir).relativeFilePath(loadingEntry))));
    DevicePluginMetadata shell;
    if (!pluginManager.pluginMetadata("Shell", &shell) || shell.uiUrl.isEmpty()) {
        qCritical().noquote() << "Shell plugin metadata missing or uiUrl empty";
        QFile::remove(web::agentEndpointFilePath());  // no agent behind it
        return 1;
    }
    config.shellUrl = QUrl(shell.uiUrl);
    config.shellDefaultConfigPath = shell.defaultConfigPath;
    config.uiRootDir = QFileInfo(loadingEntry).absolutePath();
    config.knownDevices = pluginManager.knownDeviceUiMaps();
    config.scanIntervalMs = 800;
    config.appDir = programDir;
    config.baseUrl = httpServer.baseUrl();
    config.mictestDir = mictestDir;
    module.start(config);

    // Without KavoStudio the page can be opened in any browser; the token is this start's and
    // goes to the console only, never to the log.
    if (QCoreApplication::arguments().contains("--console") || ::isatty(STDOUT_FILENO)) {
        std::printf("KavoAgent UI: %s\n", uiAddress(config.loadingUrl, transport->port(), token).toString().toUtf8().constData());
        std::fflush(stdout);
    }

    agent::AgentTray tray(manifest.appVersion);
    QObject::connect(&tray, &agent::AgentTray::openRequested, [&] { agent::launchUiShell(programDir); });
    QObject::connect(&tray, &agent::AgentTray::quitRequested, quit);
    tray.show();

    const QString runValueName = manifest.appName.trimmed().isEmpty() ? QStringLiteral("KavoStudio") : manifest.appName.trimmed();
    agent::ShellSettingsHandler shellSettings(tray, runValueName);
    shellSettings.apply(module.cacheRoot(device::shellDeviceId()));
    QObject::connect(&module, &device::DeviceUiModule::cacheRootChanged, &app,
                     [&](const QString& deviceId, const QJsonObject& root) {
                         if (deviceId == device::shellDeviceId()) shellSettings.apply(root);
                     });

    const int result = QApplication::exec();
    QFile::remove(web::agentEndpointFilePath());
    return result;
}
