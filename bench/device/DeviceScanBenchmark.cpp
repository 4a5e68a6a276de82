// One full scan runs every 800 ms on the agent's GUI thread; target: at most 2 ms with ten USB
// devices attached.

#include "device/IPlatformDeviceService.h"
#include "device/discovery/DeviceDiscovery.h"
#include "device/platform/linux/LinuxDeviceFacts.h"
#include "device/platform/linux/LinuxDeviceModel.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using namespace kavo;
using namespace kavo::device;
using namespace kavo::device::linux_platform;

// Ten USB devices: six microphones with audio and serial functions (two of another model), and
// four other devices, plus the onboard sound card.
LinuxDeviceFacts tenDevices() {
    LinuxDeviceFacts f;
    for (int i = 0; i < 10; ++i) {
        const QString path = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(i + 1);
        const bool mic = i < 6;
        f.usbDevices.append(UsbDeviceFacts{path, quint16(mic ? 0x1209 : 0x1C4F), quint16(mic ? (i < 4 ? 0x0010 : 0x0011) : i),
                                           0x0100, QStringLiteral("SN%1").arg(i), QStringLiteral("Device %1").arg(i), {}, true});
        if (!mic) {
            f.interfaces.append(UsbInterfaceFacts{path + QStringLiteral("/1-%1:1.0").arg(i + 1), 0, 0x03, 0x01, "usbhid"});
            continue;
        }
        const QString prefix = path + QStringLiteral("/1-%1:1.").arg(i + 1);
        f.interfaces.append(UsbInterfaceFacts{prefix + "0", 0, 0x01, 0x01, "snd-usb-audio"});
        f.interfaces.append(UsbInterfaceFacts{prefix + "1", 1, 0x01, 0x02, "snd-usb-audio"});
        f.interfaces.append(UsbInterfaceFacts{prefix + "2", 2, 0x02, 0x02, "cdc_acm"});
        f.interfaces.append(UsbInterfaceFacts{prefix + "3", 3, 0x0A, 0x00, "cdc_acm"});
        f.soundCards.append(SoundCardFacts{prefix + QStringLiteral("0/sound/card%1").arg(i + 1), i + 1, "Taluma M1",
                                           {PcmFacts{0, true, "USB Audio"}, PcmFacts{0, false, "USB Audio"}}});
        f.ttys.append(TtyFacts{prefix + QStringLiteral("2/tty/ttyACM%1").arg(i), QStringLiteral("/dev/ttyACM%1").arg(i)});
    }
    f.soundCards.append(SoundCardFacts{"/devices/pci0000:00/0000:00:1f.3/sound/card0", 0, "HDA Intel PCH",
                                       {PcmFacts{0, true, "Analog"}, PcmFacts{0, false, "Analog"}}});
    return f;
}

QList<KnownDeviceUiMap> knownModels() {
    KnownDeviceUiMap m1;
    m1.vid = 0x1209;
    m1.pid = 0x0010;
    m1.model = "Taluma M1";
    m1.pluginId = "talumam1";
    m1.deviceKey = "TalumaM1";
    m1.capabilities = {"eq"};
    KnownDeviceUiMap other = m1;
    other.pid = 0x0011;
    other.model = "Taluma M1 Pro";
    return {m1, other};
}

// What the agent pays every 800 ms with the simulated backend: read and parse the fixture,
// build the device tree, run the sub-scans and the pairing.
void BM_FullScanTenDevicesFromFixture(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("ten-devices.txt");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the fixture");
        return;
    }
    file.write(factsToText(tenDevices()).toUtf8());
    file.close();
    const auto service = createSimulatedPlatformDeviceService(path);
    const QList<KnownDeviceUiMap> known = knownModels();
    for (auto _ : state) {
        QList<LogicalDevice> rows = service->scanLogicalDevicesByVidPid(known);
        if (rows.size() != 6) state.SkipWithError("unexpected row count");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_FullScanTenDevicesFromFixture)->Unit(benchmark::kMicrosecond);

// The real backend's share after udev and ALSA answered: facts to device tree.
void BM_BuildSnapshotTenDevices(benchmark::State& state) {
    const LinuxDeviceFacts facts = tenDevices();
    for (auto _ : state) benchmark::DoNotOptimize(buildDeviceSnapshot(facts));
}
BENCHMARK(BM_BuildSnapshotTenDevices)->Unit(benchmark::kMicrosecond);

// The discovery rules alone over a ready snapshot.
void BM_DiscoveryRulesTenDevices(benchmark::State& state) {
    const DeviceSnapshot snapshot = buildDeviceSnapshot(tenDevices());
    const QList<KnownDeviceUiMap> known = knownModels();
    for (auto _ : state) {
        benchmark::DoNotOptimize(DeviceDiscovery::scanLogicalDevicesByVidPid(DeviceTree(snapshot), known));
    }
}
BENCHMARK(BM_DiscoveryRulesTenDevices)->Unit(benchmark::kMicrosecond);

}  // namespace
