/*
 * Sets up one endpoint for a test: the constructor creates the stores, device, collection and
 * enumerator, registers the enumerator and then fills in the properties. The init records lend out
 * those same objects, so a test can change a store first and then initialise an effect that sees
 * the change.
 */
#pragma once
// A capture endpoint as the engine presents it to an effect: the system-effects property
// store, the device with its own store (container id), the collection and the enumerator
// registered for the process, plus the init records built from them.

#include "TempRoots.h"

#include "apo/contract/KavoApoIds.h"
#include "apo/platform/AudioApo.h"
#include "apo/platform/Endpoint.h"

#include <optional>
#include <string>

namespace kavo::test {

struct EndpointFixture {
    static constexpr const char16_t* kEndpointGuid = u"{0F3A5C1E-8B2D-4E6F-9A1B-2C3D4E5F6A7B}";
    // The second part is the endpoint GUID above in lower case, so the two texts differ in letter
    // case.
    static constexpr const char16_t* kDeviceIdText = u"{0.0.1.00000000}.{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b}";
    static constexpr const char16_t* kContainer = u"{AB12CD34-EF56-7890-AB12-CD34EF567890}";

    EndpointFixture()
        : fx(com::MemoryPropertyStore::create()),
          deviceStore(com::MemoryPropertyStore::create()),
          device(new com::EndpointDevice(kDeviceIdText, deviceStore)),
          collection(new com::DeviceCollection({device})),
          enumerator(new com::DeviceEnumerator) {
        registration.emplace(enumerator);
        fx->setUInt32(PKEY_AudioEndpoint_Disable_SysFx, 0);
        fx->setUInt32(PKEY_KavoApoEnable_Sfx, 1);
        fx->setString(PKEY_AudioEndpoint_GUID, kEndpointGuid);
        deviceStore->setString(PKEY_Device_ContainerId, kContainer);
        enumerator->addDevice(device);
    }
    // Gives up the fixture's own reference to each object; the registration member is destroyed
    // after this body, and the roots last.
    ~EndpointFixture() {
        collection->Release();
        device->Release();
        deviceStore->Release();
        fx->Release();
        enumerator->Release();
    }

    // The record holds borrowed pointers with no reference added here, so use it only while the
    // fixture lives.
    APOInitSystemEffects init56() const {
        APOInitSystemEffects s{};
        s.APOInit = {sizeof s, CLSID_KavoAPOSFX};
        s.pAPOSystemEffectsProperties = fx;
        s.pDeviceCollection = collection;
        return s;
    }
    APOInitSystemEffects2 init88(const GUID& mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT) const {
        APOInitSystemEffects2 s{};
        s.APOInit = {sizeof s, CLSID_KavoAPOSFX};
        s.pAPOSystemEffectsProperties = fx;
        s.pDeviceCollection = collection;
        s.AudioProcessingMode = mode;
        return s;
    }

    TempRoots roots;
    // Members are built in declaration order, which matters here: the device needs its store, and
    // the collection needs the device.
    com::MemoryPropertyStore* fx;
    com::MemoryPropertyStore* deviceStore;
    com::EndpointDevice* device;
    com::DeviceCollection* collection;
    com::DeviceEnumerator* enumerator;
    std::optional<com::EnumeratorRegistration> registration;  // reset() leaves the process without one
};

// The record is taken by value, so the effect works on a copy. Passing another size lets a test
// announce a length that differs from the real record.
template <class T>
HRESULT initialize(IAudioProcessingObject* apo, T record, UINT32 size = sizeof(T)) {
    return apo->Initialize(size, reinterpret_cast<BYTE*>(&record));
}

}  // namespace kavo::test
