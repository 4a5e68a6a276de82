/*
 * Carries out the single steps of a diagnostics bundle: copying files, running commands, and
 * writing down what they print. Outcomes are noted in the caller's Lists instead of ending the
 * work, so an absent log or a failed command leaves the other steps free to go on. Logs and
 * parameter files pass through copyFileIfExists, which checks where a file really lies before
 * copying it. Command output and the endpoint list are built in memory and handed to writeWhole,
 * which removes a file it could not write completely.
 */
#include "services/DiagnosticsSteps.h"

#include "common/JsonFile.h"
#include "web/AgentEndpoint.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

namespace kavo::services::diagnostics {
namespace {

// Lies inside `root` once every link of both is resolved.
bool insideFolder(const QString& canonicalFile, const QString& root) {
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    // An absent root resolves to an empty path and contains nothing. The added '/' keeps out
    // neighbours that share a prefix: with root /a/logs, /a/logs/x.log is inside and
    // /a/logs-old/x.log is not.
    return !canonicalRoot.isEmpty() && canonicalFile.startsWith(canonicalRoot + QLatin1Char('/'));
}

bool writeWhole(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // QFile buffers what it is given, so a full disk may show only at the flush; both results
    // count.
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
    // Links are followed here, so a link to nothing counts as missing, and so does a folder.
    if (!info.exists() || !info.isFile()) {
        lists.missing.append(source);
        return false;
    }
    // The checks and the copy below all use this resolved path, so the file that is copied is the
    // one that was checked, not whatever `source` links to.
    const QString canonical = info.canonicalFilePath();
    if (!insideFolder(canonical, allowedRoot)) {
        lists.missing.append(source + QStringLiteral(": not copied, it lies outside ") + allowedRoot);
        return false;
    }
    // Compared by resolved path, so the endpoint file is recognised under another name too. When
    // it does not exist its path is empty and matches nothing that got this far.
    if (canonical == QFileInfo(web::agentEndpointFilePath()).canonicalFilePath()) {
        lists.missing.append(source + QStringLiteral(": not copied, it holds the agent's token"));
        return false;
    }
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // QFile::copy refuses to overwrite, so an earlier file at the destination has to go first.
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
    // QDir::Time puts the newest first. Only successful copies count towards the limit: with a
    // limit of 8 and nine logs of which the newest is refused, the other eight are copied.
    for (const QFileInfo& file : source.entryInfoList({QStringLiteral("*.log")}, QDir::Files, QDir::Time)) {
        if (copies == limit) break;
        if (copyFileIfExists(file.filePath(), destinationFolder + QLatin1Char('/') + file.fileName(), sourceFolder, lists))
            ++copies;
    }
}

void copyEffectParams(const QString& roamingRoot, const QString& programDataProductDir, const QString& destinationFolder,
                      Lists& lists) {
    // Folder names from a file: nothing that could climb out of the bundle or the roots.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_{}-][A-Za-z0-9_.{}-]*$"));
    // The first character may not be a dot and ".." is refused anywhere: "mic.v2" passes, while
    // ".hidden", "a/b", "a..b" and an empty name do not.
    const auto plain = [](const QString& name) { return plainName.match(name).hasMatch() && !name.contains(QLatin1String("..")); };
    const QString paramsFile = QStringLiteral("apo_params.json");
    QStringList deviceKeys;
    // Members of the wrong type read as empty values, and an empty name fails the test above, so a
    // malformed route is passed over.
    for (const QJsonValue& value : readJsonObject(roamingRoot + QStringLiteral("/apo_routes.json")).value("routes").toArray()) {
        const QString deviceKey = value.toObject().value("deviceKey").toString();
        const QString stableId = value.toObject().value("stableDeviceId").toString();
        if (!plain(deviceKey)) continue;
        // Noted before the stable id is tested, so a route with an unusable id still brings in the
        // shared copy of its key; routes with the same key add it once.
        if (!deviceKeys.contains(deviceKey)) deviceKeys << deviceKey;
        if (!plain(stableId)) continue;
        const QString relative = deviceKey + QLatin1Char('/') + stableId + QLatin1Char('/') + paramsFile;
        copyFileIfExists(roamingRoot + QLatin1Char('/') + relative, destinationFolder + QLatin1Char('/') + relative, roamingRoot,
                         lists);
    }
    // The shared copy exists only while one device of its key is plugged in: not missing otherwise.
    for (const QString& deviceKey : deviceKeys) {
        const QString shared = programDataProductDir + QLatin1Char('/') + deviceKey + QLatin1Char('/') + paramsFile;
        if (QFileInfo(shared).isFile())
            copyFileIfExists(shared, destinationFolder + QStringLiteral("/shared/") + deviceKey + QLatin1Char('/') + paramsFile,
                             programDataProductDir, lists);
    }
}

bool runCommandToFile(const QString& outputFile, const SystemCommand& command, Lists& lists,
                      const std::atomic<bool>* cancel) {
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    // A command that reads its input gets end of file at once instead of waiting there until its
    // time-out.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(kStartTimeoutMs)) {
        lists.missing.append(outputFile + QStringLiteral(": failed to start"));
        return false;
    }
    // Waited for in short slices, so that a service going away does not wait for the command.
    const QDeadlineTimer deadline(command.timeoutMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired() && !cancelled())
        process.waitForFinished(50);
    // Taken before the kill: afterwards a killed command is no longer running either and would
    // pass for one that ended by itself.
    const bool finished = process.state() == QProcess::NotRunning;
    if (!finished) {
        process.kill();
        // kill() returns at once; this wait lets the process end and its last output arrive before
        // it is read below.
        process.waitForFinished(kKillWaitMs);
    }
    // Placed after the kill, so no command is left running, and before the write, so neither a
    // file nor a list entry comes of it.
    if (cancelled()) return false;

    QByteArray content = "$ " + command.program.toUtf8();
    for (const QString& argument : command.arguments) content += ' ' + argument.toUtf8();
    content += "\n\n" + process.readAllStandardOutput();
    if (const QByteArray errors = process.readAllStandardError(); !errors.isEmpty())
        content += "\n[stderr]\n" + errors;
    // The number means something only after a normal exit; a killed command is told apart by the
    // timedOut line, and the return value tests the exit status as well.
    content += "\n[exitCode] " + QByteArray::number(process.exitCode());
    content += finished ? "\n" : "\n[timedOut] true\n";
    // The lists speak of the file, the return value of the command: output of a command that
    // failed is still listed as copied.
    if (writeWhole(outputFile, content)) lists.copied.append(outputFile);
    else lists.missing.append(outputFile + QStringLiteral(": failed to write command output"));
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void writeEngineEndpoints(const QString& outputFile, const CaptureBackend& engine, Lists& lists) {
    // Laid out like a command's output. "end" closes a list that was obtained, even an empty one;
    // a failure gives an "[error]" line instead, and that file still counts as copied.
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
