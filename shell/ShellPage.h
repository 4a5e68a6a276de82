#pragma once
// The window's page: it stays on the agent's own loopback origin, hands other http and https
// links to the desktop browser, and passes the page's console to the shell log.

#include <QUrl>
#include <QWebEnginePage>

#include <functional>

namespace kavo::shell {

class ShellPage : public QWebEnginePage {
    Q_OBJECT
public:
    using ConsoleLog = std::function<void(int level, const QString& message, const QString& source, int line)>;
    using OpenExternal = std::function<void(const QUrl&)>;

    ShellPage(QWebEngineProfile* profile, ConsoleLog console, QObject* parent = nullptr);

    // The agent's HTTP base; only its origin (scheme, host, port) is browsed in the window.
    void setAllowedOrigin(const QUrl& base);
    bool isAllowed(const QUrl& url) const;
    // Where foreign links go; the desktop's browser unless a test says otherwise.
    void setOpenExternal(OpenExternal open) { openExternal_ = std::move(open); }
    // A refused link, when it is http or https, goes to the desktop browser.
    void openOutside(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    ConsoleLog console_;
    OpenExternal openExternal_;
    QUrl origin_;
};

}  // namespace kavo::shell
