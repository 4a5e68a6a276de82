#pragma once
// The agent's tray icon and its menu: a disabled title, Open, Check for updates and Quit.
// The three action texts come from applyTrayLanguage when the shell settings are applied.

#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QAction;

namespace kavo::agent {

struct TrayTexts {
    QString open;
    QString checkForUpdates;
    QString quit;
    bool operator==(const TrayTexts&) const = default;
};

// Chinese (simplified and traditional) and Spanish by their exact names; English otherwise.
TrayTexts applyTrayLanguage(const QString& language);

QString trayTitle(const QString& appVersion);    // "KavoStudio <version>", or "KavoStudio dev"
QString trayToolTip(const QString& appVersion);  // "KAVO Studio <version>", or "KAVO Studio"

class AgentTray : public QObject {
    Q_OBJECT
public:
    explicit AgentTray(const QString& appVersion, QObject* parent = nullptr);

    void setTexts(const TrayTexts& texts);
    // Shows the icon; without a tray host (a bare session, the offscreen platform) the agent
    // runs on without one.
    void show();

    QMenu& menu() { return menu_; }

signals:
    void openRequested();  // Open, Check for updates, or a click on the icon
    void quitRequested();

private:
    QMenu menu_;
    QSystemTrayIcon icon_;
    QAction* open_;
    QAction* checkForUpdates_;
    QAction* quit_;
};

}  // namespace kavo::agent
