/*
 * Logs a one-line summary of each message from web code, then passes the whole message on
 * unchanged through fromWeb.
 */
#include "web/WebBridge.h"

#include "common/MessageSummary.h"

#include <QDebug>

namespace kavo::web {

QString WebBridge::summarize(const QJsonObject& message) {
    return summarizeMembers(message, {"op", "type", "page", "deviceId", "endpointId", "path", "requestId"},
                            MemberCount::Always);
}

void WebBridge::postMessage(const QJsonObject& message) {
    qDebug().noquote() << "pendMsg:" << summarize(message);
    emit fromWeb(message);
}

}  // namespace kavo::web
