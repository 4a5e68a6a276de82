/*
 * Reduces a device key and an endpoint id to one spelling each and joins them into a route key.
 */
#include "services/ApoRouteKey.h"

#include "common/TrailingGuid.h"

namespace kavo::services {

QString normalizeDeviceKey(const QString& deviceKey) {
    QString key = deviceKey.trimmed();
    // Letter case survives: "Ab-1.2 c" becomes "Ab12c".
    key.removeIf([](QChar c) { return c.isSpace() || c == u'-' || c == u'.' || c == u'/' || c == u'\\'; });
    return key;
}

QString normalizeEndpointId(const QString& endpointId) {
    const QString id = endpointId.trimmed();
    if (id.isEmpty()) return id;
    const QStringView guid = trailingBracedGuid(id);
    return guid.isNull() ? id.toUpper() : guid.toString().toUpper();
}

QString makeRouteKey(const QString& deviceKey, const QString& endpointId) {
    const QString device = normalizeDeviceKey(deviceKey);
    const QString endpoint = normalizeEndpointId(endpointId);
    // Tested after normalising, so a device key of separators alone, such as "-.", also gives no
    // route key.
    if (device.isEmpty() || endpoint.isEmpty()) return {};
    return device + QStringLiteral("::") + endpoint;
}

}  // namespace kavo::services
