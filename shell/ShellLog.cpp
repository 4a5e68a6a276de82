/*
 * Writes the shell's timestamped log lines and masks tokens in text meant for it; callers apply
 * the masking themselves, as log() writes messages unchanged.
 */
#include "ShellLog.h"

#include "AgentEndpoint.h"

#include <QDateTime>
#include <QDir>

namespace kavo::shell {

QString shellLogPath() {
    const QString folder = QString::fromStdString(exeDirectory()) + "/log/cefui";
    QDir().mkpath(folder);
    return folder + "/cefui.log";
}

QString maskTokenForLog(const QString& text) {
    static const QString key = QStringLiteral("kavoToken=");
    QString masked = text;
    // Handles every occurrence: "kavoToken=abc&x=1" becomes "kavoToken=***&x=1".
    for (qsizetype at = masked.indexOf(key); at >= 0; at = masked.indexOf(key, at)) {
        const qsizetype begin = at + key.size();
        qsizetype end = masked.indexOf('&', begin);
        if (end < 0) end = masked.size();
        masked.replace(begin, end - begin, QStringLiteral("***"));
        // Continues behind the three asterisks, since the replacement may have changed the text's
        // length and the old end no longer fits.
        at = begin + 3;
    }
    return masked;
}

ShellLog::ShellLog(const QString& path) : file_(path) {
    file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void ShellLog::log(const QString& message) {
    if (!file_.isOpen()) return;
    const QString line = "[" + QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss") + "] " + message + "\n";
    file_.write(line.toUtf8());
    file_.flush();
}

}  // namespace kavo::shell
