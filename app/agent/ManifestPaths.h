#pragma once
// Resolves a path the runtime manifest names, relative to the program folder, falling back to
// the built-in path when the manifest's one does not exist.

#include <QString>

namespace kavo::agent {

enum class PathKind { File, Folder };

// The absolute path that exists (the manifest's first, else the fallback, logged as info), or
// empty after the critical line "<label> not found. manifest=... fallback=...".
QString resolveManifestPathWithFallback(const QString& programDir, const QString& manifestValue,
                                        const QString& fallback, PathKind kind, const QString& label);

}  // namespace kavo::agent
