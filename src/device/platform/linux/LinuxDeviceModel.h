#pragma once
// Turns udev/ALSA facts into the device-node and endpoint shapes that discovery parses:
//  - a USB device becomes "USB\VID_xxxx&PID_xxxx\<serial>" (a port-derived segment when it has no
//    usable serial), its audio-control and CDC interfaces "...&MI_nn\..." child nodes;
//  - its container id is a name-based UUID of VID, PID and serial, or of its USB path without one;
//  - each PCM of a sound card becomes an endpoint "{0.0.1.00000000}.{GUID}" (capture) or
//    "{0.0.0.00000000}.{GUID}" (render) with a name-based GUID of the card's USB path and PCM;
//  - an ACM port's node is named "USB Serial Device (/dev/ttyACMn)".

#include "device/platform/DeviceSnapshot.h"
#include "device/platform/linux/LinuxDeviceFacts.h"

namespace kavo::device::linux_platform {

DeviceSnapshot buildDeviceSnapshot(const LinuxDeviceFacts& facts);

}  // namespace kavo::device::linux_platform
