#pragma once
// The health record of one APO route (a device key and a capture endpoint that should have a
// running stream effect with a control-pipe session): how far its handshake got, how its last
// request ended and when the effect last reported its runtime parameters.

#include <QJsonObject>
#include <QString>

namespace kavo::services {

// The trimmed device key, "::", the trimmed endpoint id in upper case; empty when either is empty.
QString healthRouteKey(const QString& deviceKey, const QString& endpointId);

struct ApoRouteHealth {
    QString routeKey;
    QString deviceKey;
    QString endpointId;
    QString deviceId;
    QString stableDeviceId;
    QString registeredDeviceId;
    QString defaultDeviceName;
    QString userDefinedDeviceName;
    QString displayName;
    QString handshakeState = QStringLiteral("UNKNOWN");
    QString realtimeStatus = QStringLiteral("pending");
    QString reason;
    QString lastRequestId;
    QString lastOp;
    QString lastPath;
    QString lastErrorCode;
    QString lastErrorMessage;
    QString lastInstanceId;
    bool lastRequestTimedOut = false;
    double sampleRateHz = 0;
    double lastLatencyMs = 0;
    qint64 firstSeenAtMs = 0;
    qint64 lastUpdatedAtMs = 0;
    qint64 lastSuccessAtMs = 0;
    qint64 lastFailureAtMs = 0;
    qint64 lastRuntimeAtMs = 0;

    // The fields under their own names.
    QJsonObject toJson() const;
};

}  // namespace kavo::services
