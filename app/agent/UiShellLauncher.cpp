/*
 * Joins the program folder with the UI program's file name and starts the result as a process
 * independent of the agent.
 */
#include "UiShellLauncher.h"

#include "common/RuntimeManifest.h"

#include <QDir>
#include <QProcess>

namespace kavo::agent {

QString uiShellProgram(const QString& programDir) {
    return QDir(programDir).filePath(programFileName("KavoStudio.exe"));
}

void launchUiShell(const QString& programDir) {
    QProcess::startDetached(uiShellProgram(programDir), {}, programDir);
}

}  // namespace kavo::agent
