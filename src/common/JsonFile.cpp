#include "common/JsonFile.h"

#include "common/AtomicFile.h"
#include "common/JsonDepthQt.h"

#include <QFile>
#include <QJsonDocument>

namespace kavo {

QJsonObject readJsonObject(const QString& path, bool* ok) {
    if (ok) *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QJsonParseError error{};
    const QJsonDocument doc = kavo::parseJsonBounded(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
    if (ok) *ok = true;
    return doc.object();
}

bool writeJsonObject(const QString& path, const QJsonObject& object) {
    // Qt's indented form uses four blanks, keeps keys sorted and ends with a newline.
    return writeFileAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Indented));
}

}  // namespace kavo
