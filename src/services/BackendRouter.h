#pragma once
// The agent's switch between the device UI module and the back ends that act on a device: the
// stream effect, reached through the control-pipe client, and the device controller ("mcu"), of
// which the agent only reads the serial port. Every outcome reaches the page as an event or a
// delta through the host; the router also keeps the health record of every APO route, holds a
// capture stream open on each (so the effect stays loaded) and coalesces the effect's frequent
// "runtimeParams" events, which go no further than the health record while no page is
// connected. Everything runs on the GUI thread; the bridge's signals arrive as direct calls.

#include "services/ApoBridgeService.h"
#include "services/ApoEndpointActivator.h"
#include "services/ApoRouteHealth.h"
#include "services/platform/CaptureBackend.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSerialPort;
class QTimer;

namespace kavo {
class DevicePluginManager;
}

namespace kavo::services {

class RouterHost;

class BackendRouter : public QObject {
    Q_OBJECT

public:
    // What a test may replace: the wall clock (ms since 1970), the bridge's setup, the engine
    // the activator opens streams on (null: the platform's) and how often it tries them.
    struct Environment {
        std::function<qint64()> clock;
        ApoBridgeService::Environment bridge;
        std::shared_ptr<CaptureBackend> capture;
        ApoEndpointActivator::Timing activatorTiming;
    };

    BackendRouter(RouterHost* host, DevicePluginManager* manager, QObject* parent = nullptr);
    BackendRouter(RouterHost* host, DevicePluginManager* manager, Environment environment, QObject* parent = nullptr);
    ~BackendRouter() override;

    void routeSet(const QString& deviceKey, const QString& path, const QJsonValue& value, const QString& target,
                  const QString& endpointId);
    void routeGet(const QString& deviceKey, const QString& path, const QString& endpointId);
    void routeApoSet(const QString& deviceKey, const QString& endpointId, const QString& path, const QJsonValue& value);
    void routeApoGet(const QString& deviceKey, const QString& endpointId, const QString& path);
    // The expected APO routes: the health table first, then the activator, then the bridge.
    void setApoRoutes(const QJsonArray& routes);
    void onDeviceActivated(const QString& deviceId, const QString& comPort);

    // Route health.
    QJsonObject healthSnapshot() const;
    void refreshApoRouteHealth(const QJsonArray& routes);
    void updateRouteHealthForHandshake(const QString& deviceKey, const QString& endpointId, const QString& state,
                                       const QString& reason);
    void updateRouteHealthForSuccess(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                                     const QString& op, const QString& path);
    void updateRouteHealthForFailure(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                                     const QString& op, const QString& path, const QString& errorCode,
                                     const QString& errorMessage, bool isTimeout);
    void updateRouteHealthForRuntime(const QString& deviceKey, const QString& endpointId,
                                     const RuntimeHealthReading& reading);
    void logApoRouteHealth(const QString& routeKey, const QString& trigger) const;

    // The device serial port.
    void ensureCdcOpen(const QString& portName);

    // Answers and events of the effect.
    void onHandshakeStateChanged(const QString& state, const QString& reason, bool established,
                                 const QString& deviceKey, const QString& endpointId);
    void onResponseReceived(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                            const QString& op, const QString& path, const QJsonObject& result);
    void onRequestFailed(const QString& deviceKey, const QString& endpointId, const QString& requestId,
                         const QString& op, const QString& path, const QString& errorCode,
                         const QString& errorMessage, bool isTimeout);
    void onApoEventReceived(const QString& deviceKey, const QString& endpointId, const QString& eventName,
                            const QJsonObject& payload);
    void onRuntimeHealthReceived(const QString& deviceKey, const QString& endpointId,
                                 const RuntimeHealthReading& reading, int payloadKeys);
    void flushPendingUiEvents();
    void emitRealtimeStatus(const QString& deviceKey, const QString& endpointId, const QString& status,
                            const QString& reason, const QJsonObject& details);
    bool isRuntimeSuppressed(const QString& routeKey) const;

    ApoBridgeService* bridge() const { return bridge_; }
    ApoEndpointActivator* activator() const { return activator_; }
    bool flushPending() const;
    QSerialPort* serialPort() const { return serialPort_; }

    static constexpr int kRequestTimeoutMs = 800;
    static constexpr int kFlushIntervalMs = 50;
    static constexpr qint64 kFailureReportIntervalMs = 1000;
    static constexpr qint64 kSuppressionMs = 3000;

public slots:
    void onCdcReadyRead();

private:
    struct PendingUiEvent {
        QString deviceId;
        QString target;
        QString name;
        QJsonObject payload;
    };

    qint64 now() const;
    void forwardStub(const QString& deviceKey, const QString& path, const QJsonValue& value);
    void onCdcError(int error);
    // The health record and the log lines of a runtime event; false when the route's runtime
    // events are suppressed (no established session, or a request just failed).
    bool takeRuntimeEvent(const QString& deviceKey, const QString& endpointId, const RuntimeHealthReading& reading,
                          int payloadKeys);
    ApoRouteHealth& startHealthUpdate(const QString& key, const QString& deviceKey, const QString& endpointId);
    ApoRouteHealth& startRequestHealthUpdate(const QString& key, const QString& deviceKey, const QString& endpointId,
                                             const QString& requestId, const QString& op, const QString& path);

    RouterHost* host_;
    DevicePluginManager* manager_;
    std::function<qint64()> clock_;
    ApoBridgeService* bridge_ = nullptr;
    ApoEndpointActivator* activator_ = nullptr;
    QString globalHandshakeState_ = QStringLiteral("DISCONNECTED");
    QHash<QString, QString> routeHandshakeStates_;
    QHash<QString, ApoRouteHealth> routeHealth_;
    QHash<QString, qint64> suppressionMarks_;
    QHash<QString, qint64> failureReportStamps_;
    QHash<QString, PendingUiEvent> pendingUiEvents_;
    QTimer* flushTimer_ = nullptr;
    QSerialPort* serialPort_ = nullptr;
    QString serialDeviceId_;
    QString serialPortName_;
};

}  // namespace kavo::services
