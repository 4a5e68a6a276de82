#pragma once
// The mode effect: no voice processing. While its endpoint property enables it and the mode
// is not RAW it delays the signal by one second (and reports that latency); otherwise it
// passes the signal through. It also offers two 16-bit stereo PCM custom formats.

#include "apo/contract/KavoApoIds.h"
#include "apo/com/KavoApoModule.h"
#include "apo/platform/BaseAudioProcessingObject.h"
#include "apo/platform/ComPtr.h"
#include "apo/platform/CustomFormats.h"

#include <atomic>
#include <mutex>

namespace kavo::apo {

class CKavoAPOMFX final : public CBaseAudioProcessingObject,
                          public IMMNotificationClient,
                          public IAudioSystemEffects2,
                          public IAudioSystemEffectsCustomFormats,
                          public IKavoAPOMFX {
public:
    static HRESULT CreateInstance(REFIID riid, void** object);

    // IUnknown (one identity for every interface)
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IAudioProcessingObject
    HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    HRESULT GetLatency(HNSTIME* latency) override;
    HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                    IAudioMediaType** supported) override;

    // IAudioProcessingObjectRT
    void APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                    APO_CONNECTION_PROPERTY** outputs) override;

    // IAudioProcessingObjectConfiguration
    HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                           APO_CONNECTION_DESCRIPTOR** outputs) override;

    // IAudioSystemEffects2
    HRESULT GetEffectsList(LPGUID* effectIds, UINT* count, HANDLE event) override;

    // IAudioSystemEffectsCustomFormats
    HRESULT GetFormatCount(UINT* count) override;
    HRESULT GetFormat(UINT index, IAudioMediaType** format) override;
    HRESULT GetFormatRepresentation(UINT index, LPWSTR* representation) override;

    // IMMNotificationClient
    HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
    HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

private:
    CKavoAPOMFX();
    ~CKavoAPOMFX() override;

    bool delayActive() const;
    void delay(const float* in, float* out, UINT32 frames);

    ModuleLock m_moduleLock;
    std::atomic<ULONG> m_refs{1};

    std::atomic<int> m_effectEnabled{0};
    GUID m_processingMode;
    com::ComPtr<IPropertyStore> m_fxProperties;
    com::ComPtr<IMMDeviceEnumerator> m_deviceEnumerator;
    bool m_notificationsRegistered = false;
    float* m_delayLine = nullptr;    // interleaved ring of m_delayFrames frames, task memory
    UINT32 m_delayFrames = 0;
    UINT32 m_delayIndex = 0;         // next ring frame to read and overwrite
    std::mutex m_effectsLock;        // the effects list, the enable flag's update, m_fxProperties and the mode
    HANDLE m_hEffectsChangedEvent = nullptr;
};

}  // namespace kavo::apo
