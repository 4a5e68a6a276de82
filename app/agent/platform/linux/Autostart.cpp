// The autostart entry is an XDG autostart file, $XDG_CONFIG_HOME/autostart/<name>.desktop.
#include "platform/Autostart.h"

#include "common/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kavo::agent {

namespace {

QString autostartFile(const QString& valueName) {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = QDir::homePath() + "/.config";
    return config + "/autostart/" + valueName + ".desktop";
}

// One quoted Exec argument: inside the quotes ", `, $ and \ are escaped with a backslash; then
// the value escapes every backslash once more and doubles "%" (field codes).
QString quotedExecArgument(const QString& argument) {
    QString quoted;
    for (const QChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted.replace('\\', "\\\\").replace('%', "%%");
    return '"' + quoted + '"';
}

}  // namespace

bool isAutostartEnabled(const QString& valueName) {
    return QFile::exists(autostartFile(valueName));
}

bool setAutostartEnabled(bool enabled, const QString& valueName) {
    const QString path = autostartFile(valueName);
    if (!enabled) return !QFile::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    const QByteArray text = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=" + valueName.toUtf8() + "\n"
                            "Exec=" + quotedExecArgument(QCoreApplication::applicationFilePath()).toUtf8() + " --autostart\n"
                            "X-GNOME-Autostart-enabled=true\n";
    return writeFileAtomically(path, text);
}

}  // namespace kavo::agent
