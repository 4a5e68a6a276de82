/*
 * Takes the stream effect from creation to destruction and prepares what its processing needs.
 * Initialize keeps the property store, and when it is given a device collection it lets
 * resolveRoute work out which parameter file belongs to the endpoint. The route goes to the bridge
 * and to m_route before the configuration listener starts, as the listener depends on both.
 * LockForProcess then fixes the format and makes sure the units are built for it, through the
 * listener's first load or by applying m_params again. Separate locks guard the route, the effects
 * state and the configuration, and the code here holds no two of them at once.
 */
#include "apo/com/CKavoAPOSFX.h"

#include "apo/com/EffectEnable.h"
#include "apo/rtlog/OnceFlag.h"
#include "apo/contract/ParamsPathResolver.h"
#include "apo/com/RegistrationProperties.h"
#include "apo/platform/ComRuntime.h"
#include "apo/platform/Handles.h"
#include "apo/rtlog/ApoLog.h"
#include "common/FolderRoots.h"
#include "dsp/core/DspLog.h"

#include <cmath>
#include <cstring>
#include <new>

namespace kavo::apo {

using com::ComPtr;

namespace {

// These flags are global to the process, so several effects share one logger setup and the lines
// they guard are not repeated for each new stream.
OnceFlag g_loggerConfigured;
OnceFlag g_loggedInitialize;
OnceFlag g_loggedRouteContext;
OnceFlag g_loggedContainerId;
OnceFlag g_loggedParamsPath;

// Rate and channel count of a connection's format; both left as they are when it cannot be read.
void connectionFormat(const APO_CONNECTION_DESCRIPTOR* d, UINT32& fs, UINT32& channels) {
    // The format is read into a local, so a failed call cannot leave half-written values in the
    // caller's variables.
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (!d || !d->pFormat || FAILED(d->pFormat->GetUncompressedAudioFormat(&f))) return;
    // The rate is a float, and the cast alone would cut 47999.9 to 47999; adding 0.5 first gives
    // 48000.
    fs = static_cast<UINT32>(f.fFramesPerSecond + 0.5f);
    channels = f.dwSamplesPerFrame;
}

}  // namespace

CKavoAPOSFX::CKavoAPOSFX()
    : CBaseAudioProcessingObject(KavoApoSfxRegProperties), m_processingMode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT) {}

// The object starts with one reference, which the Release below gives up. After a successful
// QueryInterface the caller holds the only one left; after a failed one the count reaches 0 and
// the effect is destroyed.
HRESULT CKavoAPOSFX::CreateInstance(REFIID riid, void** object) {
    auto* effect = new (std::nothrow) CKavoAPOSFX;
    if (!effect) return E_OUTOFMEMORY;
    const HRESULT hr = effect->QueryInterface(riid, object);
    effect->Release();
    return hr;
}

// The parties that can call into this object are stopped before the state they use goes away.
// Notifications end before their event handle is closed, and the bridge and the listener, which
// both change the chain, are stopped before the RNNoise unit is freed.
CKavoAPOSFX::~CKavoAPOSFX() {
    if (m_notificationsRegistered && m_deviceEnumerator)
        m_deviceEnumerator->UnregisterEndpointNotificationCallback(this);
    if (m_hEffectsChangedEvent) CloseHandle(m_hEffectsChangedEvent);
    m_dump.finish();
    m_bridge.stop();
    stopCfgListener();
    m_chain.rnnoise().unit.reset();
    apoLog(2, "SFX", "Destructor EndSession!\n");
    apoLogCloseFile();
    m_micCapture.stopAndJoin();
}

// IUnknown is given out through one fixed base, because the class inherits it several times and
// COM needs a single pointer for identity. IAudioSystemEffects shares the pointer of
// IAudioSystemEffects2, which extends it.
HRESULT CKavoAPOSFX::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKavoAPOSFX) *object = static_cast<IKavoAPOSFX*>(this);
    else if (riid == IID_IAudioSystemEffects || riid == IID_IAudioSystemEffects2)
        *object = static_cast<IAudioSystemEffects2*>(this);
    else if (riid == IID_IMMNotificationClient) *object = static_cast<IMMNotificationClient*>(this);
    else if (riid == IID_IAudioProcessingObjectRT) *object = static_cast<IAudioProcessingObjectRT*>(this);
    else if (riid == IID_IAudioProcessingObject) *object = static_cast<IAudioProcessingObject*>(this);
    else if (riid == IID_IAudioProcessingObjectConfiguration)
        *object = static_cast<IAudioProcessingObjectConfiguration*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CKavoAPOSFX::AddRef() { return ++m_refs; }

ULONG CKavoAPOSFX::Release() {
    // Kept in a local, as no member may be read after the deletion.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// The structure size decides how much happens here. Only the larger one names a device, so with
// the smaller one no route is resolved, the mode stays the default and the listener is left for
// LockForProcess to start.
HRESULT CKavoAPOSFX::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
    try {
        if (!pbyData) return E_INVALIDARG;
        if (cbDataSize != sizeof(APOInitSystemEffects) && cbDataSize != sizeof(APOInitSystemEffects2))
            return E_INVALIDARG;

        // Started first, so that the route lines of the process's first effect are kept.
        if (g_loggerConfigured.first()) {
            apoLogSetDirectory(roots::programDataProductDir() / "log");
            apoLogSetEnabled(true);
            apoLogSetLevel(3);
            // Sends the messages of the DSP code to the same log.
            dsp::setLogHook(&apoLogV);
        }
        apoLogStart();

        const auto* init = reinterpret_cast<const APOInitSystemEffects*>(pbyData);
        {
            // The store must be in place before resolveRoute runs, since that reads the endpoint
            // and container ids from it.
            std::lock_guard lock(m_effectsLock);
            if (init->pAPOSystemEffectsProperties != m_fxProperties.get())
                m_fxProperties = init->pAPOSystemEffectsProperties;
        }

        GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        if (cbDataSize == sizeof(APOInitSystemEffects2)) {
            const auto* init2 = reinterpret_cast<const APOInitSystemEffects2*>(pbyData);
            if (!init2->pDeviceCollection) return E_INVALIDARG;
            // Checked before anything is resolved, so a refused call leaves nothing behind.
            if (!isKnownProcessingMode(init2->AudioProcessingMode)) return E_INVALIDARG;
            ComPtr<IMMDevice> device;
            HRESULT hr = init2->pDeviceCollection->Item(init2->nSoftwareIoDeviceInCollection, device.put());
            if (FAILED(hr)) return hr;
            if (!device) return E_POINTER;
            resolveRoute(device.get());
            // The topology and connector are released at the end of this block. A failure to get
            // either one refuses the whole call.
            ComPtr<IDeviceTopology> topology;
            hr = device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, topology.putVoid());
            if (FAILED(hr)) return hr;
            ComPtr<IConnector> connector;
            hr = topology->GetConnector(init2->nSoftwareIoConnectorIndex, connector.put());
            if (FAILED(hr)) return hr;
            mode = init2->AudioProcessingMode;
        }
        {
            std::lock_guard lock(m_effectsLock);  // the notification thread reads it
            m_processingMode = mode;
        }

        // Comes after the store and the mode are set, because OnPropertyValueChanged may run on
        // another thread as soon as the registration exists.
        if (const HRESULT hr = registerEndpointNotifications(m_deviceEnumerator, m_notificationsRegistered, this);
            FAILED(hr))
            return hr;

        if (g_loggedInitialize.first()) apoLog(3, "SFX", "Initialize");
        m_processStarted = 0;
        m_effectEnabled.exchange(1);  // whatever the endpoint property says, until it changes
        // By now m_effectsLock has been released, so the two locks are never nested here. The flag
        // is set last, after every step that can fail.
        std::lock_guard lock(m_critSec);
        m_bIsInitialized = true;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Builds the route in a local and publishes it only when it is complete. Each id has a fallback:
// the endpoint id comes from the effect's store, else from the device id text; the container id
// comes from the device's store, else from the effect's, and without either the raw device id
// takes its place. If the device gives no id, the previous route stays.
void CKavoAPOSFX::resolveRoute(IMMDevice* device) {
    LPWSTR rawIdText = nullptr;
    const HRESULT hr = device->GetId(&rawIdText);
    if (FAILED(hr) || !rawIdText) {
        apoLog(1, "Bridge", "resolve endpoint from IMMDevice failed hr=0x%08X\n", static_cast<unsigned>(hr));
        CoTaskMemFree(rawIdText);
        return;
    }
    const std::string rawId = wideToUtf8(rawIdText);
    // GetId returns task memory that belongs to the caller, so it is freed as soon as the text has
    // been converted.
    CoTaskMemFree(rawIdText);

    // A second reference is taken under the lock, which keeps the store alive while it is read
    // below without holding the lock.
    ComPtr<IPropertyStore> fx;
    {
        std::lock_guard lock(m_effectsLock);
        fx = m_fxProperties;
    }
    RouteContext route;
    route.endpointId = readEndpointGuid(fx.get());
    if (route.endpointId.empty()) route.endpointId = endpointGuidFromDeviceId(rawId);
    ComPtr<IPropertyStore> deviceStore;
    std::string containerId;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, deviceStore.put()))) containerId = readContainerId(deviceStore.get());
    if (containerId.empty()) containerId = readContainerId(fx.get());
    route.deviceId = containerId.empty() ? rawId : containerId;
    route.paramsPath = resolveApoParamsPath(route.deviceKey, route.endpointId, route.deviceId);

    if (g_loggedRouteContext.first())
        apoLog(2, "Bridge", "init route context deviceKey=%s endpointId=%s deviceId=%s\n", route.deviceKey.c_str(),
               route.endpointId.c_str(), route.deviceId.c_str());
    // The fallback is logged on every call, while a container id that was found is logged once per
    // process.
    if (containerId.empty())
        apoLog(1, "Json", "containerId resolve failed; using deviceId token=%s\n", rawId.c_str());
    else if (g_loggedContainerId.first())
        apoLog(2, "Json", "resolved containerId from IMMDevice property store=%s\n", containerId.c_str());
    if (g_loggedParamsPath.first()) apoLog(2, "Json", "resolved apo params path=%s\n", route.paramsPath.c_str());
    apoLog(3, "Bridge", "refresh route context deviceKey=%s endpointId=%s\n", route.deviceKey.c_str(),
           route.endpointId.c_str());

    // The bridge gets the ids before the move below empties them.
    m_bridge.setRoute(route.deviceKey, route.endpointId, route.deviceId);
    {
        std::lock_guard lock(m_routeLock);
        m_route = std::move(route);
    }
    // Called only after m_route is stored, because the first load takes the parameter path from
    // it. On a later Initialize the call starts nothing and just returns false.
    EnsureCfgListenerStarted();
}

RouteContext CKavoAPOSFX::route() const {
    // The lock lasts until the return value has been copied, so the strings and the path come from
    // the same route.
    std::lock_guard lock(m_routeLock);
    return m_route;
}

HRESULT CKavoAPOSFX::GetLatency(HNSTIME* latency) {
    if (!latency) return E_POINTER;
    *latency = 0;
    return S_OK;
}

HRESULT CKavoAPOSFX::LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                                    APO_CONNECTION_DESCRIPTOR** outputs) {
    HRESULT hr = S_OK;
    {
        // A reload reads the format under this mutex (unitFormat), so it never builds the
        // units for half of a format change.
        std::lock_guard config(m_configMutex);
        hr = CBaseAudioProcessingObject::LockForProcess(inputCount, inputs, outputCount, outputs);
        // The units are built for the locked format; the blocks of an earlier stream no
        // longer tell the format.
        m_streamFs = 0;
        m_streamChannels = 0;
        // The units are sized for the longest block the engine may send.
        if (SUCCEEDED(hr) && inputCount > 0 && inputs && inputs[0]) m_lockedMaxFrames = inputs[0]->u32MaxFrameCount;
    }
    // When the base refuses the lock, the units are not rebuilt.
    if (FAILED(hr)) return hr;
    try {
        // An unreadable format leaves these zeros in place, so setRawInputRate and the log line
        // get 0 instead of a guess.
        UINT32 rawInputFs = 0, rawInputChannels = 0, outputFs = 0, outputChannels = 0;
        connectionFormat(inputs[0], rawInputFs, rawInputChannels);
        m_chain.setRawInputRate(rawInputFs);
        connectionFormat(outputs[0], outputFs, outputChannels);
        apoLog(2, "SFX", "LockForProcess format rawInputFs=%u rawInputCh=%u outputFs=%u outputCh=%u apoFs=%d apoCh=%d\n",
               rawInputFs, rawInputChannels, outputFs, outputChannels, static_cast<int>(m_fFramesPerSecond),
               static_cast<int>(m_u32SamplesPerFrame));
        // Prepared at the lock because the dump depends on the rate and channel count, which are
        // settled only now. Zero seconds means no dump was asked for.
        if (const uint32_t seconds = DebugDump::requestedSeconds())
            m_dump.prepare(static_cast<uint32_t>(m_fFramesPerSecond), m_u32SamplesPerFrame, seconds);
        // True means the listener started just now and its first load has already built the units.
        // False means it was running before, typically since Initialize, so the units are rebuilt
        // here from m_params for the new format. m_configMutex was released above because a load
        // takes it too and a std::mutex cannot be locked twice by one thread.
        if (!EnsureCfgListenerStarted()) {
            std::lock_guard config(m_configMutex);
            applyParams(m_params, static_cast<int>(m_fFramesPerSecond), static_cast<int>(m_u32SamplesPerFrame),
                        ApplyKind::Lock);
        }
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

// The effect is reported as active only when it is enabled and the mode is not RAW, so an enabled
// flag of 1 in RAW mode still reports it as off. The lock keeps the mode and the event handle from
// changing meanwhile.
HRESULT CKavoAPOSFX::GetEffectsList(LPGUID* effectIds, UINT* count, HANDLE event) {
    if (!effectIds || !count) return E_POINTER;
    std::lock_guard lock(m_effectsLock);
    return reportEffectsList(m_hEffectsChangedEvent, m_effectEnabled && !(m_processingMode == AUDIO_SIGNALPROCESSINGMODE_RAW),
                             effectIds, count, event);
}

// Runs on a notification thread, hence the lock around the store, the mode and the event handle.
// This is where the endpoint property can replace the enabled state that Initialize set.
HRESULT CKavoAPOSFX::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) {
    std::lock_guard lock(m_effectsLock);
    refreshEffectEnabled(key, m_fxProperties.get(), PKEY_KavoApoEnable_Sfx, m_processingMode, m_effectEnabled,
                         m_hEffectsChangedEvent);
    return S_OK;
}

}  // namespace kavo::apo
