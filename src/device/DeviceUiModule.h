#pragma once
// KavoAgent's central controller. It scans for devices on a timer, decides which page the web
// user interface shows (loading, the Shell plug-in's picker, or one device's page), answers the
// page's agent operations and routes every other page message to the plug-in that owns the page,
// keeps the settings documents of every device and of the pseudo device "__shell__", and is the
// host through which plug-in runtimes call back into the agent. Everything runs on the GUI thread.

#include "common/cache/JsonCacheStore.h"
#include "device/DeviceHealth.h"
#include "device/DeviceKeys.h"
#include "device/DeviceRegistry.h"
#include "device/DeviceUiConfig.h"
#include "device/IPlatformDeviceService.h"
#include "device/ISystemServices.h"
#include "device/UpdaterLauncher.h"
#include "plugins/DevicePluginContract.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace kavo {
class DevicePluginManager;
}

namespace kavo::mictest {
class MicTestService;
}

namespace kavo::web {
class IUiTransport;
}

namespace kavo::device {

// Page modes.
enum PageMode : qint32 { LoadingMode = 0, ShellMode = 1, DeviceMode = 2 };

class DeviceUiModule : public QObject, public IDevicePluginHost {
    Q_OBJECT

public:
    // The platform service runs the scans; null means every scan finds nothing.
    DeviceUiModule(DevicePluginManager* pluginManager, QObject* parent = nullptr,
                   std::unique_ptr<IPlatformDeviceService> platformDeviceService = createPlatformDeviceService());
    ~DeviceUiModule() override;

    void setTransport(web::IUiTransport* transport);
    // The agent services; until they are given, routed sets, gets and activations go nowhere.
    void adoptSystemServices(std::unique_ptr<ISystemServices> services);
    void start(const DeviceUiConfig& config);

    // Time sources (milliseconds): a monotonic one for the display order's memory and a wall
    // clock for the log throttle. Tests replace them.
    void setClocks(std::function<qint64()> monotonicMs, std::function<qint64()> wallMs);
    // How "openExternalUrl" hands an http(s) URL to the desktop; tests replace it.
    void setUrlOpener(std::function<bool(const QUrl&)> opener);

    // Scan cycle and page modes.
    void doScan();
    void loadLoading();
    void loadPicker();
    void loadDevice(const LogicalDevice& device);
    void pushDeviceList(const QString& source);
    QJsonArray deviceListJson() const;
    QString deviceKeyForDevice(const QString& deviceId) const;
    QString resolveDeviceIdForRoute(const QString& deviceKey, const QString& endpointId) const;
    // The last scan's routes; rewritten to apo_routes.json and handed to the agent services when
    // they changed.
    QJsonArray buildApoRoutes() const;
    void refreshApoRoutesIfNeeded(const QString& reason, bool force);
    bool writeDeviceIdentityTrace(const QString& reason) const;

    // Device health: the snapshot goes to the page when it changed, or always when forced.
    void pushDeviceHealth(bool force);
    QJsonObject deviceHealthSnapshot() const;

    // Device registry: the identity record of a scanned device and the page's rename.
    QJsonObject registryIdentityForDevice(const QString& deviceId) const;
    QJsonObject handleRenameDevice(const QJsonObject& request);
    const DeviceRegistry& registry() const { return registry_; }

    qint32 mode() const { return mode_; }
    const QList<LogicalDevice>& devices() const { return devices_; }
    const DeviceUiConfig& config() const { return config_; }

    // Settings documents.
    void loadCacheForDevice(const QString& deviceId);
    QString cachePathForDevice(const QString& deviceId);
    QString stableCacheDirForDevice(const QString& deviceId);
    QString cacheFolderIdForDevice(const QString& deviceId) const;
    // Copies a device's per-endpoint file of earlier versions to its folder on first load.
    bool migrateLegacyEndpointCache(const QString& deviceId, const QString& newPath);
    void markDeviceDirty(const QString& deviceId);
    qint64 bumpRevisionLocked(const QString& deviceId);
    bool setValueByPath(const QString& deviceId, const QString& path, const QJsonValue& value,
                        QString* source, QString* resolvedDeviceId, qint64* revision,
                        const QString& target);
    void saveDirtyDevices();
    // The device's apo_params.json copies from its document, for effects that start later (a
    // running one gets its values over the control pipe). False when the device copy was skipped
    // or failed.
    bool writeApoParamsMirror(const QString& deviceId, const QJsonObject& document, const QString& reason);
    bool saveTimerActive() const { return saveTimer_.isActive(); }
    // `applyDelta` for a value whose place in the document differs from the path the page used:
    // stored at documentPath, sent to the page at pagePath.
    void applyDeltaAt(const QString& deviceId, const QString& target, const QString& documentPath,
                      const QString& pagePath, const QJsonValue& value);
    // A page holds the UI connection.
    bool pageConnected() const;

    // IDevicePluginHost
    void pushToWeb(const QJsonObject& message) override;
    void emitEvent(const QString& deviceId, const QString& target, const QString& name,
                   const QJsonObject& payload) override;
    void applyDelta(const QString& deviceId, const QString& target, const QString& path,
                    const QJsonValue& value) override;
    void forwardRouteSet(const QString& deviceId, const QString& path, const QJsonValue& value,
                         const QString& target, const QString& endpointId) override;
    void forwardRouteGet(const QString& deviceId, const QString& path,
                         const QString& endpointId) override;
    QJsonObject cacheRoot(const QString& deviceId) override;
    void replaceCacheRoot(const QString& deviceId, const QJsonObject& root,
                          bool bumpRevision) override;
    void pushDeviceState(const QString& deviceId, const QString& source) override;
    QJsonArray deviceHealth() override;
    QString currentDeviceId() override;
    void switchToShellMode() override;
    void switchToDeviceMode(const QString& deviceId) override;
    void runUpdaterFromUi(const QString& componentId, const QString& mode, const QString& requestId,
                          const QString& page, bool background) override;

    // Updates: the boot check (1 s after start), the published update state, and how KavoUpdater
    // is started (tests record the start instead).
    void checkUpdateOnBoot();
    bool publishUpdateState(const QJsonObject& update, const QString& source);
    void setUpdaterLauncher(std::unique_ptr<IUpdaterLauncher> launcher);

public slots:
    void onFromWeb(const QJsonObject& message);
    void onUiNavigated(const QString& page, const QString& deviceId, bool ok);

signals:
    void deviceActivated(const LogicalDevice& dev);
    void requestSet(const QString& deviceKey, const QString& path, const QJsonValue& value,
                    const QString& target, const QString& endpointId);
    void requestGet(const QString& deviceKey, const QString& path, const QString& endpointId);
    void cacheRootChanged(const QString& deviceId, const QJsonObject& root);

private:
    void ensureShellCacheLoaded();
    QString utcNowText() const;
    void applyStableDeviceOrder(QList<LogicalDevice>& fresh);
    qint64 orderClockMs() const;
    // Normalises a freshly loaded document through the plug-in runtime, creating it first.
    bool normalizeLoadedDocument(const QString& deviceId, const QJsonObject& loaded,
                                 const QJsonObject& defaults, QJsonObject* out);
    bool prepareForStorage(const QString& deviceId, const QJsonObject& document, QJsonObject* out);
    void startSaveTimer();
    const LogicalDevice* scannedDevice(const QString& deviceId) const;
    // `message` as received, `routed` with the completed ids.
    bool handleAgentOperation(const QString& op, bool isShell, const QJsonObject& message, const QJsonObject& routed);
    // The page's "micTest" operations (start, stop, render), with the route resolved.
    void handleMicTest(const QJsonObject& routed);
    void refuseMessage(const QString& page, const QString& op, const QJsonObject& message,
                       const QString& error);
    void sendUpdaterAck(const QString& page, const QString& requestId, bool ok, const QString& mode,
                        const QString& componentId, const QString& manifestPath, const QString& error,
                        const QJsonObject& extra);

    JsonCacheStore cacheStore_;
    std::unique_ptr<ISystemServices> systemServices_;
    std::unique_ptr<mictest::MicTestService> micTest_;
    std::unique_ptr<IPlatformDeviceService> platformDeviceService_;
    DeviceUiConfig config_;
    web::IUiTransport* transport_ = nullptr;  // main's
    LogicalDevice loadedDevice_;
    QTimer scanTimer_;
    qint32 mode_ = LoadingMode;
    QString currentDeviceId_;
    QList<LogicalDevice> devices_;
    QStringList deviceOrder_;
    QHash<QString, qint64> missingSinceMs_;
    qint64 orderClockStartMs_ = -1;  // -1: never started
    bool bootUpdateCheckScheduled_ = false;  // a second start schedules no second check
    bool deviceTablesWarned_ = false;  // the last build of the tables below met a device without key
    QHash<QString, QString> deviceKeyById_;
    QHash<QString, QString> defaultConfigPathById_;
    QHash<QString, QString> endpointIdById_;
    QHash<QString, QString> apoStableIdById_;
    DeviceHealthTable healthByDeviceId_;
    std::optional<QList<DeviceHealthState>> lastHealthStates_;  // of the snapshot last sent (none yet)
    DeviceRegistry registry_;
    RegistryScanResult registryTables_;  // registeredIdById and registryEntryById of the last scan
    QTimer saveTimer_;
    QTimer saveRetryTimer_;
    int failedSaveRuns_ = 0;
    DevicePluginManager* pluginManager_ = nullptr;  // main's; may be null
    bool routesSynced_ = false;             // apo_routes.json written once in this run
    QString lastApoRoutesSignature_;        // of the routes last written
    bool routesHandedOver_ = false;
    QString handedOverRoutesSignature_;     // of the routes last given to the agent services
    // The last route build's inputs and signature, kept while its identity records all came from
    // the scan's tables (otherwise the build read the registry file).
    struct RoutesBuild {
        QList<LogicalDevice> devices;
        RegistryScanResult tables;
        QString signature;
    };
    std::optional<RoutesBuild> lastRoutesBuild_;
    QString lastScanLogSignature_;
    QString committedDeviceListSignature_;
    QString pendingDeviceListSignature_;
    quint64 messagesSent_ = 0;  // through pushToWeb, so the protocol sees whether a plug-in answered
    std::function<qint64()> monotonicMs_;
    std::function<qint64()> wallMs_;
    std::function<bool(const QUrl&)> urlOpener_;
    // The replay of the last requested check for background checks within five minutes.
    std::unique_ptr<IUpdaterLauncher> updaterLauncher_;
    qint64 lastUpdateCheckMs_ = 0;
    bool updateCheckCached_ = false;
    QJsonObject cachedUpdateState_;
    QJsonObject cachedUpdaterAck_;
};

// The text "count|mode|current id|ids joined by ','" by which scans notice a change.
QString scanStateSignature(const QList<LogicalDevice>& devices, qint32 mode, const QString& currentDeviceId);
// The one-line form of a page message in log lines.
QString summarizeUiMessage(const QJsonObject& message);
// One line per key and interval: false while the key's last allowed line is younger than
// intervalMs at nowMs (process-wide, GUI thread only).
bool allowThrottledLog(const QString& key, qint64 intervalMs, qint64 nowMs);
// The shell document's log settings ("global": "logLevel", "enableQtLog", "enableJsLog") on the
// process-wide file logger.
void applyShellLogSettings(const QJsonObject& shellDocument);


}  // namespace kavo::device
