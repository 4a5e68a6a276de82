/*
 * Cuts request paths into segments and picks from them the parameter and module names for log
 * lines, and renders JSON values as text.
 */
#include "services/ApoPathText.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kavo::services {

QStringList apoPathSegments(const QString& path) {
    QStringList segments;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) segments << trimmed;
    }
    return segments;
}

QString apoParamName(const QString& path) {
    const QStringList segments = apoPathSegments(path);
    return segments.isEmpty() ? QStringLiteral("unknown") : segments.last();
}

QString apoModuleName(const QString& path) {
    const QStringList segments = apoPathSegments(path);
    if (segments.size() < 4) return QStringLiteral("unknown");
    const qsizetype profiles = segments.indexOf(QStringLiteral("profiles"));
    // In "/apo/profiles/p1/EqChain/gain" "profiles" is at 1, so the module is segment 3 and reads
    // "eq"; "/apo/a/b/c" has no "profiles" and gives "b".
    if (profiles < 0 || profiles + 2 >= segments.size()) return segments.at(segments.size() - 2);
    const QString& module = segments.at(profiles + 2);
    return module == QStringLiteral("EqChain") ? QStringLiteral("eq") : module;
}

QString jsonValueLogText(const QJsonValue& value) {
    // A JSON document holds an object or an array, not a bare value, hence the array around it.
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

}  // namespace kavo::services
