/*
 * Decides where the embedded page may navigate and relays its console. A request passes through
 * isAllowed: a match loads in place, a refused main-frame address goes on to openOutside, and a
 * refused subframe is simply dropped. A window the page asks for gets a short-lived page that
 * feeds its first main-frame address to the same openOutside. Until setAllowedOrigin has been
 * given a valid base, only about: addresses load.
 */
#include "ShellPage.h"

#include <QDesktopServices>

namespace kavo::shell {

namespace {

// The console levels as the shell log has always written them (2 info, 3 warning, 4 error).
int logSeverity(QWebEnginePage::JavaScriptConsoleMessageLevel level) {
    switch (level) {
    case QWebEnginePage::InfoMessageLevel: return 2;
    case QWebEnginePage::WarningMessageLevel: return 3;
    case QWebEnginePage::ErrorMessageLevel: return 4;
    }
    return 2;
}

// A window a page asks for is never opened: its first address goes where a refused link goes.
class PopupCatcher : public QWebEnginePage {
public:
    PopupCatcher(QWebEngineProfile* profile, ShellPage* opener) : QWebEnginePage(profile, opener), opener_(opener) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        // deleteLater only takes effect once control is back in the event loop, so another request
        // can still arrive; handled_ keeps it from opening a second address.
        if (isMainFrame && !handled_) {
            handled_ = true;
            opener_->openOutside(url);
            deleteLater();
        }
        return false;
    }

private:
    ShellPage* opener_;
    bool handled_ = false;
};

}  // namespace

ShellPage::ShellPage(QWebEngineProfile* profile, ConsoleLog console, QObject* parent)
    : QWebEnginePage(profile, parent),
      console_(std::move(console)),
      openExternal_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

void ShellPage::setAllowedOrigin(const QUrl& base) {
    origin_ = base.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

bool ShellPage::isAllowed(const QUrl& url) const {
    if (url.scheme() == "about") return true;  // blank and srcdoc frames of the page itself
    // port(-1) gives -1 when the address names no port, so a base on 8080 refuses the same host on
    // 9000 or with no port written.
    return origin_.isValid() && url.scheme() == origin_.scheme() && url.host() == origin_.host() &&
           url.port(-1) == origin_.port(-1) && url.userInfo().isEmpty();
}

void ShellPage::openOutside(const QUrl& url) {
    if (url.scheme() == "http" || url.scheme() == "https") openExternal_(url);
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    if (isAllowed(url)) return true;
    if (isMainFrame) openOutside(url);
    return false;
}

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                         const QString& source) {
    console_(logSeverity(level), message, source, line);
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) {
    // The opener is the parent, so a catcher that never gets an address is still deleted with it.
    return new PopupCatcher(profile(), this);
}

}  // namespace kavo::shell
