// The stream effect's configuration: loading apo_params.json, building the units for a
// format, and the listener thread that reloads when the configuration-change event fires.

#include "apo/com/CKavoAPOSFX.h"

#include "apo/contract/ApoParamsStore.h"
#include "apo/contract/ParamsPathResolver.h"
#include "apo/rtlog/ApoLog.h"
#include "common/FolderRoots.h"

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace kavo::apo {

namespace {

constexpr const char* kConfigEventName = "Global\\Kavo_ApoParams_Changed";

}  // namespace

void CKavoAPOSFX::SetProcessingOrder(const std::vector<std::string>& names) {
    m_chain.setOrder(processingOrderFromNames(names));
}

std::vector<std::string> CKavoAPOSFX::processingOrderNames() { return apo::processingOrderNames(m_chain.order()); }

void CKavoAPOSFX::unitFormat(int& rate, int& channels) const {
    rate = static_cast<int>(m_streamFs.load());
    if (rate == 0) rate = static_cast<int>(m_fFramesPerSecond);
    if (rate <= 0) rate = 48000;
    channels = static_cast<int>(m_streamChannels.load());
    if (channels == 0) channels = static_cast<int>(m_u32SamplesPerFrame);
    if (channels <= 0) channels = 2;
}

void CKavoAPOSFX::LoadParams() { loadParams(ApplyKind::Load); }

void CKavoAPOSFX::waitForBlockEnd() const {
    const uint64_t seen = m_blocksDone.load(std::memory_order_acquire);
    for (int ms = 0; ms < 150 && m_blocksDone.load(std::memory_order_acquire) == seen; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CKavoAPOSFX::loadParams(ApplyKind kind) {
    // Looked up again at every load: the agent adds and removes the shared copy as microphones
    // come and go, and writes the route file after the stream may have started.
    const RouteContext r = route();
    const std::filesystem::path path = resolveApoParamsPath(r.deviceKey, r.endpointId, r.deviceId);
    // The whole load holds the configuration mutex: the bypass below cannot be undone by a
    // lock or a pipe enable while the load runs, and the format is read as LockForProcess
    // left it (it writes it under the same mutex).
    std::lock_guard config(m_configMutex);
    int rate = 0, channels = 0;
    unitFormat(rate, channels);

    // The running chain goes on with its configuration while the file is read and the units
    // are built, and takes the new one in a retune: a load is never heard as a gap.
    const auto unavailable = [this](const char* fmt, const std::filesystem::path& p) {
        m_apoEnable.store(0);    // a file that cannot be read leaves the chain bypassed
        m_params.apoEnable = 0;  // a later lock must not re-enable the chain of an earlier load
        if (m_paramsUnavailableLogged) return;
        apoLog(1, "Json", fmt, p.c_str());
        m_paramsUnavailableLogged = true;
    };
    if (path.empty()) {
        unavailable("apo_params unavailable: path unresolved, bypass enabled\n", path);
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        unavailable("apo_params unavailable: path missing, bypass enabled path=%s\n", path);
        return;
    }

    apoLog(3, "Json", "load params from path=%s\n", path.c_str());
    auto& store = ApoParamsStore::instance();
    auto storeLock = store.lock();
    if (!store.loadFile(path)) {
        storeLock.unlock();
        unavailable("apo_params unavailable: load failed, bypass enabled path=%s\n", path);
        return;
    }
    m_paramsUnavailableLogged = false;
    apoLog(0, "Json", "Load Success!");
    readEffectParams(*store.root(), store.rawText(), m_params);
    storeLock.unlock();
    applyParams(m_params, rate, channels, kind);
}

void CKavoAPOSFX::applyParams(const EffectParams& p, int rate, int channels, ApplyKind kind) {
    // Everything that allocates happens here, outside the exclusive state lock.
    const ChainFormat format{rate, channels, m_lockedMaxFrames};
    VoiceChain::Prepared prepared;
    if (kind == ApplyKind::Lock) {
        prepared = VoiceChain::prepare(format, p);
    } else {
        std::shared_lock look(m_stateLock);  // the units' records, as the real-time path reads them
        prepared = m_chain.prepareRetune(format, p);
    }
    apoLog(2, "Version", "KAVO APO build=1.0.110\n");
    // A block that found the state lock held would pass unprocessed.
    if (kind == ApplyKind::Reload) waitForBlockEnd();
    {
        std::unique_lock lock(m_stateLock);
        m_apoEnable.store(p.apoEnable);
        m_chain.commit(prepared);
        // The first load enables the meter; a reload keeps its reading, and every lock resets it
        // for the new stream.
        if (kind == ApplyKind::Lock) {
            m_levelMeter.reset(static_cast<uint32_t>(rate));
        } else if (!m_levelMeter.enabled()) {
            m_levelMeter.configure(true, 2000, -60.0f, -3.0f);
            if (m_levelMeter.enabled()) m_levelMeter.reset(static_cast<uint32_t>(rate));
        }
    }
    // A reset meter moved without a block.
    m_bridge.levelsPublished(PublishedLevels());
    if (kind != ApplyKind::Lock) {
        apoLog(2, "DSPOrder", "processing_order=%s\n", joinedOrderNames(m_chain.order()).c_str());
        apoLog(2, "Level", "macro-config %s meter=[%.1f, %.1f]dBFS\n", m_levelMeter.enabled() ? "enabled" : "disabled",
               -60.0, -3.0);
    }
    // The replaced units are freed with `prepared`, after the lock.
}

bool CKavoAPOSFX::EnsureCfgListenerStarted() {
    if (m_cfgStarted) {
        apoLog(3, "CFG", "m_hCfgThread not null:%lu\n", static_cast<unsigned long>(m_cfgThread.joinable()));
        return false;
    }
    m_cfgStarted = true;
    if (!m_cfgEvent.createStop()) {
        apoLog(0, "CFG", "Create stop event failed; cfg listener and bridge not started\n");
        return false;
    }
    const auto eventFile = roots::namedObjectPath(kConfigEventName);
    const bool named = !eventFile.empty() && m_cfgEvent.watch(eventFile);
    apoLog(3, "CFG", "Create cfg event: h=%s gle=%d\n", eventFile.c_str(), named ? 0 : m_cfgEvent.lastError());
    if (!named)
        apoLog(1, "CFG", "Global cfg event unavailable gle=%d; using local fallback h=%s gle=%d\n", m_cfgEvent.lastError(),
               eventFile.c_str(), 0);
    apoLog(3, "CFG", "CfgThread start, initial load...\n");
    LoadParams();
    const RouteContext r = route();
    if (r.endpointId.empty())
        apoLog(1, "Bridge", "route context missing endpointId before bridge start deviceKey=%s\n", r.deviceKey.c_str());
    m_bridge.setRoute(r.deviceKey, r.endpointId, r.deviceId);
    m_bridge.configure(
        r.paramsPath, kConfigEventName,
        {[this] { return RuntimeLevelsNow(); }, [this](JsonLineWriter& out) { return WriteRuntimeSnapshot(out); }},
        [this](const std::vector<std::string>& tokens, const nlohmann::json& value, nlohmann::json& applied,
               std::string& error) { return ApplyRealtimeParam(tokens, value, applied, error); });
    try {
        m_bridge.start();
        apoLog(2, "Bridge", "macro-config enabled deviceKey=%s endpointId=%s\n", r.deviceKey.c_str(),
               r.endpointId.c_str());
    } catch (const std::exception& e) {
        apoLog(0, "Bridge", "bridge start failed: %s\n", e.what());
    }
    try {
        m_cfgThread = std::thread([this] { CfgThreadLoop(); });
    } catch (...) {
        apoLog(0, "CFG", "CfgThread could not be started\n");
    }
    return true;
}

void CKavoAPOSFX::CfgThreadLoop() {
    apoLog(3, "CFG", "CfgThreadLoop start: pid=%lu sid=%lu\n", static_cast<unsigned long>(getpid()),
           static_cast<unsigned long>(getsid(0)));
    for (;;) {
        const auto wake = m_cfgEvent.wait();
        if (wake == ConfigChangeEvent::Wake::Stop) break;
        if (wake == ConfigChangeEvent::Wake::Failed) {
            apoLog(0, "CFG", "WaitForMultipleObjects failed, err=%d\n", m_cfgEvent.lastError());
            return;
        }
        loadParams(ApplyKind::Reload);
    }
    apoLog(3, "CFG", "CfgThreadLoop stop.\n");
}

void CKavoAPOSFX::stopCfgListener() {
    m_cfgEvent.stop();
    if (m_cfgThread.joinable()) m_cfgThread.join();
}

}  // namespace kavo::apo
