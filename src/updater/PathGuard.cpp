/*
 * Decides whether a path stays inside a folder: pathInside rejects unsuitable text first, then
 * isInsideFolder compares locations with links resolved. The answer reflects the links on disk at
 * the time of the call.
 */
#include "updater/PathGuard.h"

#include <QDir>
#include <QFileInfo>

namespace kavo::updater {

bool isInsideFolder(const QString& folder, const QString& path) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) return false;
    // Resolve the deepest part that exists (or is a link); what follows it cannot hold links yet.
    QString existing = QDir::cleanPath(path);
    QString rest;
    // With only /app present, /app/new/x ends as existing=/app and rest=/new/x. A dangling link
    // stops the walk, then fails to resolve.
    while (!QFileInfo(existing).exists() && !QFileInfo(existing).isSymLink()) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) return false;
        rest.prepend(existing.mid(slash));
        existing.truncate(slash);
    }
    const QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty()) return false;
    const QString full = resolved + rest;
    // The added slash keeps /app2/x from passing as inside /app.
    return full.startsWith(root + QLatin1Char('/')) && full.size() > root.size() + 1;
}

QString pathInside(const QString& folder, const QString& relative) {
    if (relative.isEmpty() || QDir::isAbsolutePath(relative)) return {};
    const QString cleaned = QDir::cleanPath(relative);
    if (cleaned == QLatin1String(".") || cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../")))
        return {};
    const QString joined = QDir::cleanPath(QDir(folder).absolutePath() + QLatin1Char('/') + cleaned);
    return isInsideFolder(folder, joined) ? joined : QString();
}

}  // namespace kavo::updater
