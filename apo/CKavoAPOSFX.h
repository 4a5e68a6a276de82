#pragma once
// The stream effect: the object the engine creates for the microphone's capture stream.
// This file is its life outside the processing of blocks: construction, Initialize with
// the route taken from the endpoint's property stores, format negotiation (the base's),
// the lock, the effects list and the endpoint's enable property, and destruction.

#include "apo/KavoApoIds.h"
#include "apo/KavoApoModule.h"
#include "apo/platform/BaseAudioProcessingObject.h"
#include "apo/platform/ComPtr.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

namespace kavo::apo {

// The road from this effect to its configuration: the device model, the endpoint's braced
// GUID and the container id (else the endpoint's device id), and the parameter file found.
struct RouteContext {
    std::string deviceKey = "TalumaM1";
    std::string endpointId;
    std::string deviceId;
    std::filesystem::path paramsPath;
};

class CKavoAPOSFX final : public CBaseAudioProcessingObject,
                          public IMMNotificationClient,
                          public IAudioSystemEffects2,
                          public IKavoAPOSFX {
public:
    // The object map's creator: a new effect answering `riid`.
    static HRESULT CreateInstance(REFIID riid, void** object);

    // IUnknown (one identity for every interface)
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IAudioProcessingObject
    HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    HRESULT GetLatency(HNSTIME* latency) override;

    // IAudioProcessingObjectRT
    void APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                    APO_CONNECTION_PROPERTY** outputs) override;

    // IAudioProcessingObjectConfiguration
    HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                           APO_CONNECTION_DESCRIPTOR** outputs) override;

    // IAudioSystemEffects2
    HRESULT GetEffectsList(LPGUID* effectIds, UINT* count, HANDLE event) override;

    // IMMNotificationClient
    HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
    HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

    // A consistent copy of the route (Initialize may rewrite it on another thread).
    RouteContext route() const;
    const GUID& processingMode() const { return m_processingMode; }

private:
    CKavoAPOSFX();
    ~CKavoAPOSFX() override;

    void resolveRoute(IMMDevice* device);

    ModuleLock m_moduleLock;
    std::atomic<ULONG> m_refs{1};

    std::atomic<int> m_effectEnabled{0};
    GUID m_processingMode;
    com::ComPtr<IPropertyStore> m_fxProperties;
    com::ComPtr<IMMDeviceEnumerator> m_deviceEnumerator;
    bool m_notificationsRegistered = false;
    std::mutex m_effectsLock;  // the effects list, the enable flag's update and m_fxProperties
    HANDLE m_hEffectsChangedEvent = nullptr;
    std::atomic<int> m_processStarted{0};

    mutable std::mutex m_routeLock;
    RouteContext m_route;

    // Connection formats seen at the lock.
    UINT32 m_rawInputFs = 0, m_outputFs = 0, m_rawInputChannels = 0, m_outputChannels = 0;
};

}  // namespace kavo::apo
