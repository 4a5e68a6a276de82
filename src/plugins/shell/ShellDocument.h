#pragma once
// The "__shell__" settings document (ShellCacheRoot): the application's global settings under
// "global" and the scene profiles whose "bindings" the device plug-ins write. These functions keep
// it in a shape every reader can rely on, without dropping what other writers put in.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace kavo::shell {

// The language names the agent's tray knows; the page offers these.
QStringList supportedLanguages();

// `current` with every global setting valid (from `current`, else `defaults`, else built in),
// at least one scene profile (from `defaults` when `current` has none), a profile order that
// lists each profile once and an active profile that exists. Members it does not know stay.
QJsonObject normalizeShellDocument(const QJsonObject& current, const QJsonObject& defaults);

// The form to store: the document without the host's transient "deviceId".
QJsonObject shellStorageForm(const QJsonObject& current);

// Sets one value by path: "/global/<setting>" (checked against the setting's type),
// "/global/update" (any object, the updater's state), "/activeProfile" (an existing scene
// profile) or "/profiles/<id>/name" (a non-empty text). On false `out` is untouched and `error`
// says why.
bool setShellValue(const QJsonObject& current, const QString& path, const QJsonValue& value,
                   QJsonObject* out, QString* error);

// Reads one value by path through objects and arrays.
bool shellValueAt(const QJsonObject& root, const QString& path, QJsonValue* out);

// What the page shows: the normalised document plus the choices it offers.
QJsonObject shellStatePayload(const QJsonObject& root);

}  // namespace kavo::shell
