#include "common/AtomicFile.h"

#include <QSaveFile>

namespace kavo {

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // A short write (full disk, size limit) only shows when the buffer is flushed, and Qt's commit
    // would still rename the truncated file into place: check the flush before committing.
    if ((permissions.toInt() != 0 && !file.setPermissions(permissions)) || file.write(bytes) != bytes.size() ||
        !file.flush() || file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace kavo
