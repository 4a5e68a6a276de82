#pragma once
// Replacing a file whole: the bytes go to a temporary file beside the target, which is renamed
// over it only once every byte was written, so a reader sees the old file or the new one and a
// failed write leaves the old file intact.

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace kavo {

// `permissions`, when given, are set on the new file before any byte goes into it. The folder
// must exist.
bool writeFileAtomically(const QString& path, const QByteArray& bytes,
                         QFileDevice::Permissions permissions = {});

}  // namespace kavo
