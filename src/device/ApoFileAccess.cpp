/*
 * Makes a file and its folder readable to the audio service, and logs the outcome without flooding
 * the log. The path entry point runs the same check-then-grant step on folder and file, and each
 * failed check or attempted grant ends in the logger. The logger's memory is static, so it spans
 * all callers for the life of the process.
 */
#include "device/ApoFileAccess.h"

#include "device/platform/AudioServiceReadAccess.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace kavo::device {

void healApoFileAcl(const QString& path, const QString& label) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // The folder is handled even when the file does not exist yet; neither result reaches the
    // caller.
    if (!folder.isEmpty()) ensureLocalServiceRead(folder, true, QStringLiteral("%1.dir").arg(label));
    if (info.exists()) ensureLocalServiceRead(info.absoluteFilePath(), false, QStringLiteral("%1.file").arg(label));
}

bool ensureLocalServiceRead(const QString& path, bool folder, const QString& scope) {
    // A missing path counts as success and logs nothing.
    if (!QFileInfo::exists(path)) return true;
    QString error;
    if (platform::hasAudioServiceRead(path, folder, &error)) return true;
    // An error here means the check itself failed, so the rights are unknown and no grant is
    // tried.
    if (!error.isEmpty()) {
        logApoAclSelfHeal(scope, path, false, false, error);
        return false;
    }
    const bool granted = platform::grantAudioServiceRead(path, folder, &error);
    logApoAclSelfHeal(scope, path, granted, granted, error);
    return granted;
}

void logApoAclSelfHeal(const QString& scope, const QString& path, bool succeeded, bool changed,
                       const QString& error, qint64 nowMs) {
    static QHash<QString, qint64> lastFailureMs;
    static QHash<QString, QString> lastReason;
    static QSet<QString> applied;
    const QString key = QStringLiteral("%1|%2").arg(scope, path);
    const QString nativePath = QDir::toNativeSeparators(path);
    if (!succeeded) {
        const qint64 now = nowMs < 0 ? QDateTime::currentMSecsSinceEpoch() : nowMs;
        // The same reason repeated after 30 s stays silent, after 60 s it is logged again; a new
        // reason is logged at once.
        if (now - lastFailureMs.value(key, 0) >= 60000 || lastReason.value(key) != error) {
            lastFailureMs.insert(key, now);
            lastReason.insert(key, error);
            qWarning().noquote() << QStringLiteral("[APO-ACL] self-heal failed scope=%1 path=%2 reason=%3")
                                        .arg(scope, nativePath, error.isEmpty() ? QStringLiteral("unknown") : error);
        }
        return;
    }
    // Later grants for the same scope and path are silent.
    if (changed && !applied.contains(key)) {
        applied.insert(key);
        // The right is a file mode here; the line says which.
        const bool folder = QFileInfo(path).isDir();
        // Base 8, zero-padded to four digits: 420 prints as 0644.
        qInfo().noquote() << QStringLiteral("[APO-ACL] self-heal applied scope=%1 path=%2 mode=%3")
                                 .arg(scope, nativePath)
                                 .arg(platform::audioServiceReadMode(folder), 4, 8, QLatin1Char('0'));
    }
}

}  // namespace kavo::device
