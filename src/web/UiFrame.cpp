/*
 * Converts between WebSocket text and JSON objects, and builds and reads the two navigation
 * frames. It holds no state; the transport encodes on sending and decodes on receipt.
 */
#include "web/UiFrame.h"

#include "common/JsonDepthQt.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace kavo::web {

QByteArray encodeUiFrame(const UiFrame& frame) {
    return QJsonDocument(frame).toJson(QJsonDocument::Compact);
}

// On success `error` is left untouched, so only an empty result makes its text meaningful.
std::optional<UiFrame> decodeUiFrame(const QString& text, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = parseJsonBounded(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error) *error = parseError.errorString();
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (error) *error = doc.isArray() ? QStringLiteral("not a JSON object but an array") : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return doc.object();
}

UiFrame makeNavigateFrame(const QString& page, const QUrl& url, const QString& deviceId) {
    return UiFrame{{"op", kOpNavigate}, {"page", page}, {"url", url.toString()}, {"deviceId", deviceId}};
}

Navigated readNavigated(const UiFrame& frame) {
    const QJsonValue ok = frame.value("ok");
    // {"ok":false} gives false, while {"ok":0} gives true because a number is not a boolean.
    return {frame.value("page").toString(), frame.value("deviceId").toString(), ok.isBool() ? ok.toBool() : true};
}

}  // namespace kavo::web
