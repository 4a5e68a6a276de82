// A fixture of the simulated device backend (JSON, or a udev/ALSA recording).
#include "device/platform/simulated/DeviceFixture.h"

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::quietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavo::device::DeviceFixture fixture;
    QString error;
    kavo::device::parseDeviceFixture(kavo::fuzz::bytes(data, size), &fixture, &error);
    return 0;
}
