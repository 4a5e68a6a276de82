#include "services/DiagnosticsSteps.h"

#include "web/AgentEndpoint.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace kavo::services::diagnostics {
namespace {

// Lies inside `root` once every link of both is resolved.
bool insideFolder(const QString& canonicalFile, const QString& root) {
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    return !canonicalRoot.isEmpty() && canonicalFile.startsWith(canonicalRoot + QLatin1Char('/'));
}

bool writeWhole(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    if (file.write(bytes) == bytes.size() && file.flush()) return true;
    // A short write (full disk) must not pass for the command's output.
    file.close();
    file.remove();
    return false;
}

}  // namespace

QString ensureDirectory(const QString& path) {
    QDir().mkpath(path);
    return QFileInfo(path).absoluteFilePath();
}

bool copyFileIfExists(const QString& source, const QString& destination, const QString& allowedRoot, Lists& lists) {
    const QFileInfo info(source);
    if (!info.exists() || !info.isFile()) {
        lists.missing.append(source);
        return false;
    }
    const QString canonical = info.canonicalFilePath();
    if (!insideFolder(canonical, allowedRoot)) {
        lists.missing.append(source + QStringLiteral(": not copied, it lies outside ") + allowedRoot);
        return false;
    }
    if (canonical == QFileInfo(web::agentEndpointFilePath()).canonicalFilePath()) {
        lists.missing.append(source + QStringLiteral(": not copied, it holds the agent's token"));
        return false;
    }
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QFile::remove(destination);
    if (!QFile::copy(canonical, destination)) return false;
    lists.copied.append(destination);
    return true;
}

void copyNewestLogs(const QString& sourceFolder, const QString& destinationFolder, int limit, Lists& lists) {
    const QDir source(sourceFolder);
    if (!source.exists()) {
        lists.missing.append(sourceFolder);
        return;
    }
    int copies = 0;
    for (const QFileInfo& file : source.entryInfoList({QStringLiteral("*.log")}, QDir::Files, QDir::Time)) {
        if (copies == limit) break;
        if (copyFileIfExists(file.filePath(), destinationFolder + QLatin1Char('/') + file.fileName(), sourceFolder, lists))
            ++copies;
    }
}

void runCommandToFile(const QString& outputFile, const SystemCommand& command, Lists& lists,
                      const std::atomic<bool>* cancel) {
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(kStartTimeoutMs)) {
        lists.missing.append(outputFile + QStringLiteral(": failed to start"));
        return;
    }
    // Waited for in short slices, so that a service going away does not wait for the command.
    const QDeadlineTimer deadline(command.timeoutMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired() && !cancelled())
        process.waitForFinished(50);
    const bool finished = process.state() == QProcess::NotRunning;
    if (!finished) {
        process.kill();
        process.waitForFinished(kKillWaitMs);
    }
    if (cancelled()) return;

    QByteArray content = "$ " + command.program.toUtf8();
    for (const QString& argument : command.arguments) content += ' ' + argument.toUtf8();
    content += "\n\n" + process.readAllStandardOutput();
    if (const QByteArray errors = process.readAllStandardError(); !errors.isEmpty())
        content += "\n[stderr]\n" + errors;
    content += "\n[exitCode] " + QByteArray::number(process.exitCode());
    content += finished ? "\n" : "\n[timedOut] true\n";
    if (writeWhole(outputFile, content)) lists.copied.append(outputFile);
    else lists.missing.append(outputFile + QStringLiteral(": failed to write command output"));
}

void writeEngineEndpoints(const QString& outputFile, const CaptureBackend& engine, Lists& lists) {
    QByteArray content = "$ KavoAudioEngine list\n\n";
    QString error;
    if (const auto endpoints = engine.activeCaptureEndpoints(&error)) {
        for (const CaptureEndpoint& endpoint : *endpoints)
            content += "endpoint " + endpoint.id.toUtf8() + ' ' + endpoint.name.toUtf8() + '\n';
        content += "end\n";
    } else {
        content += "[error] " + error.toUtf8() + '\n';
    }
    if (writeWhole(outputFile, content)) lists.copied.append(outputFile);
    else lists.missing.append(outputFile + QStringLiteral(": failed to write command output"));
}

}  // namespace kavo::services::diagnostics
