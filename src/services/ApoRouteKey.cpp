#include "services/ApoRouteKey.h"

#include <QRegularExpression>

namespace kavo::services {

QString normalizeDeviceKey(const QString& deviceKey) {
    QString key = deviceKey.trimmed();
    key.removeIf([](QChar c) { return c.isSpace() || c == u'-' || c == u'.' || c == u'/' || c == u'\\'; });
    return key;
}

QString normalizeEndpointId(const QString& endpointId) {
    static const QRegularExpression trailingGuid(QStringLiteral("\\{[0-9a-fA-F\\-]{36}\\}$"));
    const QString id = endpointId.trimmed();
    if (id.isEmpty()) return id;
    const auto match = trailingGuid.match(id);
    return (match.hasMatch() ? match.captured(0) : id).toUpper();
}

QString makeRouteKey(const QString& deviceKey, const QString& endpointId) {
    const QString device = normalizeDeviceKey(deviceKey);
    const QString endpoint = normalizeEndpointId(endpointId);
    if (device.isEmpty() || endpoint.isEmpty()) return {};
    return device + QStringLiteral("::") + endpoint;
}

}  // namespace kavo::services
