// The stream effect's real-time path: one call per captured block on the engine's real-time
// thread. Nothing here allocates, opens files or waits: the state lock is only tried, logs go
// to the logger's lock-free ring, and the voice chain (apo/chain/VoiceChain) runs in place.

#include "apo/com/CKavoAPOSFX.h"

#include "apo/rtlog/ApoLog.h"
#include "dsp/core/DenormalGuard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavo::apo {

namespace {

// RMS of one channel of an interleaved block in dBFS.
float channelDb(const float* samples, UINT32 frames, UINT32 channels, UINT32 channel) {
    double sum = 0.0;
    for (UINT32 i = 0; i < frames; ++i) {
        const double v = samples[std::size_t(i) * channels + channel];
        sum += v * v;
    }
    const double rms = frames ? std::sqrt(sum / frames) : 0.0;
    return static_cast<float>(20.0 * std::log10(std::max(rms, 1e-6)));
}

void probe(std::atomic<float>* cells, const float* samples, UINT32 frames, UINT32 channels) {
    cells[0].store(channelDb(samples, frames, channels, 0), std::memory_order_relaxed);
    cells[1].store(channelDb(samples, frames, channels, 1), std::memory_order_relaxed);
}

}  // namespace

void CKavoAPOSFX::setClock(const ApoClock* clock) {
    m_clock = clock;
    m_chain.setClock(clock);
}

void CKavoAPOSFX::APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                             APO_CONNECTION_PROPERTY** outputs) {
    const dsp::DenormalGuard denormals;  // restores the caller's MXCSR on every way out
    try {
        int notStarted = 0;
        if (m_processStarted.compare_exchange_strong(notStarted, 1)) {
            apoLogOpenFile();
            apoLog(2, "SFX", "start APOProcess!\n");
        }
        if (inputCount < 1 || !inputs || !inputs[0]) return;
        APO_CONNECTION_PROPERTY* in = inputs[0];
        if (in->u32BufferFlags != BUFFER_VALID && in->u32BufferFlags != BUFFER_SILENT) return;
        APO_CONNECTION_PROPERTY* out = outputCount >= 1 && outputs ? outputs[0] : nullptr;
        if (!out) return;

        const UINT32 frames = in->u32ValidFrameCount;
        const UINT32 channels = m_u32SamplesPerFrame;
        const auto fs = static_cast<UINT32>(m_fFramesPerSecond);
        const bool silent = in->u32BufferFlags == BUFFER_SILENT;
        m_streamFs.store(fs, std::memory_order_relaxed);
        m_streamChannels.store(channels, std::memory_order_relaxed);
        const bool enabled = m_apoEnable.load(std::memory_order_relaxed) != 0;

        auto* buffer = reinterpret_cast<float*>(out->pBuffer);
        const std::size_t samples = std::size_t(frames) * channels;
        if (silent) std::memset(buffer, 0, samples * sizeof(float));
        else if (out->pBuffer != in->pBuffer)
            std::memcpy(buffer, reinterpret_cast<const float*>(in->pBuffer), samples * sizeof(float));
        if (!silent && channels >= 2) probe(&m_probeDb[0], buffer, frames, channels);
        m_micCapture.push(buffer, frames, channels);
        m_dump.recordInput(buffer, frames, channels);

        if (!silent && enabled) {
            std::shared_lock lock(m_stateLock, std::try_to_lock);
            if (!lock.owns_lock()) {
                if (m_lockContentionLog.due(m_clock->tickMs(), 1000))
                    apoLog(1, "BridgeApply", "APOProcess skip one block: pending realtime reconfigure lock contention\n");
            } else {
                StageTimer chain(&m_chain.stageStats(), kChainTimingSlot);
                m_chain.process(buffer, frames, channels, fs);
                lock.unlock();
                chain.end();
            }
        }

        if (m_levelMeter.enabled()) {
            if (silent) {
                m_levelMeter.silentBlock(frames, channels, fs);
            } else {
                if (channels >= 2) probe(&m_probeDb[2], buffer, frames, channels);
                m_levelMeter.processBlock(buffer, frames, channels, fs);
            }
        }
        // The pipe server sleeps until these levels make its next event due.
        m_bridge.levelsPublished(PublishedLevels());
        m_dump.recordOutput(buffer, frames, channels);
        out->u32BufferFlags = in->u32BufferFlags;
        out->u32ValidFrameCount = frames;
        m_blocksDone.fetch_add(1, std::memory_order_release);
    } catch (...) {
        // The block leaves as it is; the lock and the timers were released on the way out.
    }
}

}  // namespace kavo::apo
