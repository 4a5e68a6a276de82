#pragma once
// The window's browser client: the shell log, the page (with its bridge and console), the
// window's show state, the page bridge's window commands, the user-interface scale and its
// keys, and the reload after a crashed renderer.

#include "PageBridge.h"
#include "ShellLog.h"
#include "ShellPage.h"
#include "UiScale.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QWebChannel;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWindow;

namespace kavo::shell {

class UiClient : public QObject {
    Q_OBJECT
public:
    UiClient(const QString& logPath, QWebEngineProfile* profile, QObject* parent = nullptr);
    ~UiClient() override;

    void log(const QString& message);
    ShellPage* page() const { return page_; }

    // The top-level window the bridge commands act on (nullptr clears it).
    void setWindow(QWidget* window);
    // The agent the page talks to: its HTTP base (the only origin browsed) and the token
    // (masked wherever the page's console repeats it).
    void setAgent(const QString& httpBase, const QString& token);

    // At window creation: the scale from the window's screen; returns the window-size ratio.
    double initUiScale();
    // Starts the browser on the URL: zoom, the screen watch, the latest show after 5 s.
    void start(const QUrl& url);

    void showWindowOnce();
    // A second start asked to see the window: show, restore, raise.
    void showFromTray();

    // One page bridge request.
    QueryReply onQuery(const QString& request);

    // How a drag on the page moves the window; the window system's own move unless a test says otherwise.
    void setStartMove(std::function<bool(QWindow*)> startMove) { startMove_ = std::move(startMove); }
    // Whether the desktop shows a system tray (where the agent's icon brings a hidden window
    // back); QSystemTrayIcon's answer unless a test says otherwise.
    void setTrayAvailable(std::function<bool()> trayAvailable) { trayAvailable_ = std::move(trayAvailable); }

    bool isShown() const { return shown_; }
    const UiScale& uiScale() const { return scale_; }

signals:
    // The page agreed to close (its unload handlers ran): the program may end.
    void browserClosed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onRenderProcessTerminated(int status, int exitCode);
    void logConsole(int level, const QString& message, const QString& source, int line);
    QString maskForLog(const QString& text) const;
    void applyUiZoom();
    void resizeWindowForScale();
    void followDpi();
    bool handleScaleKey(int key);
    // The window's screen: DPI (96 per device-independent pixel ratio 1) and physical width.
    void measureScreen(unsigned& dpi, int& physicalWidth) const;

    ShellLog log_;
    QPointer<QWidget> window_;
    bool shown_ = false;
    ShellPage* page_;
    QWebChannel* channel_;
    PageBridge* bridge_;
    UiScale scale_;
    QString token_;
    QTimer dpiWatch_;
    QTimer forceShow_;
    std::function<bool(QWindow*)> startMove_;
    std::function<bool()> trayAvailable_;
};

}  // namespace kavo::shell
