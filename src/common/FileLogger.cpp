/*
 * Takes messages from Qt's handler or from direct calls, drops those above the current level and
 * appends the rest as formatted lines to a log file, which is opened by the first line that needs
 * it. Folder and file name are process-wide settings, while level, file and stream belong to the
 * single instance; one mutex guards them all. The on/off switches are atomics because they are set
 * and read without that mutex. The helpers that open, purge and close take no lock themselves, so
 * a method calling them while other threads may log must already hold it.
 */
#include "common/FileLogger.h"

#include "common/FolderRootsQt.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kavo {

namespace {

// Process-wide settings, kept outside the instance so they can be set before first use.
QString g_configuredFolder;
QString g_fixedFileName;
std::atomic<bool> g_qtLog{true};
std::atomic<bool> g_jsLog{true};
std::atomic<bool> g_consoleEcho{false};

// applicationDirPath needs the application object, so a line logged before that exists gets the
// folder from the executable's own path instead.
QString programFolder() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return kavo::roots::qt::toQString(kavo::roots::executableDir());
}

}  // namespace

FileLogger& FileLogger::instance() {
    static FileLogger logger;
    return logger;
}

FileLogger::~FileLogger() { closeFile(); }

void FileLogger::setLogDirectory(const QString& folder) {
    FileLogger& self = instance();
    QMutexLocker lock(&self.mutex_);
    self.folderInUse_.clear();
    g_configuredFolder = QDir::fromNativeSeparators(folder).replace('\\', '/').trimmed();
}

void FileLogger::setLogFileName(const QString& name) {
    FileLogger& self = instance();
    QMutexLocker lock(&self.mutex_);
    // Closing here makes the next written line open a file under the new name; an empty name
    // brings back the time-stamped one.
    self.closeFile();
    self.fileNameInUse_.clear();
    g_fixedFileName = name.trimmed();
}

// The start-up level and later changes set the same level.
void FileLogger::setInitialLevel(int level) { setLevel(level); }

void FileLogger::setLevel(int level) {
    QMutexLocker lock(&mutex_);
    level_ = level;
}

int FileLogger::level() const {
    QMutexLocker lock(&mutex_);
    return level_;
}

// Numbers outside the five levels become Info: 7 and -1 both give 2, while 0, 1, 3 and 4 stay as
// they are.
int FileLogger::normalizeLevel(int level) {
    switch (level) {
    case Error:
    case Warn:
    case Debug:
    case Trace:
        return level;
    default:
        return Info;
    }
}

QString FileLogger::levelName(int level) {
    switch (level) {
    case Error: return QStringLiteral("ERROR");
    case Warn: return QStringLiteral("WARN");
    case Info: return QStringLiteral("INFO");
    case Debug: return QStringLiteral("DEBUG");
    case Trace: return QStringLiteral("TRACE");
    default: return QStringLiteral("UNKNOWN");
    }
}

void FileLogger::setQtLogEnabled(bool enabled) { g_qtLog = enabled; }
void FileLogger::setJsLogEnabled(bool enabled) { g_jsLog = enabled; }
void FileLogger::setConsoleEcho(bool enabled) { g_consoleEcho = enabled; }

void FileLogger::installMessageHandler() { qInstallMessageHandler(&FileLogger::messageHandler); }

void FileLogger::messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_qtLog) {
        int level = Info;
        QString text = message;
        switch (type) {
        case QtDebugMsg:
            // Qt has no trace type, so a debug message marked this way is raised to Trace and
            // loses the seven-character mark: "[TRACE] tick" is logged as "tick".
            if (message.startsWith(QLatin1String("[TRACE]"))) {
                level = Trace;
                text = message.mid(7).trimmed();
            } else {
                level = Debug;
            }
            break;
        case QtInfoMsg: level = Info; break;
        case QtWarningMsg: level = Warn; break;
        case QtCriticalMsg:
        case QtFatalMsg: level = Error; break;
        }
        instance().write(level, text, context.file ? context.file : "", context.line,
                         context.function ? context.function : "");
    }
    // Outside the switch test, so a fatal message ends the process even with Qt logging off. With
    // it on, the line has been written first.
    if (type == QtFatalMsg) std::abort();
}

QString FileLogger::formatLine(const QString& time, int level, const char* file, int line, const QString& message) {
    QString out = QStringLiteral("[%1] ").arg(time);
    out += QStringLiteral("[%1] ").arg(levelName(level));
    const QString source = QString::fromUtf8(file ? file : "").replace('\\', '/');
    const QString name = QFileInfo(source).completeBaseName();
    if (!name.isEmpty()) {
        out += line > 0 ? QStringLiteral("[%1:%2] ").arg(name).arg(line) : QStringLiteral("[%1] ").arg(name);
    } else if (line > 0) {
        out += QStringLiteral("[%1] ").arg(line);
    }
    out += message;
    return out;
}

void FileLogger::write(int level, const QString& message, const char* file, int line, const char* function) {
    Q_UNUSED(function);  // the format has no function field
    QMutexLocker lock(&mutex_);
    // Higher numbers are less severe, so at level 2 a Debug line (3) is dropped. The switches
    // silence this method only when both are off.
    if (!(g_qtLog || g_jsLog) || level > level_) return;

    // A failed open leaves the file closed, so the next line that passes the filter tries the
    // whole sequence again; logging never stops the program over it.
    if (!file_.isOpen()) {
        folderInUse_ = configuredOrDefaultFolder();
        QDir().mkpath(folderInUse_);
        purgeOldLogs();
        openLogFile();
    }

    const QString text =
        formatLine(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), level, file, line,
                   message);
    if (file_.isOpen() && stream_) {
        *stream_ << text << '\n';
        // Warnings and errors go to the file at once, so they survive a crash right after; less
        // severe lines may wait in the buffers.
        if (level <= Warn) {
            stream_->flush();
            file_.flush();
        }
    }
    if (g_consoleEcho) {
        const QByteArray bytes = text.toUtf8();
        std::fprintf(stderr, "%s\n", bytes.constData());
        std::fflush(stderr);
    }
}

QString FileLogger::configuredOrDefaultFolder() const {
    return g_configuredFolder.isEmpty() ? programFolder() + QStringLiteral("/log") : g_configuredFolder;
}

void FileLogger::openLogFile() {
    closeFile();
    fileNameInUse_ = g_fixedFileName.isEmpty()
                         ? QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".log")
                         : g_fixedFileName;
    file_.setFileName(folderInUse_ + '/' + fileNameInUse_);
    // Append keeps earlier lines when the name is already in use, as with a fixed name or two
    // starts within one second.
    bool ok = file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    // The program's folder may not be writable, so the default location has a per-user substitute.
    // A configured folder gets none: if it fails, no file is opened.
    if (!ok && g_configuredFolder.isEmpty()) {
        const QString fallback = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        if (!fallback.isEmpty()) {
            folderInUse_ = fallback + QStringLiteral("/log");
            QDir().mkpath(folderInUse_);
            file_.setFileName(folderInUse_ + '/' + fileNameInUse_);
            ok = file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
        }
    }
    if (ok) {
        stream_ = std::make_unique<QTextStream>(&file_);
        stream_->setEncoding(QStringConverter::Utf8);
    }
}

void FileLogger::purgeOldLogs() const {
    const QString folder = configuredOrDefaultFolder();
    const QDir dir(folder);
    if (!dir.exists()) return;
    // Age counts from the last write, not from the date in the name. This runs before the open, so
    // a log still held open by this instance is not among the candidates.
    const QDateTime limit = QDateTime::currentDateTime().addDays(-2);
    const QFileInfoList entries = dir.entryInfoList({QStringLiteral("*.log")}, QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo& info : entries) {
        if (info.lastModified() < limit) QFile::remove(info.absoluteFilePath());
    }
}

void FileLogger::flush() {
    QMutexLocker lock(&mutex_);
    // Text passes through two buffers, the stream's and then the file's, so they must be emptied
    // in this order.
    if (stream_) stream_->flush();
    if (file_.isOpen()) file_.flush();
}

void FileLogger::closeFile() {
    // The stream writes into file_, so it is emptied and destroyed before the file closes;
    // otherwise its last lines would have nowhere to go.
    if (stream_) stream_->flush();
    stream_.reset();
    if (file_.isOpen()) {
        file_.flush();
        file_.close();
    }
}

}  // namespace kavo
