#pragma once
// Slash-separated paths into a settings document. A UI path (what the page sends) may lack the
// leading "/" and may be relative to the active profile; expandCachePath turns it into a document
// path from the root. Reads and writes work on copies; none of these trims its input.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace kavo::talumam1 {

QString normalizeCachePath(const QString& path);
QString expandCachePath(const QJsonObject& document, const QString& uiPath);

// Null when the path names nothing; the whole document for "" and "/".
QJsonValue valueAtPath(const QJsonObject& document, const QString& path);

// Creates objects and arrays on the way; an array index above 65535, and a write that would nest
// the document deeper than kavo::kMaxJsonDepth, are refused. The document changes only when true
// is returned.
bool setValueAtPath(QJsonObject& document, const QString& path, const QJsonValue& value);
bool setValueAtSegments(QJsonValue& node, const QStringList& segments, int depth, const QJsonValue& value);

// An object whose keys are all indexes in their plain decimal form (none above 65535) becomes an
// array of (largest index + 1) elements.
bool objectToIndexedArray(const QJsonObject& object, QJsonArray& out);

// A segment that converts whole to a base-10 32-bit integer of 0 or more is an array index.
bool numericSegment(const QString& segment, int* index = nullptr);

}  // namespace kavo::talumam1
