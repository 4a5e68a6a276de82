/*
 * Works out whether an effect is on from two endpoint properties and the processing mode, and
 * keeps that answer current. When a property notification names one of those two keys,
 * refreshEffectEnabled runs isEffectEnabled again and signals the event that the caller keeps from
 * reportEffectsList. The functions hold no state of their own: enumerator, flags and event handle
 * belong to the caller and are passed in.
 */
#include "apo/com/EffectEnable.h"

#include "apo/contract/KavoApoIds.h"
#include "apo/platform/AudioApo.h"
#include "apo/platform/ComRuntime.h"
#include "apo/platform/Handles.h"

namespace kavo::apo {

namespace {
bool isNonZeroUInt32(const PROPVARIANT& v) { return v.vt == VT_UI4 && v.ulVal != 0; }
}  // namespace

int isEffectEnabled(IPropertyStore* store, const PROPERTYKEY& key, const GUID& mode) {
    if (!store) return 0;
    PROPVARIANT v;
    PropVariantInit(&v);
    // A failed read of the system-effects switch counts as "effects disabled".
    const bool allowed = SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &v)) && !isNonZeroUInt32(v);
    // Empties the variant so that the second read starts from a clean value and nothing the first
    // one allocated leaks.
    PropVariantClear(&v);
    const bool keyOn = SUCCEEDED(store->GetValue(key, &v)) && isNonZeroUInt32(v);
    PropVariantClear(&v);
    // With the switch at 0 and the key at 1, DEFAULT mode gives 1 and RAW gives 0.
    return allowed && keyOn && !(mode == AUDIO_SIGNALPROCESSINGMODE_RAW) ? 1 : 0;
}

bool isKnownProcessingMode(const GUID& mode) {
    for (const GUID* known : {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &AUDIO_SIGNALPROCESSINGMODE_RAW,
                              &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, &AUDIO_SIGNALPROCESSINGMODE_SPEECH,
                              &AUDIO_SIGNALPROCESSINGMODE_MEDIA, &AUDIO_SIGNALPROCESSINGMODE_MOVIE,
                              &AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION})
        if (*known == mode) return true;
    return false;
}

HRESULT registerEndpointNotifications(com::ComPtr<IMMDeviceEnumerator>& enumerator, bool& registered,
                                      IMMNotificationClient* client) {
    if (registered) return S_OK;
    if (!enumerator) {
        const HRESULT hr =
            CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.putVoid());
        if (FAILED(hr)) return hr;
    }
    const HRESULT hr = enumerator->RegisterEndpointNotificationCallback(client);
    // The enumerator stays in the caller's pointer after a failure here, so a later call goes
    // straight to registering.
    if (FAILED(hr)) return hr;
    registered = true;
    return S_OK;
}

HRESULT reportEffectsList(HANDLE& changedEvent, bool active, LPGUID* effectIds, UINT* count, HANDLE event) {
    if (!effectIds || !count) return E_POINTER;
    if (changedEvent) {
        CloseHandle(changedEvent);
        changedEvent = nullptr;
    }
    // The duplicate outlives the caller's own handle and carries just the right SetEvent needs. A
    // null event leaves no handle, which ends the signalling.
    if (event && !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &changedEvent, EVENT_MODIFY_STATE,
                                  FALSE, 0))
        return HRESULT_FROM_WIN32(GetLastError());
    // The event is already stored by now, so a client that gets an empty list can still be told
    // when the effect turns on.
    if (!active) {
        *effectIds = nullptr;
        *count = 0;
        return S_OK;
    }
    // The caller takes ownership of this block and frees it with CoTaskMemFree.
    auto* ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!ids) return E_OUTOFMEMORY;
    ids[0] = KavoApoEffectId;
    *effectIds = ids;
    *count = 1;
    return S_OK;
}

void refreshEffectEnabled(const PROPERTYKEY& changedKey, IPropertyStore* store, const PROPERTYKEY& enableKey,
                          const GUID& mode, std::atomic<int>& enabled, HANDLE changedEvent) {
    if (!(changedKey == enableKey) && !(changedKey == PKEY_AudioEndpoint_Disable_SysFx)) return;
    if (!store) return;
    const int now = isEffectEnabled(store, enableKey, mode);
    // The exchange compares and stores in one step, so a notification that leaves the result
    // unchanged raises no signal.
    if (enabled.exchange(now) != now && changedEvent) SetEvent(changedEvent);
}

}  // namespace kavo::apo
