/*
 * Turns the manifest's value and the fallback into full, cleaned paths by the same rules and
 * returns the first one that exists as the wanted kind.
 */
#include "ManifestPaths.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace kavo::agent {

namespace {

QString absoluteIn(const QString& programDir, const QString& value) {
    const QString path = value.trimmed();
    // A blank value stays empty; joined to the folder it would name the program folder itself,
    // which exists and would be accepted.
    if (path.isEmpty()) return {};
    // With the program folder /opt/kavo, "../share/a.json" becomes /opt/share/a.json, while
    // "/etc/a.json" ignores the folder.
    return QDir::cleanPath(QDir::isRelativePath(path) ? QDir(programDir).filePath(path) : QFileInfo(path).absoluteFilePath());
}

bool existsAs(const QString& path, PathKind kind) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return kind == PathKind::Folder ? info.isDir() : info.exists();
}

}  // namespace

QString resolveManifestPathWithFallback(const QString& programDir, const QString& manifestValue,
                                        const QString& fallback, PathKind kind, const QString& label) {
    const QString fromManifest = absoluteIn(programDir, manifestValue);
    const QString fromFallback = absoluteIn(programDir, fallback);
    if (existsAs(fromManifest, kind)) return fromManifest;
    if (existsAs(fromFallback, kind)) {
        qInfo().noquote() << QStringLiteral("%1 resolved from fallback: %2").arg(label, fromFallback);
        return fromFallback;
    }
    qCritical().noquote() << QStringLiteral("%1 not found. manifest=%2 fallback=%3").arg(label, fromManifest, fromFallback);
    return {};
}

}  // namespace kavo::agent
