// DeviceUiModule: construction and lifetime, the scan cycle with its page modes, and the host
// slots that belong to neither the page protocol nor the settings documents.

#include "device/DeviceUiModule.h"

#include "services/mictest/MicTestService.h"

#include "common/FileLogger.h"
#include "common/JsonFile.h"
#include "device/ApoRoutes.h"
#include "device/DeviceIdentityTrace.h"
#include "device/DeviceKeys.h"
#include "plugins/DevicePluginManager.h"
#include "web/IUiTransport.h"

#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <algorithm>
#include <limits>

namespace kavo::device {

namespace {

// A device that disappears keeps its place in the list this long, so a quick unplug and replug
// does not move it.
constexpr qint64 kOrderMemoryMs = 3000;
// Decides only whether a scan's duration is logged; a slow scan is not cut short.
constexpr qint64 kSlowScanMs = 80;

// The clock starts at the first call, so its values mean something only as differences. It does
// not follow changes of the system time.
qint64 steadyMs() {
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return clock.elapsed();
}

}  // namespace

// Wires up the timers, relays and mic test but starts nothing; scanning begins with start. The
// registry gets a lambda that looks up wallMs_ at each call instead of a copy of the clock, so a
// clock given later through setClocks reaches the registry as well.
DeviceUiModule::DeviceUiModule(DevicePluginManager* pluginManager, QObject* parent,
                               std::unique_ptr<IPlatformDeviceService> platformDeviceService)
    : QObject(parent),
      platformDeviceService_(std::move(platformDeviceService)),
      registry_([this] { return wallMs_(); }),
      pluginManager_(pluginManager),
      monotonicMs_(steadyMs),
      wallMs_([] { return QDateTime::currentMSecsSinceEpoch(); }),
      urlOpener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    scanTimer_.setSingleShot(false);
    connect(&scanTimer_, &QTimer::timeout, this, &DeviceUiModule::doScan);
    saveTimer_.setSingleShot(true);
    // The save window: changes made within 300 ms of the first one share a single write.
    saveTimer_.setInterval(300);
    connect(&saveTimer_, &QTimer::timeout, this, &DeviceUiModule::saveDirtyDevices);
    // Has no interval here because saveDirtyDevices gives one with each start, longer after each
    // failed run.
    saveRetryTimer_.setSingleShot(true);
    connect(&saveRetryTimer_, &QTimer::timeout, this, &DeviceUiModule::saveDirtyDevices);
    if (pluginManager_) pluginManager_->setHost(this);

    // The relays to the agent services; each does nothing until the services are given.
    connect(this, &DeviceUiModule::requestSet, this,
            [this](const QString& deviceKey, const QString& path, const QJsonValue& value,
                   const QString& target, const QString& endpointId) {
                if (systemServices_) systemServices_->routeSet(deviceKey, path, value, target, endpointId);
            });
    connect(this, &DeviceUiModule::requestGet, this,
            [this](const QString& deviceKey, const QString& path, const QString& endpointId) {
                if (systemServices_) systemServices_->routeGet(deviceKey, path, endpointId);
            });
    connect(this, &DeviceUiModule::deviceActivated, this, [this](const LogicalDevice& device) {
        if (systemServices_) systemServices_->onDeviceActivated(device.deviceId, device.comPort);
    });

    // The mic test records through the effect (a routed set like any other) and renders with
    // the settings as saved: a render first writes what waits in the save window.
    micTest_ = std::make_unique<mictest::MicTestService>();
    // The sender passes the endpoint before the path, while requestSet takes the path second and
    // the endpoint last. Both are strings, so a mix-up would still compile.
    micTest_->setApoSender([this](const QString& deviceKey, const QString& endpointId, const QString& path,
                                  const QJsonValue& payload) {
        emit requestSet(deviceKey, path, payload, QStringLiteral("apo"), endpointId);
    });
    micTest_->setRenderHook([this](const QString&) {
        // The dirty set is checked as well as the timer, because a document waiting for its retry
        // after a failed save has no active save timer. Stopping the timer keeps the same batch
        // from being written a second time.
        if (saveTimer_.isActive() || !cacheStore_.dirtyDeviceIds().isEmpty()) {
            saveTimer_.stop();
            saveDirtyDevices();
        }
    });
    connect(micTest_.get(), &mictest::MicTestService::emitToWeb, this,
            [this](const QJsonObject& message) { pushToWeb(message); });
}

// A change made just before the agent ends (Quit, SIGINT, SIGTERM) is still inside the 300 ms
// save window; it is written here rather than lost.
DeviceUiModule::~DeviceUiModule() {
    // The save has to happen while the plug-in manager is still attached, since documents pass
    // through the plug-ins on their way to storage.
    if (saveTimer_.isActive() || saveRetryTimer_.isActive() || !cacheStore_.dirtyDeviceIds().isEmpty()) {
        saveTimer_.stop();
        saveRetryTimer_.stop();
        saveDirtyDevices();
        // A failed save has just started the retry timer again; no later run can follow, so it is
        // stopped once more.
        saveRetryTimer_.stop();
    }
    // The manager is not owned by this object, so it must not keep a pointer to a host that is
    // gone.
    if (pluginManager_) pluginManager_->setHost(nullptr);
}

// Needs a non-null transport and has to come before start: without one, start cannot load the
// picker, and later scans in ShellMode push lists but do not load that page. Connections to an
// earlier transport are not removed here.
void DeviceUiModule::setTransport(web::IUiTransport* transport) {
    transport_ = transport;
    connect(transport, &web::IUiTransport::messageFromUi, this, &DeviceUiModule::onFromWeb);
    connect(transport, &web::IUiTransport::navigated, this, &DeviceUiModule::onUiNavigated);
}

// Takes ownership. The relays set up in the constructor look the pointer up at each call, so they
// need no rewiring.
void DeviceUiModule::adoptSystemServices(std::unique_ptr<ISystemServices> services) {
    systemServices_ = std::move(services);
}

// Belongs before start, which takes the zero point of the order clock from monotonicMs_; a later
// swap would subtract one clock's start from another clock's time.
void DeviceUiModule::setClocks(std::function<qint64()> monotonicMs, std::function<qint64()> wallMs) {
    monotonicMs_ = std::move(monotonicMs);
    wallMs_ = std::move(wallMs);
}

void DeviceUiModule::setUrlOpener(std::function<bool(const QUrl&)> opener) {
    urlOpener_ = std::move(opener);
}

// The order matters: the shell's default path must be known before its document loads, that load
// applies the log settings before the picker appears, and the order clock needs its zero point
// before the first scan uses it.
void DeviceUiModule::start(const DeviceUiConfig& config) {
    config_ = config;
    micTest_->configure(config_.appDir, config_.baseUrl, config_.mictestDir);
    // A blank path is not stored, so loadCacheForDevice finds none and reports it.
    if (!config_.shellDefaultConfigPath.trimmed().isEmpty())
        defaultConfigPathById_.insert(shellDeviceId(), config_.shellDefaultConfigPath);
    ensureShellCacheLoaded();
    mode_ = ShellMode;
    currentDeviceId_.clear();
    orderClockStartMs_ = monotonicMs_();
    loadPicker();
    scanTimer_.setInterval(config_.scanIntervalMs);
    scanTimer_.start();
    // The first scan runs at once instead of one timer interval later.
    doScan();
    // Calling start again repeats everything above, but the update check is scheduled only once
    // per module.
    if (bootUpdateCheckScheduled_) return;
    bootUpdateCheckScheduled_ = true;
    // Having this object as context drops the pending check if the module is destroyed within the
    // second.
    QTimer::singleShot(1000, this, [this] {
        qInfo().noquote() << "Checking for updates on boot...";
        checkUpdateOnBoot();
    });
}

// Milliseconds since start, or 0 while the start value is still negative, that is, before start
// ran. Device order and health share this time base.
qint64 DeviceUiModule::orderClockMs() const {
    return orderClockStartMs_ < 0 ? 0 : monotonicMs_() - orderClockStartMs_;
}

// The pointer leads into devices_ and is good only until the next scan replaces the list; a caller
// that goes on to other work should copy the device first. Null means that the last scan did not
// find it.
const LogicalDevice* DeviceUiModule::scannedDevice(const QString& deviceId) const {
    for (const LogicalDevice& device : devices_)
        if (device.deviceId == deviceId) return &device;
    return nullptr;
}

// Two devices a and b in mode 0 with no current device give "2|0||a,b". The ids stand in list
// order, so the same devices in another order count as a different state; doScan therefore sorts
// the list first. Apart from ids, no device field takes part.
QString scanStateSignature(const QList<LogicalDevice>& devices, qint32 mode, const QString& currentDeviceId) {
    QStringList ids;
    for (const LogicalDevice& device : devices) ids << device.deviceId.trimmed();
    // The last two texts go in through one arg call, so a percent sign followed by a digit inside
    // an id is not taken for a placeholder.
    return QStringLiteral("%1|%2|%3|%4")
        .arg(devices.size())
        .arg(mode)
        .arg(currentDeviceId.trimmed(), ids.join(QLatin1Char(',')));
}

// One pass of the cycle: scan, order, health, tables, registry, documents, plug-ins, routes, page.
// Each step relies on earlier ones: the documents need the key table and the registry's folder
// ids, and the routes need the registry tables. Without a transport nothing runs.
void DeviceUiModule::doScan() {
    if (!transport_) return;
    QElapsedTimer stopwatch;
    stopwatch.start();

    QList<LogicalDevice> fresh = platformDeviceService_
                                     ? platformDeviceService_->scanLogicalDevicesByVidPid(config_.knownDevices)
                                     : QList<LogicalDevice>();
    // Must come before the comparison and the signatures, which both depend on the order of the
    // list.
    applyStableDeviceOrder(fresh);
    // The list signature and the per-device tables follow from the list alone, so a scan that
    // found the list of the last one keeps them.
    const bool sameList = !pendingDeviceListSignature_.isEmpty() && fresh == devices_;
    devices_ = std::move(fresh);
    updateDeviceHealthFromScan(healthByDeviceId_, devices_, orderClockMs());
    pushDeviceHealth(false);

    // A new device set counts only once two scans in a row have produced it.
    const QString listSignature = sameList ? pendingDeviceListSignature_ : scanStateSignature(devices_, 0, QString());
    bool deviceListChanged = false;
    if (listSignature != committedDeviceListSignature_ &&
        (committedDeviceListSignature_.isEmpty() || listSignature == pendingDeviceListSignature_)) {
        // The first scan is accepted at once because nothing is committed yet. After that, with A
        // committed, a first scan of B only becomes pending and a second one commits it, while the
        // sequence A, B, A commits nothing new.
        deviceListChanged = true;
        committedDeviceListSignature_ = listSignature;
    }
    // Set after the check above; set earlier, the signature would match itself and each change
    // would count at once.
    pendingDeviceListSignature_ = listSignature;

    // Includes the mode and the current device, so a change of page is logged too; it controls
    // nothing but the log line.
    const QString state = scanStateSignature(devices_, mode_, currentDeviceId_);
    if (state != lastScanLogSignature_) {
        qDebug() << "Scan foundDevices:" << devices_.size() << "mode:" << mode_ << "currentDeviceId:" << currentDeviceId_;
        lastScanLogSignature_ = state;
    }

    // The "__shell__" entry stays: a later shell load needs it when the first one failed. A list
    // with a device that has no key is gone through again, so its warning comes with every scan.
    if (!sameList || deviceTablesWarned_) {
        const QString shellDefault = defaultConfigPathById_.value(shellDeviceId());
        deviceKeyById_.clear();
        endpointIdById_.clear();
        apoStableIdById_.clear();
        defaultConfigPathById_.clear();
        deviceTablesWarned_ = false;
        if (!shellDefault.isEmpty()) defaultConfigPathById_.insert(shellDeviceId(), shellDefault);
        for (const LogicalDevice& device : std::as_const(devices_)) {
            if (device.deviceId.isEmpty()) continue;
            const QString key = normalizeDeviceKey(device.deviceKey);
            if (key.isEmpty()) {
                qWarning().noquote() << QStringLiteral("deviceKey missing for deviceId=%1 model=%2 pluginId=%3")
                                            .arg(device.deviceId, device.model, device.pluginId);
                // Makes the next scan go through the same list again. The device gets no table
                // entries, so the loop further down loads no document for it.
                deviceTablesWarned_ = true;
                continue;
            }
            deviceKeyById_.insert(device.deviceId, key);
            endpointIdById_.insert(device.deviceId, normalizeEndpointId(device.endpointId));
            apoStableIdById_.insert(device.deviceId, stableIdForDevice(device));
            defaultConfigPathById_.insert(device.deviceId, device.defaultConfigPath);
        }
    }
    registryTables_ = {};
    // The registry names each device's folder, so it runs before any document loads.
    registryTables_ = registry_.updateForScan(devices_);
    // Documents already loaded return at once, which makes this cheap to repeat in each scan and
    // gives a failed load another chance.
    for (const LogicalDevice& device : std::as_const(devices_)) {
        if (deviceKeyById_.contains(device.deviceId)) loadCacheForDevice(device.deviceId);
    }
    if (deviceListChanged && pluginManager_) pluginManager_->updateLogicalDevices(devices_);

    const QString routeReason = deviceListChanged ? QStringLiteral("scan-device-list-changed")
                                                  : QStringLiteral("scan-route-check");
    // Comes before the route refresh on purpose of order: the trace reads the routes file as it
    // stood until now, and routesSynced_ is still false, so the trace is written with each scan
    // until the routes file has been written once.
    if (deviceListChanged || !routesSynced_) writeDeviceIdentityTrace(routeReason);
    refreshApoRoutesIfNeeded(routeReason, false);

    if (stopwatch.elapsed() > kSlowScanMs || deviceListChanged)
        qDebug() << "Scan elapsedMs:" << stopwatch.elapsed() << "deviceListChanged:" << deviceListChanged;

    // Which page: the picker when nothing is plugged in; a device page only while its device
    // stays in the scan; the picker otherwise.
    if (devices_.isEmpty()) {
        // Falling back to the picker needs only one empty scan, whereas pushing the empty list to
        // a picker already shown waits until the change is committed.
        currentDeviceId_.clear();
        if (mode_ != ShellMode) {
            mode_ = ShellMode;
            loadPicker();
        } else if (deviceListChanged) {
            pushDeviceList(QStringLiteral("scan/empty"));
        }
        return;
    }
    if (mode_ == DeviceMode && !currentDeviceId_.isEmpty()) {
        // A device page stays as long as its device does; changes to the other devices are not
        // pushed from here.
        if (scannedDevice(currentDeviceId_)) return;
        // The loading page is only a step on the way: the mode is no longer ShellMode, so the last
        // branch below asks for the picker in this same scan.
        currentDeviceId_.clear();
        mode_ = LoadingMode;
        loadLoading();
    }
    if (mode_ == ShellMode) {
        if (deviceListChanged)
            pushDeviceList(devices_.size() > 1 ? QStringLiteral("scan/multi") : QStringLiteral("scan/single"));
    } else {
        // Reached from any mode but ShellMode, including a device page whose device has just gone.
        // No list is pushed here, as the picker is being loaded anew.
        mode_ = ShellMode;
        currentDeviceId_.clear();
        loadPicker();
    }
}

// Sorts the scanned devices by a remembered order, so the platform's listing order does not move
// them about. With A, B, C remembered and B unplugged, the list is A, C while the memory stays A,
// B, C. If B returns within 3000 ms it stands between them again; later it is added at the end.
void DeviceUiModule::applyStableDeviceOrder(QList<LogicalDevice>& fresh) {
    // Nothing missing and the remembered order found as it stands: the order stays, and so does
    // the list.
    if (missingSinceMs_.isEmpty() && fresh.size() == deviceOrder_.size() &&
        std::equal(fresh.cbegin(), fresh.cend(), deviceOrder_.cbegin(),
                   [](const LogicalDevice& device, const QString& id) { return device.deviceId.trimmed() == id; }))
        return;
    // Never negative once started with a steady clock, which lets -1 stand below for "not marked
    // as missing".
    const qint64 now = orderClockMs();
    QSet<QString> seen;
    for (const LogicalDevice& device : std::as_const(fresh)) {
        const QString id = device.deviceId.trimmed();
        if (!id.isEmpty()) seen.insert(id);
    }
    QStringList order;
    QSet<QString> placed;
    for (const QString& id : std::as_const(deviceOrder_)) {
        if (placed.contains(id)) continue;
        if (seen.contains(id)) {
            // Clears the mark on return, so the next absence gets the full memory time again.
            missingSinceMs_.remove(id);
        } else if (missingSinceMs_.value(id, -1) < 0) {
            // The first miss only notes the time, and the id keeps its place through the lines
            // after this chain.
            missingSinceMs_.insert(id, now);
        } else if (now - missingSinceMs_.value(id) >= kOrderMemoryMs) {
            // With a first miss noted at 1000, the first scan at 4000 or later drops the id from
            // the order.
            missingSinceMs_.remove(id);
            continue;
        }
        order << id;
        placed.insert(id);
    }
    for (const LogicalDevice& device : std::as_const(fresh)) {
        const QString id = device.deviceId.trimmed();
        // Devices without an id never enter the order, and a repeated id enters it once.
        if (id.isEmpty() || placed.contains(id)) continue;
        order << id;
        placed.insert(id);
    }
    deviceOrder_ = order;
    // Keeps marks only for ids still in the order. The shortcut at the top depends on this map
    // becoming empty again.
    for (auto it = missingSinceMs_.begin(); it != missingSinceMs_.end();)
        it = placed.contains(it.key()) ? std::next(it) : missingSinceMs_.erase(it);

    QHash<QString, int> position;
    for (int i = 0; i < deviceOrder_.size(); ++i) position.insert(deviceOrder_.at(i), i);
    // Devices without an id all rank at the int maximum and so go last. The stable sort keeps
    // them, and devices with equal ids, in the platform's order.
    std::stable_sort(fresh.begin(), fresh.end(), [&](const LogicalDevice& a, const LogicalDevice& b) {
        return position.value(a.deviceId.trimmed(), std::numeric_limits<int>::max()) <
               position.value(b.deviceId.trimmed(), std::numeric_limits<int>::max());
    });
}

// Does not touch mode_, unlike loadPicker and loadDevice; the caller sets it.
void DeviceUiModule::loadLoading() {
    if (!transport_) return;
    qDebug() << "loadLoading url:" << config_.loadingUrl.toString();
    transport_->requestNavigate(QStringLiteral("loading"), config_.loadingUrl, QString());
}

// Sets the mode but leaves currentDeviceId_ alone, so callers clear it themselves.
void DeviceUiModule::loadPicker() {
    if (!transport_) return;
    mode_ = ShellMode;
    qDebug() << "load Picker url:" << config_.shellUrl.toString();
    transport_->requestNavigate(QStringLiteral("picker"), config_.shellUrl, QString());
}

// The mode, current id and loadedDevice_ are set before the navigation request because
// onUiNavigated compares its report with all three. The document is loaded first as well, so it is
// there before the page is requested.
void DeviceUiModule::loadDevice(const LogicalDevice& device) {
    if (!transport_) return;
    mode_ = DeviceMode;
    currentDeviceId_ = device.deviceId;
    loadedDevice_ = device;
    loadCacheForDevice(device.deviceId);
    qDebug().noquote() << QStringLiteral("load Device Id=%1 model=%2 pluginId=%3 uiUrl=%4")
                              .arg(device.deviceId, device.model, device.pluginId, device.uiUrl);
    transport_->requestNavigate(QStringLiteral("device"), QUrl(device.uiUrl), device.deviceId);
}

void DeviceUiModule::switchToShellMode() {
    ensureShellCacheLoaded();
    mode_ = ShellMode;
    currentDeviceId_.clear();
    qDebug() << "switch to Shell Mode";
    loadPicker();
}

// A device that the last scan did not find still becomes the current id, but no page is requested
// and the mode stays as it was.
void DeviceUiModule::switchToDeviceMode(const QString& deviceId) {
    if (deviceId.isEmpty()) return;
    loadCacheForDevice(deviceId);
    currentDeviceId_ = deviceId;
    qDebug().noquote() << " switchToDeviceMode deviceId=" << deviceId;
    if (const LogicalDevice* device = scannedDevice(deviceId)) {
        const LogicalDevice copy = *device;  // loadDevice may see the list change under it
        loadDevice(copy);
    }
}

void DeviceUiModule::onUiNavigated(const QString& page, const QString& deviceId, bool ok) {
    qDebug().noquote() << QStringLiteral("ui navigated page=%1 deviceId=%2 ok=%3")
                              .arg(page, deviceId, ok ? QStringLiteral("true") : QStringLiteral("false"));
    // A late report for a page that has since been left must not activate its device, so mode,
    // current id and loaded device all have to agree. The signal then passes the device's id and
    // COM port to the agent services.
    if (ok && page == QLatin1String("device") && mode_ == DeviceMode && currentDeviceId_ == deviceId &&
        loadedDevice_.deviceId == deviceId)
        emit deviceActivated(loadedDevice_);
}

// The shell has a fixed key of its own. A device that the last scan did not list, or that has no
// key, gives an empty string.
QString DeviceUiModule::deviceKeyForDevice(const QString& deviceId) const {
    if (deviceId == shellDeviceId()) return shellDeviceKey();
    return deviceKeyById_.value(deviceId).trimmed();
}

// Finds the device that a key and endpoint from the audio side belong to. An exact endpoint match
// wins. If none matches, a single device with that key is taken, which covers an endpoint id that
// has changed or was not given. Without a key nothing can match.
QString DeviceUiModule::resolveDeviceIdForRoute(const QString& deviceKey, const QString& endpointId) const {
    const QString endpoint = normalizeEndpointId(endpointId);
    const QString key = normalizeDeviceKey(deviceKey);
    if (key.isEmpty()) return QString();
    QList<const LogicalDevice*> candidates;
    for (const LogicalDevice& device : devices_) {
        if (normalizeDeviceKey(device.deviceKey) != key) continue;
        candidates << &device;
        if (!endpoint.isEmpty() && normalizeEndpointId(device.endpointId) == endpoint) return device.deviceId;
    }
    const QString requested = endpoint.isEmpty() ? QStringLiteral("-") : endpoint;
    // With one device of this key there is nothing to confuse it with, so the outdated endpoint is
    // only logged.
    if (candidates.size() == 1) {
        qInfo().noquote() << QStringLiteral("[APO-ROUTE] stale endpoint recovered deviceKey=%1 requestedEndpoint=%2 currentEndpoint=%3 deviceId=%4")
                                 .arg(key, requested, normalizeEndpointId(candidates.first()->endpointId),
                                      candidates.first()->deviceId);
        return candidates.first()->deviceId;
    }
    // Several devices share the key and none has the endpoint; a guess could reach the wrong
    // microphone, so the result stays empty. No candidate at all gives the same result without a
    // warning.
    if (candidates.size() > 1)
        qWarning().noquote() << QStringLiteral("[APO-ROUTE] stale endpoint unresolved deviceKey=%1 requestedEndpoint=%2 candidates=%3")
                                    .arg(key, requested)
                                    .arg(candidates.size());
    return QString();
}

// The files for the audio side stamp their writes in UTC, ISO 8601 with milliseconds.
QString DeviceUiModule::utcNowText() const {
    // A wall clock of 0 gives "1970-01-01T00:00:00.000Z".
    return QDateTime::fromMSecsSinceEpoch(wallMs_(), Qt::UTC).toString(Qt::ISODateWithMs);
}

// Builds one route per scanned device that has both a key and an endpoint; the others are left
// out.
QJsonArray DeviceUiModule::buildApoRoutes() const {
    QJsonArray routes;
    for (const LogicalDevice& device : devices_) {
        const QString key = normalizeDeviceKey(device.deviceKey);
        const QString endpoint = normalizeEndpointId(device.endpointId);
        if (key.isEmpty() || endpoint.isEmpty()) continue;
        QJsonObject route{{"deviceId", device.deviceId},
                          {"deviceKey", key},
                          {"endpointId", endpoint},
                          {"stableDeviceId", stableIdForDevice(device)},
                          {"registeredDeviceId", cacheFolderIdForDevice(device.deviceId)},
                          {"vid", vidPidText(device.vid)},
                          {"pid", vidPidText(device.pid)}};
        const QJsonObject identity = registryIdentityForDevice(device.deviceId);
        // Inserted last, so the identity record's values replace fields of the same name, such as
        // "registeredDeviceId" above.
        for (auto it = identity.begin(); it != identity.end(); ++it) route.insert(it.key(), it.value());
        routes.append(route);
    }
    return routes;
}

// Puts the scan beside what is on disk: the routes file and the registry are both read anew
// instead of being taken from members. Because of these reads, doScan calls it only after a
// committed change or while the routes file has not yet been written.
bool DeviceUiModule::writeDeviceIdentityTrace(const QString& reason) const {
    QList<TracedDevice> traced;
    for (const LogicalDevice& device : devices_)
        traced.append({device, cacheFolderIdForDevice(device.deviceId), registryIdentityForDevice(device.deviceId)});
    const QJsonArray routes = readJsonObject(apoRoutesFilePath()).value("routes").toArray();
    return writeDeviceIdentityTraceFile(reason, utcNowText(), traced, routes, registry_.readRoot().value("devices").toObject());
}

// The file is the effect's, so it is written whether or not the agent services run; only the
// handover needs them. A failed write keeps the old signature, so the next scan writes again. A
// scan with the same devices and registry tables builds the same routes, so the last build's
// signature answers for it.
void DeviceUiModule::refreshApoRoutesIfNeeded(const QString& reason, bool force) {
    // Comparing the signatures as well makes sure that the remembered build was also written;
    // after a failed write they differ and the work goes on.
    if (!force && routesSynced_ && lastRoutesBuild_ && lastRoutesBuild_->signature == lastApoRoutesSignature_ &&
        lastRoutesBuild_->devices == devices_ && lastRoutesBuild_->tables == registryTables_)
        return;
    const QJsonArray routes = buildApoRoutes();
    const QString signature = apoRoutesSignature(routes);
    // For a device without a table record, registryIdentityForDevice reads the registry file, so
    // its route can change while devices and tables stay equal. Such a build must not be
    // remembered.
    const bool fromTables = std::all_of(devices_.cbegin(), devices_.cend(), [this](const LogicalDevice& device) {
        return !registryTables_.registryEntryById.value(device.deviceId).isEmpty();
    });
    if (fromTables) lastRoutesBuild_ = RoutesBuild{devices_, registryTables_, signature};
    else lastRoutesBuild_.reset();
    if (!force && routesSynced_ && signature == lastApoRoutesSignature_) return;
    const bool firstSync = !routesSynced_;
    qInfo().noquote() << QStringLiteral("[APO-ROUTE] refresh reason=%1 routes=%2 changed=%3 firstSync=%4")
                             .arg(reason)
                             .arg(routes.size())
                             .arg(signature != lastApoRoutesSignature_ ? "true" : "false",
                                  firstSync ? "true" : "false");
    if (writeApoRoutesFile(routes, utcNowText())) {
        lastApoRoutesSignature_ = signature;
        routesSynced_ = true;
    }
    // The handover keeps its own signature, apart from the file's. It goes ahead even when the
    // write failed, and the write attempts of later scans do not repeat it.
    if (!systemServices_ || (!force && routesHandedOver_ && signature == handedOverRoutesSignature_)) return;
    routesHandedOver_ = true;
    handedOverRoutesSignature_ = signature;
    // Runs from the event loop after the scan has returned, with its own copy of the routes, and
    // checks the services again at that time.
    QTimer::singleShot(0, this, [this, routes] {
        if (systemServices_) systemServices_->setApoRoutes(routes);
    });
}

// --- host slots: events, deltas, routed sets and gets, state --------------------------------

namespace {

// The module and parameter that a document path names, for the routing log line.
std::pair<QString, QString> moduleAndParameter(const QString& path) {
    // "profiles/p1/EqChain/gain" gives module "eq" and parameter "gain". With four or more
    // segments but no "profiles", the second to last names the module, so "a/b/c/d" gives "c" and
    // "d". A shorter path such as "global/logLevel" gives "unknown" and "logLevel", and an empty
    // one gives "unknown" twice.
    QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (QString& segment : segments) segment = segment.trimmed();
    const QString parameter = segments.isEmpty() ? QStringLiteral("unknown") : segments.last();
    QString module = QStringLiteral("unknown");
    if (segments.size() > 3) {
        const int profiles = segments.indexOf(QStringLiteral("profiles"));
        if (profiles >= 0 && profiles + 2 < segments.size()) {
            module = segments.at(profiles + 2);
            if (module == QLatin1String("EqChain")) module = QStringLiteral("eq");
        } else {
            module = segments.at(segments.size() - 2);
        }
    }
    return {module, parameter};
}

QString compactValue(const QJsonValue& value) {
    // Wrapped in an array because a QJsonDocument holds only an object or an array; 0.5 is
    // therefore logged as [0.5].
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

}  // namespace

bool DeviceUiModule::pageConnected() const { return transport_ && transport_->pageConnected(); }

void DeviceUiModule::emitEvent(const QString& deviceId, const QString& target, const QString& name,
                               const QJsonObject& payload) {
    if (!transport_) return;
    // Events of the audio effect also feed the device's health, and any change in health reaches
    // the page before the event itself.
    if (target == QLatin1String("apo")) {
        applyApoEventToHealth(healthByDeviceId_, deviceId, name, payload, orderClockMs());
        pushDeviceHealth(false);
    }
    pushToWeb({{"op", "event"}, {"deviceId", deviceId}, {"target", target}, {"name", name}, {"payload", payload}});
}

void DeviceUiModule::applyDelta(const QString& deviceId, const QString& target, const QString& path,
                                const QJsonValue& value) {
    applyDeltaAt(deviceId, target, path, path, value);
}

// Stores a value under one path and reports it to the page under another; applyDelta uses the same
// path for both. An empty document path leaves the document alone and only tells the page. The
// page is told even when the stored value did not change, and the revision is not raised.
void DeviceUiModule::applyDeltaAt(const QString& deviceId, const QString& target, const QString& documentPath,
                                  const QString& pagePath, const QJsonValue& value) {
    if (!transport_) return;
    if (!deviceId.isEmpty() && !documentPath.isEmpty()) {
        loadCacheForDevice(deviceId);
        if (cacheStore_.setValue(deviceId, documentPath, value)) markDeviceDirty(deviceId);
    }
    pushToWeb({{"op", "delta"}, {"deviceId", deviceId}, {"target", target}, {"path", pagePath}, {"value", value}});
}

// Sends a value towards the agent services through requestSet without changing the stored
// document. An endpoint given by the caller wins; otherwise the device's endpoint from the last
// scan is used, which may be empty.
void DeviceUiModule::forwardRouteSet(const QString& deviceId, const QString& path, const QJsonValue& value,
                                     const QString& target, const QString& endpointId) {
    const QString deviceKey = deviceKeyForDevice(deviceId);
    QString endpoint;
    if (!endpointId.trimmed().isEmpty()) endpoint = normalizeEndpointId(endpointId);
    else if (!deviceId.trimmed().isEmpty()) endpoint = normalizeEndpointId(endpointIdById_.value(deviceId));
    // Used for the log line only; the signal carries the full path.
    const auto [module, parameter] = moduleAndParameter(path);
    qInfo().noquote() << QStringLiteral("[ROUTE-PARAM] stage=host.forward target=%1 deviceKey=%2 endpointId=%3 module=%4 param=%5 path=%6 value=%7 valueType=%8")
                             .arg(target.isEmpty() ? QStringLiteral("auto") : target, orDash(deviceKey),
                                  orDash(endpoint), module, parameter, path, compactValue(value))
                             .arg(int(value.type()));
    qDebug().noquote() << QStringLiteral("forwardRouteSet deviceKey=%1 endpointId=%2 path=%3 target=%4 valueType=%5")
                              .arg(deviceKey, endpoint, path, target)
                              .arg(int(value.type()));
    emit requestSet(deviceKey, path, value, target, endpoint);
}

// Picks the endpoint as forwardRouteSet does. Nothing is returned here, since the request only
// leaves as a signal.
void DeviceUiModule::forwardRouteGet(const QString& deviceId, const QString& path, const QString& endpointId) {
    const QString deviceKey = deviceKeyForDevice(deviceId);
    QString endpoint;
    if (!endpointId.trimmed().isEmpty()) endpoint = normalizeEndpointId(endpointId);
    else if (!deviceId.trimmed().isEmpty()) endpoint = normalizeEndpointId(endpointIdById_.value(deviceId));
    qDebug().noquote() << QStringLiteral("forwardRouteGet deviceKey=%1 endpointId=%2 path=%3").arg(deviceKey, endpoint, path);
    emit requestGet(deviceKey, path, endpoint);
}

// Sends the page a state message that the device's plug-in builds from the stored document, which
// is loaded first if needed.
void DeviceUiModule::pushDeviceState(const QString& deviceId, const QString& source) {
    if (!transport_ || deviceId.isEmpty()) return;
    loadCacheForDevice(deviceId);
    const QJsonObject document = cacheStore_.root(deviceId);
    QJsonObject payload;
    // The message goes out even when no payload could be built. Resetting it to an empty object
    // drops anything the plug-in had partly filled in.
    if (!pluginManager_ || !pluginManager_->buildStatePayload(deviceId, document, &payload)) payload = {};
    const QJsonObject message{{"op", "state"},
                              {"page", "device"},
                              {"deviceId", deviceId},
                              {"endpointId", normalizeEndpointId(endpointIdById_.value(deviceId))},
                              {"source", source},
                              {"payload", payload}};
    qDebug().noquote() << "pushDeviceState" << summarizeUiMessage(message);
    pushToWeb(message);
}

QString DeviceUiModule::currentDeviceId() { return currentDeviceId_; }

// Returns the whole device list with identity and health merged in, not just the health part.
QJsonArray DeviceUiModule::deviceHealth() { return deviceListJson(); }

// Starts from the platform service's JSON and adds the identity fields and the health to each
// device. Health goes in last, so no identity field can replace it.
QJsonArray DeviceUiModule::deviceListJson() const {
    QJsonArray list = platformDeviceService_ ? platformDeviceService_->logicalDevicesToJson(devices_) : QJsonArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        QJsonObject device = list.at(i).toObject();
        const QJsonObject identity = registryIdentityForDevice(device.value("deviceId").toString());
        for (auto it = identity.begin(); it != identity.end(); ++it) device.insert(it.key(), it.value());
        device.insert("health", deviceHealthEntry(healthByDeviceId_, device.value("deviceId").toString(), orderClockMs()));
        // The object above is a copy, so it has to be put back into the array.
        list.replace(i, device);
    }
    return list;
}

QJsonObject DeviceUiModule::deviceHealthSnapshot() const {
    return buildDeviceHealthSnapshot(healthByDeviceId_, orderClockMs());
}

// Sends the health of all devices only when it differs from what was last recorded, or when
// forced. This keeps a scan that runs several times a second from flooding the page. The first
// call goes through even with no devices, because nothing has been recorded yet.
void DeviceUiModule::pushDeviceHealth(bool force) {
    QList<DeviceHealthState> states = deviceHealthStates(healthByDeviceId_, orderClockMs());
    if (!force && lastHealthStates_ && states == *lastHealthStates_) return;
    lastHealthStates_ = std::move(states);
    if (transport_) pushToWeb({{"op", "deviceHealth"}, {"payload", buildDeviceHealthSnapshot(*lastHealthStates_)}});
}

// Takes the record from the last scan's tables when there is one. Otherwise it reads the registry
// file and looks the folder id up there, which costs a file read per call. An entry missing from
// the file is passed on as an empty object, so the record then rests on the id alone.
QJsonObject DeviceUiModule::registryIdentityForDevice(const QString& deviceId) const {
    QString r = sanitizePathComponent(registryTables_.registeredIdById.value(deviceId));
    if (r.isEmpty()) r = sanitizePathComponent(deviceId);
    if (r.isEmpty()) return QJsonObject();
    const QJsonObject stored = registryTables_.registryEntryById.value(deviceId);
    if (!stored.isEmpty()) return stored;
    return registryIdentityFields(r, registry_.readRoot().value("devices").toObject().value(r).toObject());
}

// The tables are passed by reference, so a new name shows in the device list without waiting for a
// scan. Changed tables also no longer equal those of the remembered routes build, so the next scan
// builds the routes again.
QJsonObject DeviceUiModule::handleRenameDevice(const QJsonObject& request) {
    return registry_.rename(request, devices_, registryTables_);
}

// Reads the "global" part of the shell document. Missing or wrongly typed fields fall back to
// level 2 with both switches off, so an empty document resets the logging to these values. It runs
// on each load and change of the shell document, without a restart.
void applyShellLogSettings(const QJsonObject& shellDocument) {
    const QJsonObject global = shellDocument.value("global").toObject();
    const int level = global.value("logLevel").toInt(2);
    const bool qt = global.value("enableQtLog").toBool(false);
    const bool js = global.value("enableJsLog").toBool(false);
    // The logger gets the normalised level, while the log line below shows the number as read from
    // the document.
    FileLogger::instance().setLevel(FileLogger::normalizeLevel(level));
    FileLogger::setQtLogEnabled(qt);
    FileLogger::setJsLogEnabled(js);
    qInfo().noquote() << QStringLiteral("[LOG-CONFIG] applied immediately level=%1 enableQtLog=%2 enableJsLog=%3")
                             .arg(level)
                             .arg(qt ? "true" : "false", js ? "true" : "false");
}

}  // namespace kavo::device
