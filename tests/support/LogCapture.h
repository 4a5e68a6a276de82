#pragma once
// Collects every Qt message written while it lives and passes none on; the handler before it
// comes back when it ends.

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kavo::test {

class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString text;
    };

    LogCapture() {
        current() = this;
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (current()) current()->entries_.append({type, text});
        });
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        QStringList texts;
        for (const Line& line : entries_) texts << line.text;
        return texts;
    }
    // A line that holds `text` anywhere.
    bool contains(const QString& text) const {
        for (const Line& line : entries_)
            if (line.text.contains(text)) return true;
        return false;
    }
    // A line of this level that starts with `prefix`.
    bool has(QtMsgType type, const QString& prefix) const {
        for (const Line& line : entries_)
            if (line.type == type && line.text.startsWith(prefix)) return true;
        return false;
    }
    int count(const QString& prefix) const {
        int n = 0;
        for (const Line& line : entries_) n += line.text.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // Every line with its level, for failure messages.
    QString dump() const {
        QStringList text;
        for (const Line& line : entries_) text << QString::number(line.type) + " " + line.text;
        return text.join('\n');
    }

private:
    static LogCapture*& current() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    QList<Line> entries_;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace kavo::test
