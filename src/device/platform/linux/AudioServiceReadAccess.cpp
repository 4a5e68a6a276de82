/*
 * Checks and sets file modes with stat and chmod, both working from the bits that
 * audioServiceReadMode names. A false result with no error text means that the bits are missing,
 * which grantAudioServiceRead can then add.
 */
#include "device/platform/AudioServiceReadAccess.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kavo::device::platform {

int audioServiceReadMode(bool folder) { return folder ? 0700 : 0644; }

bool hasAudioServiceRead(const QString& path, bool folder, QString* error) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (error) *error = QStringLiteral("stat failed: %1").arg(formatSystemError(errno));
        return false;
    }
    // Another account's object is not ours to change, and the audio side must not trust it.
    if (st.st_uid != ::geteuid()) {
        if (error) *error = QStringLiteral("owned by uid %1").arg(st.st_uid);
        return false;
    }
    const int need = audioServiceReadMode(folder);
    // All the bits must be present: a file with mode 0600 has only part of 0644 and does not pass.
    return (int(st.st_mode) & need) == need;
}

bool grantAudioServiceRead(const QString& path, bool folder, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        if (error) *error = QStringLiteral("stat failed: %1").arg(formatSystemError(errno));
        return false;
    }
    // Bits are only added: 0600 becomes 0644, and a folder with 0750 stays 0750. The mask drops
    // the file-type bits that stat returns along with the permissions.
    const mode_t mode = (st.st_mode & 07777) | mode_t(audioServiceReadMode(folder));
    if (::chmod(native.constData(), mode) != 0) {
        if (error) *error = QStringLiteral("chmod failed: %1").arg(formatSystemError(errno));
        return false;
    }
    return true;
}

QString formatSystemError(int code) {
    const char* text = std::strerror(code);
    const QString message = text ? QString::fromLocal8Bit(text).trimmed() : QString();
    // The C library may answer an unknown code with a generic phrase that only repeats the number,
    // so it counts as no text.
    if (message.isEmpty() || message.startsWith(QLatin1String("Unknown error")))
        return QStringLiteral("errno=%1").arg(code);
    return QStringLiteral("errno=%1 (%2)").arg(code).arg(message);
}

}  // namespace kavo::device::platform
