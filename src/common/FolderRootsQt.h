/*
 * Wraps folder functions in inline ones of the same name that return a QString, so Qt code needs
 * no path conversion of its own. They share toQString, which reads the path as UTF-8 and turns an
 * empty path, such as a refused runtime folder, into an empty string.
 */
#pragma once
// Qt face of the folder roots (see FolderRoots.h): the same folders as QStrings.

#include "common/FolderRoots.h"

#include <QString>

namespace kavo::roots::qt {

inline QString toQString(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

inline QString localAppData() { return toQString(roots::localAppData()); }
inline QString roamingAppData() { return toQString(roots::roamingAppData()); }
inline QString programData() { return toQString(roots::programData()); }
inline QString localProductDir() { return toQString(roots::localProductDir()); }
inline QString roamingProductDir() { return toQString(roots::roamingProductDir()); }
inline QString programDataProductDir() { return toQString(roots::programDataProductDir()); }
inline QString runtimeDir() { return toQString(roots::runtimeDir()); }
inline QString namedObjectPath(const QString& windowsName) {
    return toQString(roots::namedObjectPath(windowsName.toStdString()));
}

}  // namespace kavo::roots::qt
