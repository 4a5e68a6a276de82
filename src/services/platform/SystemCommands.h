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
    // Runs only when the command before it ended in time with exit code 0 (for example a
    // question to a sound server that must answer first); skipped without a trace otherwise.
    bool afterSuccess = false;
};

// This platform's table: sound cards and capture devices, USB devices, kernel, distribution,
// and the sound server's state (server, sources, sinks) when one answers.
QList<SystemCommand> diagnosticsSystemCommands();

}  // namespace kavo::services
