#pragma once
// The real backend: reads USB devices, interfaces, sound cards and ACM ports from udev and the
// cards' PCMs from ALSA, afresh for every snapshot.

#include "device/platform/DeviceSnapshot.h"
#include "device/platform/linux/LinuxDeviceFacts.h"

namespace kavo::device::linux_platform {

// What udev and ALSA report right now; empty lists where either cannot be asked.
LinuxDeviceFacts collectLinuxDeviceFacts();

class LinuxDeviceSource : public IDeviceSnapshotSource {
public:
    DeviceSnapshot snapshot() override;
};

}  // namespace kavo::device::linux_platform
