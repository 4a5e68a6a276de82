#pragma once
// The machine's own reports that a diagnostics bundle carries: each command's output goes into
// one file of the bundle. Programs are named by absolute path and run with their arguments as
// given, never through a shell.

#include <QList>
#include <QString>
#include <QStringList>

namespace kavo::services {

struct SystemCommand {
    QString outputFile;  // relative to the bundle folder
    QString program;     // absolute path
    QStringList arguments;
    int timeoutMs;
};

// This platform's table: sound cards and capture devices, USB devices, kernel, distribution.
QList<SystemCommand> diagnosticsSystemCommands();

}  // namespace kavo::services
