/*
 * Builds a tray menu whose actions start with empty texts and receive them later through setTexts,
 * so the language can change while the icon is up. Menu actions and icon clicks leave the class
 * only as openRequested and quitRequested, and whoever is connected decides what happens. The icon
 * stays hidden until show is called.
 */
#include "AgentTray.h"

#include <QAction>
#include <QDebug>
#include <QIcon>

namespace kavo::agent {

TrayTexts applyTrayLanguage(const QString& language) {
    if (language == QStringLiteral("简体中文")) return {"打开 KavoStudio", "检查更新", "退出"};
    if (language == QStringLiteral("繁體中文")) return {"開啟 KavoStudio", "檢查更新", "結束"};
    if (language == QStringLiteral("Español")) return {"Abrir KavoStudio", "Buscar actualizaciones", "Salir"};
    return {"Open KavoStudio", "Check for updates", "Quit"};
}

QString trayTitle(const QString& appVersion) {
    return QStringLiteral("KavoStudio %1").arg(appVersion.isEmpty() ? QStringLiteral("dev") : appVersion);
}

QString trayToolTip(const QString& appVersion) {
    return appVersion.isEmpty() ? QStringLiteral("KAVO Studio") : QStringLiteral("KAVO Studio %1").arg(appVersion);
}

AgentTray::AgentTray(const QString& appVersion, QObject* parent) : QObject(parent), icon_(QIcon(":/icons/app.ico")) {
    menu_.addAction(trayTitle(appVersion))->setEnabled(false);
    menu_.addSeparator();
    open_ = menu_.addAction(QString());
    checkForUpdates_ = menu_.addAction(QString());
    menu_.addSeparator();
    quit_ = menu_.addAction(QString());
    connect(open_, &QAction::triggered, this, &AgentTray::openRequested);
    connect(checkForUpdates_, &QAction::triggered, this, &AgentTray::openRequested);
    connect(quit_, &QAction::triggered, this, &AgentTray::quitRequested);
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as the right click that opens the context menu, must not open the
        // window as well.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit openRequested();
    });
    // QSystemTrayIcon does not take ownership of the menu. menu_ is declared before icon_, so it
    // is destroyed after the icon that points to it; keep that order.
    icon_.setContextMenu(&menu_);
    icon_.setToolTip(trayToolTip(appVersion));
}

void AgentTray::setTexts(const TrayTexts& texts) {
    open_->setText(texts.open);
    checkForUpdates_->setText(texts.checkForUpdates);
    quit_->setText(texts.quit);
}

void AgentTray::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qWarning().noquote() << "system tray not available; running without a tray icon";
        return;
    }
    icon_.show();
}

}  // namespace kavo::agent
