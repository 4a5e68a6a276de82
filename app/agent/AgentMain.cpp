// KavoAgent: the background controller. Builds the agent in a fixed order, runs the event
// loop, and tears down again; every start-up failure ends the process with 1.

#include "AgentTray.h"
#include "ManifestPaths.h"
#include "SingleInstanceGuard.h"
#include "UiShellLauncher.h"
#include "platform/TerminationSignals.h"
#include "platform/UiShellWindows.h"

#include "common/FileLogger.h"
#include "common/FolderRootsQt.h"
#include "common/RuntimeManifest.h"
#include "http/StaticHttpServer.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <memory>

namespace {

using namespace kavo;

constexpr quint16 kPreferredWsPort = 17655;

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

    auto transport = std::make_unique<web::WsServerTransport>(kPreferredWsPort, token);
    if (!transport->listen()) {
        transport = std::make_unique<web::WsServerTransport>(0, token);
        if (!transport->listen()) {
            qCritical().noquote() << "WS transport failed to listen";
            return 1;
        }
        qWarning().noquote() << QStringLiteral("preferred WS port busy, using %1").arg(transport->port());
    }
    web::writeEndpointFile(transport->port(), token, httpServer.baseUrl());

    agent::AgentTray tray(manifest.appVersion);
    QObject::connect(&tray, &agent::AgentTray::openRequested, [&] { agent::launchUiShell(programDir); });
    QObject::connect(&tray, &agent::AgentTray::quitRequested, quit);
    tray.show();

    const int result = QApplication::exec();
    QFile::remove(web::agentEndpointFilePath());
    return result;
}
