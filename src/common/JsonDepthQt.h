#pragma once
// The Qt face of JsonDepth.h: QJsonDocument::fromJson behind the nesting bound. A text nested too
// deeply is refused as Qt's own parser refuses one beyond its limit, with
// QJsonParseError::DeepNesting, so callers report it through the error text they already print.

#include "common/JsonDepth.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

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

}  // namespace kavo
