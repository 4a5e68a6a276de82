#pragma once
// The stream effect: the object the engine creates for the microphone's capture stream.
// CKavoAPOSFX.cpp is its life outside the processing of blocks: construction, Initialize
// with the route taken from the endpoint's property stores, format negotiation (the base's),
// the lock, the effects list and the endpoint's enable property, and destruction.
// CKavoAPOSFXProcess.cpp is the real-time path, CKavoAPOSFXParams.cpp the parameter load and
// the configuration listener, CKavoAPOSFXSnapshot.cpp the runtime snapshot.
//
// Locking of the DSP state (m_chain: units, records, stage switches, the order, the RNNoise
// members):
// - writers (parameter load, LockForProcess, live applies) take m_configMutex first, build
//   or free anything heavy outside m_stateLock, and hold m_stateLock exclusively only to
//   swap units, store switches and retune units; never m_stateLock before m_configMutex;
// - the real-time path only try-locks m_stateLock shared and lets a block pass unprocessed
//   when it cannot get it; the snapshot takes it shared and may wait;
// - m_params is the configuration the units were built from (as last loaded, plus live
//   changes): a writer that changes a unit also updates m_params under m_configMutex, so
//   that the next LockForProcess rebuilds the units for the new format with it.

#include "apo/control/ApoBridgeServer.h"
#include "apo/chain/ApoClock.h"
#include "apo/capture/DebugDump.h"
#include "apo/contract/EffectParams.h"
#include "apo/contract/KavoApoIds.h"
#include "apo/chain/LevelMeter.h"
#include "apo/capture/MicCaptureRecorder.h"
#include "apo/chain/ProcessingOrder.h"
#include "apo/chain/VoiceChain.h"
#include "apo/rtlog/LogThrottle.h"
#include "apo/platform/ConfigChangeEvent.h"
#include "apo/com/KavoApoModule.h"
#include "apo/platform/BaseAudioProcessingObject.h"
#include "apo/platform/ComPtr.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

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

    // Reads apo_params.json from the route's path and applies it; bypass until it succeeds.
    void LoadParams();
    // First call: stop signal, configuration event, initial load and the listener thread;
    // true then. Later calls only log and return false.
    bool EnsureCfgListenerStarted();
    // The two values that decide whether a runtimeParams message is due, read from the
    // published cells (pipe server thread, at each of its wakes; waits for writers).
    RuntimeLevels RuntimeLevelsNow();
    // The members of the picture of the running effect, written into the writer's open object
    // (pipe server thread; waits for writers); the levels it wrote.
    RuntimeLevels WriteRuntimeSnapshot(JsonLineWriter& out);
    // The same picture as JSON (queries, tests).
    nlohmann::json BuildRuntimeSnapshot();

    // The names of the current order (the default order when none was set).
    std::vector<std::string> processingOrderNames();
    // Caller holds m_stateLock exclusively.
    void SetProcessingOrder(const std::vector<std::string>& names);

    // One live change from the control pipe (server thread), kept until the next load:
    // true with the value applied, else false with the error text.
    bool ApplyRealtimeParam(const std::vector<std::string>& tokens, const nlohmann::json& value,
                            nlohmann::json& applied, std::string& error);
    // The reverb, reverb compressor, limiter and RNNoise roots; m_configMutex held.
    bool ApplyHeavyModuleParam(const std::string& root, const std::vector<std::string>& tokens,
                               const nlohmann::json& value, nlohmann::json& applied, std::string& error, int rate,
                               int channels);

    // Writers take it exclusively after m_configMutex (see the top of this file).
    std::shared_mutex& stateLock() { return m_stateLock; }
    // Replaces both clocks; only before the first block.
    void setClock(const ApoClock* clock);
    LevelReading levelReading() const { return m_levelMeter.reading(); }

private:
    CKavoAPOSFX();
    ~CKavoAPOSFX() override;

    void resolveRoute(IMMDevice* device);
    // The same two values straight from their atomic cells: no lock, real-time safe.
    RuntimeLevels PublishedLevels() const noexcept;
    // The format new units are built for: the last block's, else the locked one, else
    // 48000 Hz stereo.
    void unitFormat(int& rate, int& channels) const;

    bool applyMicTest(const std::vector<std::string>& tokens, const nlohmann::json& value, nlohmann::json& applied,
                      std::string& error, int rate, int channels);
    // Every root but the heavy ones; m_configMutex and m_stateLock (exclusive) held.
    bool applyLightParam(const std::string& root, const std::vector<std::string>& tokens, const nlohmann::json& value,
                         nlohmann::json& applied, std::string& error, int rate, int channels);

    // A load retunes the running units (rebuilding only what the new record needs) and
    // enables the level meter; a reload of the listener does the same with its swap just
    // after a block (waitForBlockEnd); a lock builds every unit anew and resets the meter.
    enum class ApplyKind { Load, Reload, Lock };
    // Builds what `params` needs for the format and swaps it in (m_configMutex held).
    void applyParams(const EffectParams& params, int rate, int channels, ApplyKind kind);
    void loadParams(ApplyKind kind);
    // Returns once the real-time path ended a block (at most 150 ms: the longest period and
    // more), so the swap that follows meets no block trying the state lock.
    void waitForBlockEnd() const;
    void CfgThreadLoop();
    void stopCfgListener();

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

    // ---- DSP state (locking at the top of this file)
    std::mutex m_configMutex;
    std::shared_mutex m_stateLock;
    EffectParams m_params;                  // under m_configMutex
    UINT32 m_lockedMaxFrames = 0;           // the lock's longest block (under m_configMutex)
    bool m_paramsUnavailableLogged = false; // under m_configMutex
    std::atomic<int> m_apoEnable{0};        // also cleared without the lock at the start of a load
    VoiceChain m_chain;                     // the ten units, their switches, order and timers

    // ---- Real-time thread (read by others as published)
    std::atomic<UINT32> m_streamFs{0}, m_streamChannels{0};
    std::atomic<uint64_t> m_blocksDone{0};  // blocks that left APOProcess
    std::array<std::atomic<float>, 4> m_probeDb{-120.0f, -120.0f, -120.0f, -120.0f};  // in_l, in_r, out_l, out_r (dBFS)
    LogThrottle m_lockContentionLog;  // a block passed unprocessed: the state lock was held
    const ApoClock* m_clock = &systemApoClock();
    LevelMeter m_levelMeter;

    MicCaptureRecorder m_micCapture;  // sees every block before processing
    DebugDump m_dump;                 // off unless asked for

    // ---- Configuration listener and the control-pipe server it starts
    ApoBridgeServer m_bridge;
    ConfigChangeEvent m_cfgEvent;
    std::thread m_cfgThread;
    bool m_cfgStarted = false;  // the first EnsureCfgListenerStarted ran (configuration thread)
};

}  // namespace kavo::apo
