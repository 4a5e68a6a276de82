#pragma once
// The built-in default profile (every DSP parameter with its default) and the ways the shipped
// default-configuration document is layered over it.

#include <QJsonObject>
#include <QString>

namespace kavo::talumam1 {

// The ten module objects with their built-in defaults; a new object on every call.
QJsonObject buildDefaultProfile();

// A file's JSON object; an empty object for a blank path or any failure. Logs nothing.
QJsonObject readJsonObjectFile(const QString& path);

QJsonObject defaultProfileFromDocument(const QJsonObject& document);
QJsonObject buildProfileTemplate(const QJsonObject& document);
QJsonObject eqResetTemplate(const QJsonObject& document);

// Fills members missing from `base` with those of `source`, recursively; never replaces a value.
// `changed` is only ever set.
QJsonObject mergeJsonObjects(const QJsonObject& base, const QJsonObject& source, bool* changed = nullptr);

}  // namespace kavo::talumam1
