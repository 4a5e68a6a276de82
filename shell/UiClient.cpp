/*
 * Ties the embedded page to its window: it logs, answers the page's window commands, shows the
 * window and keeps zoom and size in step with the scale. The window is registered with setWindow
 * before initUiScale measures its screen; setAgent must precede start, because the page refuses
 * web addresses until it has an origin. After start, a loaded page or the forceShow_ timer shows
 * the window, whichever comes first. Screen changes found by the dpiWatch_ timer and the Ctrl keys
 * both update scale_, then reapply zoom and window size from it.
 */
#include "UiClient.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

#include <cmath>

namespace kavo::shell {

namespace {

constexpr int kDpiWatchMs = 1500;
constexpr int kForceShowMs = 5000;

const char* terminationText(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
    case QWebEnginePage::NormalTerminationStatus: return "normal termination";
    case QWebEnginePage::AbnormalTerminationStatus: return "abnormal termination";
    case QWebEnginePage::CrashedTerminationStatus: return "crashed";
    case QWebEnginePage::KilledTerminationStatus: return "killed";
    }
    return "unknown";
}

// The status a finished main-frame load reports: the HTTP code when there was an error
// response, 200 for a page that loaded, 0 when nothing came back.
int loadStatus(const QWebEngineLoadingInfo& info) {
    // The HTTP domain is tested first, so a 404 response reports 404, while a failed connection
    // falls through to 0.
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) return info.errorCode();
    return info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ? 200 : 0;
}

}  // namespace

UiClient::UiClient(const QString& logPath, QWebEngineProfile* profile, QObject* parent)
    : QObject(parent),
      log_(logPath),
      page_(new ShellPage(
          profile,
          [this](int level, const QString& message, const QString& source, int line) {
              logConsole(level, message, source, line);
          },
          this)),
      channel_(new QWebChannel(this)),
      bridge_(new PageBridge([this](const QString& request) { return onQuery(request); },
                             [this] {
                                 // windowHandle() is null until the window has a native window, so
                                 // an earlier drag does nothing.
                                 if (window_ && window_->windowHandle()) startMove_(window_->windowHandle());
                             },
                             this)),
      scale_(uiScaleFilePath(), [this](const QString& line) { log(line); }),
      startMove_([](QWindow* window) { return window->startSystemMove(); }),
      trayAvailable_([] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
    log("=== CefUiClient start ===");
    channel_->registerObject("kavoShell", bridge_);
    page_->setWebChannel(channel_);
    QWebEngineScript bridgeScript;
    bridgeScript.setName("kavo-page-bridge");
    bridgeScript.setSourceCode(PageBridge::pageScript());
    // Runs before the page's own scripts and in their world, so they can use what it defines from
    // their first line.
    bridgeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridgeScript.setWorldId(QWebEngineScript::MainWorld);
    bridgeScript.setRunsOnSubFrames(false);
    page_->scripts().insert(bridgeScript);

    connect(page_, &QWebEnginePage::loadingChanged, this, &UiClient::onLoadingChanged);
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                onRenderProcessTerminated(status, code);
            });
    connect(page_, &QWebEnginePage::windowCloseRequested, this, [this] {
        // Both timers stop first, so neither can resize or show the window while the program is
        // ending.
        dpiWatch_.stop();
        forceShow_.stop();
        log("browser closed -> quit message loop");
        emit browserClosed();
    });
    dpiWatch_.setInterval(kDpiWatchMs);
    connect(&dpiWatch_, &QTimer::timeout, this, &UiClient::followDpi);
    forceShow_.setSingleShot(true);
    forceShow_.setInterval(kForceShowMs);
    connect(&forceShow_, &QTimer::timeout, this, &UiClient::showWindowOnce);
    // Key presses go to the focused widget inside the web view, not to the window, so the filter
    // sits on the application and eventFilter picks out this window's.
    qApp->installEventFilter(this);
}

UiClient::~UiClient() {
    qApp->removeEventFilter(this);
}

void UiClient::log(const QString& message) {
    log_.log(message);
}

void UiClient::setWindow(QWidget* window) {
    window_ = window;
}

void UiClient::setAgent(const QString& httpBase, const QString& token) {
    page_->setAllowedOrigin(QUrl(httpBase));
    token_ = token;
}

void UiClient::start(const QUrl& url) {
    applyUiZoom();
    dpiWatch_.start();
    forceShow_.start();
    page_->load(url);
}

void UiClient::showWindowOnce() {
    // The page load and the 5 s timer both end up here and the first one wins. shown_ is never
    // cleared, so a reload does not bring back a window that was hidden to the tray.
    if (shown_ || !window_) return;
    shown_ = true;
    window_->show();
    log("window shown (first frame ready)");
}

void UiClient::showFromTray() {
    if (!window_) return;
    window_->show();
    shown_ = true;
    // Only the minimised flag is cleared, so a window that was maximised before comes back
    // maximised.
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
    log("window shown from tray");
}

QueryReply UiClient::onQuery(const QString& request) {
    if (!window_) return {true, false, {}, 1, "window not ready"};
    if (request == "window:minimize") {
        window_->showMinimized();
    } else if (request == "window:maximize") {
        if (window_->isMaximized())
            window_->showNormal();
        else
            window_->showMaximized();
    } else if (request == "window:close") {
        // A hidden window comes back from the agent's tray icon; where the desktop shows no
        // tray, nothing would bring it back, so it is minimised to the task bar instead.
        if (trayAvailable_()) {
            window_->hide();
            log("window hidden to tray");
        } else {
            window_->showMinimized();
            log("window minimised (no system tray)");
        }
    } else {
        return {};
    }
    return {true, true, "ok", 0, {}};
}

void UiClient::onLoadingChanged(const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus ||
        info.status() == QWebEngineLoadingInfo::LoadStoppedStatus)
        return;
    const int status = loadStatus(info);
    log(QStringLiteral("loadEnd status=%1 url=%2").arg(status).arg(maskTokenForLog(info.url().toString())));
    // A failed load does not show the window here; the timer set in start still does so after 5 s.
    if (status != 200) return;
    applyUiZoom();
    showWindowOnce();
}

// Reloads after any termination, the normal one included. The page is the timer's context object,
// so the pending reload is dropped if the page is destroyed first.
void UiClient::onRenderProcessTerminated(int status, int exitCode) {
    log(QStringLiteral("renderProcessTerminated status=%1 code=%2 msg=%3")
            .arg(status)
            .arg(exitCode)
            .arg(terminationText(QWebEnginePage::RenderProcessTerminationStatus(status))));
    // Reloading from inside the notification is too early for the engine.
    QTimer::singleShot(0, page_, [page = page_] { page->triggerAction(QWebEnginePage::Reload); });
}

void UiClient::logConsole(int level, const QString& message, const QString& source, int line) {
    log(QStringLiteral("[jsConsole][%1] %2 (%3:%4)").arg(level).arg(maskForLog(message), maskForLog(source)).arg(line));
}

// The page may print its own addresses, the WebSocket's "?token=" one among them.
QString UiClient::maskForLog(const QString& text) const {
    QString masked = maskTokenForLog(text);
    // An empty search text would match between all characters and fill the line with asterisks,
    // hence the test.
    if (!token_.isEmpty()) masked.replace(token_, QStringLiteral("***"));
    return masked;
}

void UiClient::measureScreen(unsigned& dpi, int& physicalWidth) const {
    const QScreen* screen = window_ && window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    // Without a screen the DPI is 0, which init() takes as no scaling and follow() ignores.
    if (!screen) {
        dpi = 0;
        physicalWidth = 0;
        return;
    }
    const double dpr = screen->devicePixelRatio();
    // A 4K screen at 150 % has ratio 1.5 and a logical width of 2560, giving 144 DPI and 3840
    // physical pixels.
    dpi = unsigned(std::lround(96 * dpr));
    physicalWidth = int(std::lround(screen->geometry().width() * dpr));
}

double UiClient::initUiScale() {
    unsigned dpi = 0;
    int width = 0;
    measureScreen(dpi, width);
    return scale_.init(dpi, width);
}

void UiClient::applyUiZoom() {
    // The engine already enlarges by the device pixel ratio, so the zoom is only the rest: scale
    // 1.5 on a 96 DPI screen needs 1.5, on a 144 DPI screen 1.
    if (scale_.realScale() > 0) page_->setZoomFactor(scale_.ratio());
}

void UiClient::resizeWindowForScale() {
    if (!window_ || window_->isMaximized() || scale_.realScale() <= 0) return;
    const QRect bounds = window_->geometry();
    const QScreen* screen = QGuiApplication::screenAt(bounds.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    window_->setGeometry(scaledWindowBounds(bounds, scale_.ratio(), screen->availableGeometry()));
}

void UiClient::followDpi() {
    unsigned dpi = 0;
    int width = 0;
    measureScreen(dpi, width);
    // An unchanged screen ends here, so the poll does not undo a size the user gave the window.
    if (!scale_.follow(dpi, width)) return;
    applyUiZoom();
    resizeWindowForScale();
}

bool UiClient::handleScaleKey(int key) {
    switch (key) {
    case Qt::Key_0:
        scale_.resetToAuto();
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        // At the last preset nothing changes, yet the key still counts as handled and does not
        // reach the page.
        if (!scale_.step(+1)) return true;
        break;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        if (!scale_.step(-1)) return true;
        break;
    default:
        return false;
    }
    applyUiZoom();
    resizeWindowForScale();
    return true;
}

// Ctrl with plus, minus or zero scales the page before the page sees the key.
bool UiClient::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !window_) return false;
    // Objects that are not widgets, and widgets of other windows, let the key pass untouched.
    const auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != window_) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!(key->modifiers() & Qt::ControlModifier)) return false;
    return handleScaleKey(key->key());
}

}  // namespace kavo::shell
