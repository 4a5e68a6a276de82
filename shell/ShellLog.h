#pragma once
// KavoStudio's own log, <program folder>/log/cefui/cefui.log: one line per message,
// "[yyyy-MM-dd HH:mm:ss] message", flushed at once, appended to and never truncated.

#include <QFile>
#include <QString>

namespace kavo::shell {

// <exeDirectory>/log/cefui/cefui.log; the folders are made when missing.
QString shellLogPath();

// The value after every "kavoToken=" (up to the next '&' or the end) becomes "***".
QString maskTokenForLog(const QString& text);

class ShellLog {
public:
    explicit ShellLog(const QString& path);

    // Does nothing when the file could not be opened: the shell runs without its log.
    void log(const QString& message);

private:
    QFile file_;
};

}  // namespace kavo::shell
