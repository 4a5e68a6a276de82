/*
 * Turns the spellings of a route into one text key, so that routes can be compared as plain
 * strings.
 */
#include "services/RouteKey.h"

#include <QRegularExpression>

namespace kavo {

QString normalizeDeviceKey(const QString& deviceKey) {
    QString key = deviceKey.trimmed();
    static const QRegularExpression separators(QStringLiteral("[ \\-./\\\\]"));
    key.remove(separators);
    return key;
}

QString normalizeEndpointId(const QString& endpointId) {
    // Anchored at the end: "{0.0.1}.{<guid>}" keeps only its last part. Length and characters are
    // checked, not where the dashes stand.
    static const QRegularExpression trailingGuid(QStringLiteral("\\{[0-9a-fA-F\\-]{36}\\}$"));
    const QString id = endpointId.trimmed();
    const QRegularExpressionMatch match = trailingGuid.match(id);
    return match.hasMatch() ? match.captured(0).toUpper() : id.toUpper();
}

QString makeRouteKey(const QString& deviceKey, const QString& endpointId) {
    const QString device = normalizeDeviceKey(deviceKey);
    const QString endpoint = normalizeEndpointId(endpointId);
    // Tested after normalising: a device key of "--" is empty by now.
    if (device.isEmpty() || endpoint.isEmpty()) return {};
    return device + QStringLiteral("::") + endpoint;
}

}  // namespace kavo
