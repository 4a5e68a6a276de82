#pragma once
// How request paths and values read in the agent's log lines about the effect.

#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace kavo::services {

// The path split at "/", each part trimmed, empty parts skipped.
QStringList apoPathSegments(const QString& path);
// The last segment, or "unknown".
QString apoParamName(const QString& path);
// The unit a path addresses: the segment two places after "profiles" ("EqChain" reads "eq"),
// else the second-to-last segment; "unknown" for paths of fewer than four segments.
QString apoModuleName(const QString& path);
// The value as a one-element compact JSON array: 0.5 -> "[0.5]", true -> "[true]".
QString jsonValueLogText(const QJsonValue& value);

}  // namespace kavo::services
