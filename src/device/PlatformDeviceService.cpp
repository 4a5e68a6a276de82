/*
 * Answers a scan by taking a fresh snapshot from the backend, then either reusing the previous
 * rows or running the discovery rules over it. The factories choose the backend and wrap it in the
 * same service, so simulated and real devices pass through the same rules. A scan replaces
 * lastScan_, so calls on one object must come one after another.
 */
#include "device/PlatformDeviceService.h"

#include "device/LogicalDeviceJson.h"
#include "device/discovery/DeviceDiscovery.h"
#include "device/platform/linux/LinuxDeviceSource.h"
#include "device/platform/simulated/SimulatedDeviceSource.h"

#include <QDir>

namespace kavo::device {

PlatformDeviceService::PlatformDeviceService(std::unique_ptr<IDeviceSnapshotSource> source)
    : source_(std::move(source)) {}

QList<LogicalDevice> PlatformDeviceService::scanLogicalDevicesByVidPid(const QList<KnownDeviceUiMap>& known) {
    // Nothing to look for: the result is empty whatever the machine holds, so skip the platform.
    if (known.isEmpty()) return {};
    DeviceSnapshot snapshot = source_->snapshot();
    if (lastScan_ && lastScan_->known == known && lastScan_->snapshot == snapshot) return lastScan_->rows;
    lastScan_.reset();
    bool logged = false;
    QList<LogicalDevice> rows = DeviceDiscovery::scanLogicalDevicesByVidPid(DeviceTree(snapshot), known, &logged);
    // The snapshot may be moved only now, when the temporary tree built from it is gone.
    if (!logged) lastScan_ = LastScan{std::move(snapshot), known, rows};
    return rows;
}

QJsonArray PlatformDeviceService::logicalDevicesToJson(const QList<LogicalDevice>& devices) const {
    // The namespace is needed: the bare name would find this member and recurse without end.
    return kavo::device::logicalDevicesToJson(devices);
}

std::unique_ptr<IPlatformDeviceService> createPlatformDeviceService() {
    const QString fixture = qEnvironmentVariable("KAVO_DEVICE_FIXTURE");
    // An unset and an empty variable read the same here; both select the real backend.
    if (!fixture.isEmpty()) return createSimulatedPlatformDeviceService(fixture);
    return std::make_unique<kavo::device::PlatformDeviceService>(
        std::make_unique<kavo::device::linux_platform::LinuxDeviceSource>());
}

std::unique_ptr<IPlatformDeviceService> createSimulatedPlatformDeviceService(const QString& fixturePath) {
    return std::make_unique<kavo::device::PlatformDeviceService>(
        std::make_unique<kavo::device::SimulatedDeviceSource>(fixturePath));
}

QString demoDeviceFixturePath(const QString& programDir) {
    return QDir(programDir).filePath(QStringLiteral("devices/taluma-m1-demo.json"));
}

}  // namespace kavo::device
