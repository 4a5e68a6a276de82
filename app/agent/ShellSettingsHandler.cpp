#include "ShellSettingsHandler.h"

#include "platform/Autostart.h"

#include <QDebug>
#include <QJsonValue>

#include <cmath>

namespace kavo::agent {

namespace {
// Once per process a kept entry is rewritten, so it names this executable's current path.
bool g_autostartRefreshed = false;
}  // namespace

bool launchOnStartValue(const QJsonObject& global) {
    const QJsonValue value = global.value("launchOnStart");
    if (value.isBool()) return value.toBool();
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return number != 0 && std::trunc(number) == number;
}

ShellSettingsHandler::ShellSettingsHandler(AgentTray& tray, QString runValueName)
    : tray_(tray), runValueName_(std::move(runValueName)), autostart_(isAutostartEnabled(runValueName_)) {}

void ShellSettingsHandler::apply(const QJsonObject& shellDocument) {
    const QJsonObject global = shellDocument.value("global").toObject();
    const QString language = global.value("language").toString();
    if (language != lastLanguage_) {
        lastLanguage_ = language;
        tray_.setTexts(applyTrayLanguage(language));
    }

    // A document that did not load says nothing about autostart; reading it as "off" would
    // remove the user's entry.
    if (shellDocument.isEmpty()) return;
    const bool wanted = launchOnStartValue(global);
    if (wanted != autostart_) {
        // The state follows the entry: a write that failed is tried again with the next change.
        const char* state = wanted ? "enabled" : "disabled";
        if (setAutostartEnabled(wanted, runValueName_)) {
            autostart_ = wanted;
            qInfo().noquote() << QStringLiteral("autostart %1 (registry Run -> KavoAgent)").arg(state);
        } else {
            qWarning().noquote() << QStringLiteral("autostart %1 failed, tried again with the next change").arg(state);
        }
    } else if (wanted && !g_autostartRefreshed) {
        g_autostartRefreshed = true;
        setAutostartEnabled(true, runValueName_);
    }
}

}  // namespace kavo::agent
