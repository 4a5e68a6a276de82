#include "plugins/audio/core/DocumentPaths.h"

#include "common/JsonDepthQt.h"

namespace kavo::talumam1 {

namespace {

// A write through a larger index would pad the array with that many nulls, enough to exhaust
// memory on one page message; such a write is refused, as the settings store refuses it.
constexpr int kMaxArrayIndex = 65535;

}  // namespace

bool numericSegment(const QString& segment, int* index) {
    bool ok = false;
    const int value = segment.toInt(&ok, 10);
    if (!ok || value < 0) return false;
    if (index) *index = value;
    return true;
}

QString normalizeCachePath(const QString& path) {
    QString n = path.startsWith('/') ? path : QStringLiteral("/") + path;
    if (n == QLatin1String("/rnnoise")) return QStringLiteral("/Rnnoise");
    if (n.startsWith(QLatin1String("/rnnoise/"))) n.replace(0, 8, QStringLiteral("/Rnnoise"));
    return n;
}

QString expandCachePath(const QJsonObject& document, const QString& uiPath) {
    const QString n = normalizeCachePath(uiPath);
    if (n == QLatin1String("/activeProfile") || n == QLatin1String("/profiles") ||
        n.startsWith(QLatin1String("/profiles/")) || n.startsWith(QLatin1String("/global/"))) {
        return n;
    }
    const QString active = document.value(QStringLiteral("activeProfile")).toString().trimmed();
    return active.isEmpty() ? n : QStringLiteral("/profiles/") + active + n;
}

namespace {

QStringList splitPath(const QString& path) {
    const QString rest = path.startsWith('/') ? path.mid(1) : path;
    return rest.split('/', Qt::SkipEmptyParts);
}

}  // namespace

QJsonValue valueAtPath(const QJsonObject& document, const QString& path) {
    if (path.isEmpty() || path == QLatin1String("/")) return document;
    const QStringList segments = splitPath(path);
    QJsonValue current = document;
    for (const QString& s : segments) {
        int index = 0;
        if (current.isArray() && numericSegment(s, &index)) {
            const QJsonArray array = current.toArray();
            if (index >= array.size()) return QJsonValue();
            current = array.at(index);
        } else if (current.isObject()) {
            const QJsonObject object = current.toObject();
            const auto it = object.constFind(s);
            if (it == object.constEnd()) return QJsonValue();
            current = it.value();
        } else {
            return QJsonValue();
        }
    }
    return current;
}

bool objectToIndexedArray(const QJsonObject& object, QJsonArray& out) {
    int largest = -1;
    for (auto it = object.begin(); it != object.end(); ++it) {
        int index = 0;
        // Only keys written as an index is ("1", never "01" or "+1") convert: two keys naming one
        // element would lose one of them, so such an object stays an object.
        if (!numericSegment(it.key(), &index) || index > kMaxArrayIndex || it.key() != QString::number(index)) return false;
        largest = qMax(largest, index);
    }
    QJsonArray array;
    for (int i = 0; i <= largest; ++i) array.append(QJsonValue());
    for (auto it = object.begin(); it != object.end(); ++it) {
        int index = 0;
        numericSegment(it.key(), &index);
        array.replace(index, it.value());
    }
    out = array;
    return true;
}

namespace {

// The empty container a missing child becomes: an array when the next segment is an index.
QJsonValue emptyChildFor(const QStringList& segments, int depth) {
    if (depth + 1 < segments.size() && numericSegment(segments[depth + 1])) return QJsonArray();
    return QJsonObject();
}

}  // namespace

bool setValueAtSegments(QJsonValue& node, const QStringList& segments, int depth, const QJsonValue& value) {
    if (depth < 0 || depth >= segments.size()) return false;
    const QString& s = segments[depth];
    const bool last = depth == segments.size() - 1;

    int index = 0;
    if (numericSegment(s, &index)) {
        if (node.isObject()) {
            QJsonArray converted;
            if (objectToIndexedArray(node.toObject(), converted)) node = converted;
        }
        if (node.isArray()) {
            if (index > kMaxArrayIndex) return false;
            QJsonArray array = node.toArray();
            while (array.size() <= index) array.append(QJsonValue());
            if (last) {
                array.replace(index, value);
            } else {
                QJsonValue child = array.at(index);
                if (!child.isObject() && !child.isArray()) child = emptyChildFor(segments, depth);
                if (!setValueAtSegments(child, segments, depth + 1, value)) return false;
                array.replace(index, child);
            }
            node = array;
            return true;
        }
    }

    QJsonObject object = node.isObject() ? node.toObject() : QJsonObject();
    if (last) {
        object.insert(s, value);
    } else {
        QJsonValue child = object.value(s);
        if (!child.isObject() && !child.isArray()) child = emptyChildFor(segments, depth);
        if (!setValueAtSegments(child, segments, depth + 1, value)) return false;
        object.insert(s, child);
    }
    node = object;
    return true;
}

bool setValueAtPath(QJsonObject& document, const QString& path, const QJsonValue& value) {
    if (path.isEmpty() || path == QLatin1String("/")) return false;
    const QStringList segments = splitPath(path);
    // The walk recurses once a segment, and a document deeper than the readers' bound could not
    // be read back after its save.
    if (segments.isEmpty() || !kavo::jsonPathWithinDepth(segments.size(), value)) return false;
    QJsonValue root = document;
    if (!setValueAtSegments(root, segments, 0, value) || !root.isObject()) return false;
    document = root.toObject();
    return true;
}

}  // namespace kavo::talumam1
