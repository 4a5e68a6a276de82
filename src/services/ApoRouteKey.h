#pragma once
// The name of the road to one stream effect: a device key and an audio endpoint id, each
// normalised, joined by "::". The control-pipe client and the endpoint activator both key
// their routes by it.

#include <QString>

namespace kavo::services {

// Trimmed, with every blank, "-", ".", "/" and "\" removed; letter case kept.
QString normalizeDeviceKey(const QString& deviceKey);
// Trimmed; an id ending in a braced GUID becomes that GUID, else the whole id, upper case.
QString normalizeEndpointId(const QString& endpointId);
// "<deviceKey>::<endpointId>" of the normalised parts; empty when either part is empty.
QString makeRouteKey(const QString& deviceKey, const QString& endpointId);

}  // namespace kavo::services
