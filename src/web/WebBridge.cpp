#include "web/WebBridge.h"

#include <QDebug>
#include <QStringList>

namespace kavo::web {

QString WebBridge::summarize(const QJsonObject& message) {
    QStringList parts;
    for (const char* key : {"op", "type", "page", "deviceId", "endpointId", "path", "requestId"}) {
        const QString value = message.value(QLatin1String(key)).toString().trimmed();
        if (!value.isEmpty()) parts << QStringLiteral("%1=%2").arg(QLatin1String(key), value);
    }
    parts << QStringLiteral("keys=%1").arg(message.size());
    return parts.join(' ');
}

void WebBridge::postMessage(const QJsonObject& message) {
    qDebug().noquote() << "pendMsg:" << summarize(message);
    emit fromWeb(message);
}

}  // namespace kavo::web
