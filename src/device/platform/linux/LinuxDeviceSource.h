#pragma once
// The real backend: reads USB devices, interfaces, sound cards and ACM ports from udev and the
// cards' PCMs from ALSA, afresh for every snapshot.

#include "device/platform/DeviceSnapshot.h"
#include "device/platform/linux/LinuxDeviceFacts.h"

namespace kavo::device::linux_platform {

// What udev and ALSA report right now; false (and nothing) when udev cannot be asked at all.
bool collectLinuxDeviceFacts(LinuxDeviceFacts* facts);

class LinuxDeviceSource : public IDeviceSnapshotSource {
public:
    DeviceSnapshot snapshot() override;

private:
    bool warned_ = false;
};

}  // namespace kavo::device::linux_platform
