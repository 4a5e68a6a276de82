#include "common/JsonFile.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

QJsonObject readJsonObject(const QString& path, bool* ok) {
    if (ok) *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
    if (ok) *ok = true;
    return doc.object();
}

bool writeJsonObject(const QString& path, const QJsonObject& object) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Qt's indented form uses four blanks, keeps keys sorted and ends with a newline.
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // A short write (full disk, size limit) only shows when the buffer is flushed, and Qt's commit
    // would still rename the truncated file into place: check the flush before committing.
    if (file.write(text) != text.size() || !file.flush() || file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
