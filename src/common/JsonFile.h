#pragma once
// The two JSON file helpers every document of the agent goes through.

#include <QJsonObject>
#include <QString>

namespace kavo {

// Reads one JSON object. `ok` (when given) is true only when the file was read, parsed and held
// an object; every failure gives an empty object. Nothing is logged: callers decide what it means.
QJsonObject readJsonObject(const QString& path, bool* ok = nullptr);

// Writes the object as indented JSON through a save file, so the target is replaced only when
// every byte was written; a failed write leaves the old file intact. The folder must exist.
bool writeJsonObject(const QString& path, const QJsonObject& object);

}  // namespace kavo
