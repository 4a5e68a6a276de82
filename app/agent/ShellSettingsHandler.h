#pragma once
// Applies the shell document's "language" to the tray's texts and its "launchOnStart" to the
// autostart entry, each time the document changes.

#include "AgentTray.h"

#include <QJsonObject>
#include <QString>

namespace kavo::agent {

// "launchOnStart" as the handler reads it: a boolean as itself, a whole non-zero number as on,
// anything else (fractions, texts, a missing key) as off.
bool launchOnStartValue(const QJsonObject& global);

class ShellSettingsHandler {
public:
    ShellSettingsHandler(AgentTray& tray, QString runValueName);

    void apply(const QJsonObject& shellDocument);

private:
    AgentTray& tray_;
    QString runValueName_;
    QString lastLanguage_ = QStringLiteral("__unset__");  // no document holds it: the first apply sets the texts
    bool autostart_;
};

}  // namespace kavo::agent
