#pragma once
// A UiFrame is one WebSocket text message holding one JSON object in UTF-8. The transport
// reads only "op", "page", "deviceId" and "ok"; everything else passes through untouched.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace kavo::web {

using UiFrame = QJsonObject;

inline constexpr char kOpNavigate[] = "__navigate";    // agent to page
inline constexpr char kOpNavigated[] = "__navigated";  // page to agent

// The compact JSON form the agent sends (no blanks, no newlines).
QByteArray encodeUiFrame(const UiFrame& frame);

// The object of a text message; nullopt with the reason (the parser's error text, or that the
// JSON value is no object) when it is not one.
std::optional<UiFrame> decodeUiFrame(const QString& text, QString* error);

UiFrame makeNavigateFrame(const QString& page, const QUrl& url, const QString& deviceId);

struct Navigated {
    QString page;
    QString deviceId;
    bool ok = true;  // true when "ok" is missing or not a boolean
};
Navigated readNavigated(const UiFrame& frame);

}  // namespace kavo::web
