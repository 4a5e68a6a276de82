#pragma once
// Keeping paths that come from a package or a manifest inside the folder they belong to.

#include <QString>

namespace kavo::updater {

// `relative` joined under `folder` (absolute, "/"-separated), or empty when it is absolute, names
// the folder itself, climbs out with "..", or reaches outside through a symbolic link.
QString pathInside(const QString& folder, const QString& relative);

// True when the absolute `path` lies strictly inside `folder` once the symbolic links of its
// existing part are resolved. A dangling link counts as outside.
bool isInsideFolder(const QString& folder, const QString& path);

}  // namespace kavo::updater
