#pragma once
// Unpacking a package (zip or tar, any compression libarchive reads) into a folder. Every member
// must land inside the folder: absolute names, ".." and links that point out are refused.

#include <QString>

namespace kavo::updater {

bool extractArchiveInto(const QString& archivePath, const QString& folder, int timeoutMs, QString* error);

}  // namespace kavo::updater
