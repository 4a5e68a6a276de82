#include "UiShellLauncher.h"

#include "common/RuntimeManifest.h"

#include <QDir>
#include <QProcess>

namespace kavo::agent {

void launchUiShell(const QString& programDir) {
    QProcess::startDetached(QDir(programDir).filePath(programFileName("KavoStudio.exe")), {}, programDir);
}

}  // namespace kavo::agent
