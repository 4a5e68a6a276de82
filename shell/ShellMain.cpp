// KavoStudio: the product window. One per user; it waits for KavoAgent's endpoint (starting
// the agent once when there is none), shows the agent's start page and keeps the agent running.
//
// Exit codes: 0 when the window ran and closed, or when another start already has the window;
// 1 when no agent endpoint could be had.

#include "AgentEndpoint.h"
#include "EndpointWatchTask.h"
#include "ShellLog.h"
#include "UiClient.h"
#include "UiWindow.h"
#include "platform/UiSingleInstance.h"

#include "common/FolderRootsQt.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QThread>
#include <QWebEngineProfile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kavo;
using namespace kavo::shell;

constexpr int kEndpointReads = 50;
constexpr int kEndpointReadIntervalMs = 200;
const char* const kNoEndpointText = "无法连接 KavoAgent（端点文件缺失）";

// The browser engine reads these before it starts. Its sandbox is given up only where it
// cannot run (as root). A remote-debugging port exposes the page and its token to every local
// process, so there is one only when the setting KAVO_REMOTE_DEBUGGING_PORT names it.
void configureBrowserEngine() {
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("KAVO_REMOTE_DEBUGGING_PORT", &ok);
    if (ok && port > 0 && port < 65536)
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", QByteArray("127.0.0.1:") + QByteArray::number(port));
    else
        qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
}

// The engine and its helper processes log to standard error, warnings and worse, so that
// stream goes to chromium.log beside the shell log once the engine is about to start.
constexpr const char* kBrowserLogLevel = "--log-level=1";

void redirectBrowserLog() {
    const std::string folder = exeDirectory() + "/log/cefui";
    QDir().mkpath(QString::fromStdString(folder));
    const int fd = ::open((folder + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

bool waitForAgent(AgentEndpoint& endpoint) {
    if (readAgentEndpoint(endpoint)) return true;
    startAgent();
    for (int i = 0; i < kEndpointReads; ++i) {
        if (readAgentEndpoint(endpoint)) return true;
        QThread::msleep(kEndpointReadIntervalMs);
    }
    return false;
}

void reportNoEndpoint() {
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") {
        std::fprintf(stderr, "%s\n", kNoEndpointText);
        return;
    }
    QMessageBox::critical(nullptr, kWindowTitle, QString::fromUtf8(kNoEndpointText));
}

// Cache and page storage under <LOCALAPPDATA>/KavoStudio/cef-cache.
void placeBrowserStorage(QWebEngineProfile& profile) {
    const QString folder = roots::qt::localProductDir() + "/cef-cache";
    profile.setPersistentStoragePath(folder);
    profile.setCachePath(folder + "/Cache");
}

}  // namespace

int main(int argc, char** argv) {
    configureBrowserEngine();
    std::string logLevel = kBrowserLogLevel;
    std::vector<char*> args(argv, argv + argc);
    args.push_back(logLevel.data());
    int count = int(args.size());
    args.push_back(nullptr);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(count, args.data());
    // Hiding the window (the page's close) must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    platform::UiSingleInstance instance;
    if (instance.claim([](int ms) { QThread::msleep(ms); }) != platform::UiSingleInstance::Claim::First) return 0;

    AgentEndpoint endpoint;
    waitForAgent(endpoint);
    // A base without port or token still starts: the watchdog brings the rest.
    if (endpoint.httpBase.empty()) {
        reportNoEndpoint();
        return 1;
    }
    const std::string url = startUrl(endpoint.httpBase, endpoint.wsPort, endpoint.token);
    redirectBrowserLog();

    QWebEngineProfile profile(QStringLiteral("KavoStudio"));
    placeBrowserStorage(profile);
    UiClient client(shellLogPath(), &profile);
    client.setAgent(QString::fromStdString(endpoint.httpBase), QString::fromStdString(endpoint.token));
    client.log("boot url: " + maskTokenForLog(QString::fromStdString(url)));
    UiWindow window(&client);

    EndpointWatchTask watchdog(
        {readEndpointText, isAgentAlive, startAgent,
         [&](const std::string& httpBase, const std::string& token, const std::string& next) {
             client.setAgent(QString::fromStdString(httpBase), QString::fromStdString(token));
             client.page()->load(QUrl(QString::fromStdString(next)));
             return true;
         }},
        endpoint.wsPort, endpoint.token);
    QObject::connect(&window, &UiWindow::closeRequested, &watchdog, &EndpointWatchTask::stop);
    QObject::connect(&client, &UiClient::browserClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(&instance, &platform::UiSingleInstance::showRequested, &client, &UiClient::showFromTray);
    QObject::connect(&instance, &platform::UiSingleInstance::closeRequested, &window, &QWidget::close);

    client.start(QUrl(QString::fromStdString(url)));
    instance.listen();
    watchdog.start();
    return QApplication::exec();
}
