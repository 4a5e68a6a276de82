#pragma once
// The Qt face of JsonDepth.h: QJsonDocument::fromJson behind the nesting bound. A text nested too
// deeply is refused as Qt's own parser refuses one beyond its limit, with
// QJsonParseError::DeepNesting, so callers report it through the error text they already print.

#include "common/JsonDepth.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>

namespace kavo {

inline QJsonDocument parseJsonBounded(const QByteArray& bytes, QJsonParseError* error) {
    std::size_t at = 0;
    if (!jsonNestingWithin(std::string_view(bytes.constData(), std::size_t(bytes.size())), kMaxJsonDepth, &at)) {
        if (error) {
            error->error = QJsonParseError::DeepNesting;
            error->offset = int(at);
        }
        return {};
    }
    return QJsonDocument::fromJson(bytes, error);
}

// The levels of arrays and objects in a value (0 for a scalar); a value deeper than `limit`
// gives `limit` + 1, so the walk itself never goes deeper than that.
inline int jsonValueDepth(const QJsonValue& value, int limit = kMaxJsonDepth) {
    if (!value.isArray() && !value.isObject()) return 0;
    if (limit <= 0) return 1;  // deeper than asked: counting stops here
    int deepest = 0;
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray()) deepest = std::max(deepest, jsonValueDepth(item, limit - 1));
    } else {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) deepest = std::max(deepest, jsonValueDepth(it.value(), limit - 1));
    }
    return deepest + 1;
}

// Whether a value written `segments` levels below a document's top stays within the readers'
// bound, so that the document can still be read back once it is saved.
inline bool jsonPathWithinDepth(qsizetype segments, const QJsonValue& value) {
    return segments <= kMaxJsonDepth && segments + jsonValueDepth(value, kMaxJsonDepth) <= kMaxJsonDepth;
}

}  // namespace kavo
