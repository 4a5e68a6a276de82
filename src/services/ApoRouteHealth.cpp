/*
 * Builds the key under which a route's health is kept and turns a health record into JSON.
 */
#include "services/ApoRouteHealth.h"

namespace kavo::services {

// Upper case makes endpoint ids that differ only in letter case share a key, while device keys
// stay case-sensitive. Separators inside the device key are kept: "mic-1" stays "mic-1" here but
// becomes "mic1" in makeRouteKey(), so keys from the two functions must not be mixed.
QString healthRouteKey(const QString& deviceKey, const QString& endpointId) {
    const QString key = deviceKey.trimmed();
    const QString endpoint = endpointId.trimmed().toUpper();
    if (key.isEmpty() || endpoint.isEmpty()) return {};
    return key + QStringLiteral("::") + endpoint;
}

QJsonObject ApoRouteHealth::toJson() const {
    // Each field is written even at its default, so a time of 0 stands for something not recorded
    // yet.
    return {
        {"routeKey", routeKey},
        {"deviceKey", deviceKey},
        {"endpointId", endpointId},
        {"deviceId", deviceId},
        {"stableDeviceId", stableDeviceId},
        {"registeredDeviceId", registeredDeviceId},
        {"defaultDeviceName", defaultDeviceName},
        {"userDefinedDeviceName", userDefinedDeviceName},
        {"displayName", displayName},
        {"handshakeState", handshakeState},
        {"realtimeStatus", realtimeStatus},
        {"reason", reason},
        {"lastRequestId", lastRequestId},
        {"lastOp", lastOp},
        {"lastPath", lastPath},
        {"lastErrorCode", lastErrorCode},
        {"lastErrorMessage", lastErrorMessage},
        {"lastInstanceId", lastInstanceId},
        {"lastRequestTimedOut", lastRequestTimedOut},
        {"sampleRateHz", sampleRateHz},
        {"lastLatencyMs", lastLatencyMs},
        {"firstSeenAtMs", firstSeenAtMs},
        {"lastUpdatedAtMs", lastUpdatedAtMs},
        {"lastSuccessAtMs", lastSuccessAtMs},
        {"lastFailureAtMs", lastFailureAtMs},
        {"lastRuntimeAtMs", lastRuntimeAtMs},
    };
}

}  // namespace kavo::services
