#pragma once
// The process-wide log of KavoAgent and KavoUpdater. It sits behind the Qt message handler, so
// every qDebug/qInfo/qWarning/qCritical of the program, with its source file and line, becomes
// one line in a dated log file:
//   [yyyy-MM-dd HH:mm:ss.zzz] [LEVEL] [SourceBaseName:line] message

#include <QFile>
#include <QMutex>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

#include <memory>

namespace kavo {

class FileLogger {
public:
    enum Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

    static FileLogger& instance();

    static void setLogDirectory(const QString& folder);
    static void setLogFileName(const QString& name);
    void setInitialLevel(int level);
    void setLevel(int level);
    int level() const;
    static int normalizeLevel(int level);
    static QString levelName(int level);

    static void setQtLogEnabled(bool enabled);
    static void setJsLogEnabled(bool enabled);
    static void setConsoleEcho(bool enabled);

    static void installMessageHandler();
    static void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    void write(int level, const QString& message, const char* file, int line, const char* function);
    // Puts every line written so far into the file, for a reader such as a diagnostics bundle.
    void flush();

    // The line as written, without the time field's clock: exposed so the format has one home.
    static QString formatLine(const QString& time, int level, const char* file, int line, const QString& message);

private:
    FileLogger() = default;
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    void openLogFile();
    void purgeOldLogs() const;
    void closeFile();
    QString configuredOrDefaultFolder() const;

    mutable QMutex mutex_;
    QFile file_;
    std::unique_ptr<QTextStream> stream_;
    int level_ = Debug;
    QString folderInUse_;
    QString fileNameInUse_;
};

}  // namespace kavo
