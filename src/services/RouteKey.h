#pragma once
// The key under which the agent services know one APO route: a device key and a capture
// endpoint id, each brought to one normal form so that the many spellings of the same route
// (a full endpoint id or its bare GUID, any letter case, separators in the device key) meet.

#include <QString>

namespace kavo {

// Trimmed, then every ' ', '-', '.', '/' and '\' removed; letter case is kept.
QString normalizeDeviceKey(const QString& deviceKey);

// Trimmed; an id ending in a braced GUID becomes that braced GUID alone, upper-cased,
// any other id the whole trimmed id upper-cased. Empty stays empty.
QString normalizeEndpointId(const QString& endpointId);

// "<device key>::<endpoint id>", both normalised; empty when either part is empty.
QString makeRouteKey(const QString& deviceKey, const QString& endpointId);

}  // namespace kavo
