// The stream effect's real-time path: one call per captured block on the engine's real-time
// thread. Nothing here allocates, opens files or waits: the state lock is only tried, logs go
// to the logger's lock-free ring, and the RNNoise crossfade's dry copy is preallocated.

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
    m_stageStats.setClock(clock);
}

bool CKavoAPOSFX::throttle(int stamp, uint64_t intervalMs) {
    const uint64_t now = m_clock->tickMs();
    uint64_t last = m_logStamps[stamp].load(std::memory_order_relaxed);
    return now - last >= intervalMs && m_logStamps[stamp].compare_exchange_strong(last, now);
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
                if (throttle(0, 1000))
                    apoLog(1, "BridgeApply", "APOProcess skip one block: pending realtime reconfigure lock contention\n");
            } else {
                const float vad = m_rnActive && m_rnnoise ? m_rnnoise->engine.vadSmooth() : -1.0f;
                m_noiseGate.setVadProbability(vad);
                StageTimer chain(&m_stageStats, kTimeChain);
                const ProcessingOrder& order = m_processingOrder.empty() ? defaultProcessingOrder() : m_processingOrder;
                if (order == defaultProcessingOrder()) runDefaultChain(buffer, frames, channels, fs, vad);
                else
                    for (int id : order) runStage(id, buffer, frames, channels, fs, vad);
                m_stageStats.endBlock(fs, frames);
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
        m_dump.recordOutput(buffer, frames, channels);
        out->u32BufferFlags = in->u32BufferFlags;
        out->u32ValidFrameCount = frames;
    } catch (...) {
        // The block leaves as it is; the lock and the timers were released on the way out.
    }
}

void CKavoAPOSFX::rnnoiseFormatCheck(UINT32 fs, UINT32 channels) {
    if (fs == m_rnFs && channels == m_rnChannels) return;
    apoLog(2, "SFX", "format changed in APOProcess: %u/%u -> %u/%u, reset stream\n", m_rnFs, m_rnChannels, fs, channels);
    m_rnFs = fs;
    m_rnChannels = channels;
    if (m_rnnoise) m_rnnoise->bridge.Reset();
}

void CKavoAPOSFX::runDefaultChain(float* buffer, UINT32 frames, UINT32 channels, UINT32 fs, float vad) {
    if (m_dePopperEnable) {
        StageTimer t(&m_stageStats, kTimeDePopper);
        m_dePopper.process(buffer, frames, channels);
        logDePopper(frames, channels, fs);
    }
    if (m_rnActive && m_rnnoise) {
        StageTimer t(&m_stageStats, kTimeRnNoise);
        rnnoiseFormatCheck(fs, channels);
        m_rnnoise->bridge.process(buffer, frames, channels);
    }
    if (m_eqEnable) {
        StageTimer t(&m_stageStats, kTimeEq);
        m_eqChain.process(buffer, frames, channels);
    }
    if (m_deEsserEnable) {
        StageTimer t(&m_stageStats, kTimeDeEsser);
        m_deEsser.process(buffer, frames, channels);
        logDeEsser(frames, channels, fs);
    }
    if (m_gateEnable) {
        StageTimer t(&m_stageStats, kTimeNoiseGate);
        m_noiseGate.processBlock(buffer, frames);
    }
    if (m_autoGainEnable) {
        StageTimer t(&m_stageStats, kTimeAutoGain);
        m_autoGain.setExternalVad(vad);
        m_autoGain.process(buffer, frames, channels);
        logAutoGain(frames, channels, fs, vad);
    }
    if (m_compressorEnable) {
        StageTimer t(&m_stageStats, kTimeCompressor);
        m_compressor.process(buffer, frames, channels);
    }
    if (m_reverbCompressorEnable && m_reverbCompressor) {
        m_reverbCompressor->process(buffer, frames, channels);
        logReverbCompressor(frames, channels, fs);
    }
    if (m_irReverbEnable && m_irReverb) {
        StageTimer t(&m_stageStats, kTimeIrReverb);
        m_irReverb->process(buffer, frames, channels);
        logIrReverb(frames, channels, fs);
    }
    if (m_limiterEnable && m_limiter) m_limiterHandover.process(m_limiter.get(), buffer, frames, channels);
}

void CKavoAPOSFX::runStage(int moduleId, float* buffer, UINT32 frames, UINT32 channels, UINT32 fs, float vad) {
    switch (moduleId) {
    case kModDePopper:
        if (m_dePopperEnable) {
            StageTimer t(&m_stageStats, kTimeDePopper);
            m_dePopper.process(buffer, frames, channels);
        }
        break;
    case kModRnNoise:
        if ((m_rnActive || m_rnWetMix > 0.0005f) && m_rnnoise) {
            StageTimer t(&m_stageStats, kTimeRnNoise);
            rnnoiseCrossfaded(buffer, frames, channels, fs);
        }
        break;
    case kModEqChain:
        if (m_eqEnable) {
            StageTimer t(&m_stageStats, kTimeEq);
            m_eqChain.process(buffer, frames, channels);
        }
        break;
    case kModDeEsser:
        if (m_deEsserEnable) {
            StageTimer t(&m_stageStats, kTimeDeEsser);
            m_deEsser.process(buffer, frames, channels);
        }
        break;
    case kModNoiseGate:
        if (m_gateEnable) {
            StageTimer t(&m_stageStats, kTimeNoiseGate);
            m_noiseGate.processBlock(buffer, frames);
        }
        break;
    case kModAutoGain:
        if (m_autoGainEnable) {
            StageTimer t(&m_stageStats, kTimeAutoGain);
            m_autoGain.setExternalVad(vad);
            m_autoGain.process(buffer, frames, channels);
        }
        break;
    case kModCompressor:
        if (m_compressorEnable) {
            StageTimer t(&m_stageStats, kTimeCompressor);
            m_compressor.process(buffer, frames, channels);
        }
        break;
    case kModReverbCompressor:
        if (m_reverbCompressorEnable && m_reverbCompressor) m_reverbCompressor->process(buffer, frames, channels);
        break;
    case kModIrReverb:
        if (m_irReverbEnable && m_irReverb) {
            StageTimer t(&m_stageStats, kTimeIrReverb);
            m_irReverb->process(buffer, frames, channels);
        }
        break;
    case kModLimiter:
        if (m_limiterEnable && m_limiter) m_limiterHandover.process(m_limiter.get(), buffer, frames, channels);
        break;
    default:
        break;
    }
}

// The RNNoise stage of a custom order: switching it on holds the block dry for 10 ms, then
// fades to wet over 30 ms; switching it off fades to dry, after which the stage stops.
void CKavoAPOSFX::rnnoiseCrossfaded(float* buffer, UINT32 frames, UINT32 channels, UINT32 fs) {
    rnnoiseFormatCheck(fs, channels);
    float target = 0.0f;
    if (m_rnActive) {
        if (m_rnHoldSamples != 0) m_rnHoldSamples = m_rnHoldSamples > frames ? m_rnHoldSamples - frames : 0;
        target = m_rnHoldSamples > 0 ? 0.0f : 1.0f;
    } else {
        m_rnHoldSamples = fs / 100;
    }
    const std::size_t samples = std::size_t(frames) * channels;
    if (samples > kDryScratchSamples || !m_rnDryScratch) {
        m_rnnoise->bridge.process(buffer, frames, channels);
        m_rnWetMix = target;
        return;
    }
    float* dry = m_rnDryScratch.get();
    std::memcpy(dry, buffer, samples * sizeof(float));
    m_rnnoise->bridge.process(buffer, frames, channels);
    const float step = fs ? 1.0f / (static_cast<float>(fs) * 0.03f) : 1.0f;
    float mix = m_rnWetMix;
    for (UINT32 i = 0; i < frames; ++i) {
        mix = mix < target ? std::min(mix + step, target) : std::max(mix - step, target);
        float* wet = buffer + std::size_t(i) * channels;
        const float* d = dry + std::size_t(i) * channels;
        for (UINT32 c = 0; c < channels; ++c) wet[c] = (wet[c] - d[c]) * mix + d[c];
    }
    m_rnWetMix = mix;
}

// Unit log lines of the default chain, throttled per stamp. The records are the units' own
// copies, which change only under the exclusive lock.
void CKavoAPOSFX::logDePopper(UINT32 frames, UINT32 channels, UINT32 fs) {
    const auto& m = m_dePopper.metrics();
    const auto& p = m_dePopper.params();
    const float reduction = m.gain_reduction_db.get();
    const char* mode = p.relative_threshold_enable ? "relative" : "absolute";
    if (reduction >= 0.25f) {
        if (throttle(1, 1000))
            apoLog(2, "DePopper",
                   "active reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s trigger=%.2fdb relative=%.2fdb "
                   "floor=%.2fdb maxReduction=%.2fdb lowBandMix=%.2f fastMax=%.2fdb slowMax=%.2fdb voiceMax=%.2fdb "
                   "transientMax=%.2fdb relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f riseMax=%.2fdb "
                   "targetCutMax=%.2fdb\n",
                   reduction, frames, channels, fs, m_rawInputFs, mode, p.trigger_db, p.relative_threshold_db,
                   p.absolute_floor_db, p.reduction_db, p.low_band_mix, m.fast_db.get(), m.slow_db.get(), m.voice_db.get(),
                   m.transient_db.get(), m.relative_db.get(), m.pop_score_db.get(), m.confidence.get(), m.rise_db.get(),
                   m.target_cut_db.get());
    } else if (throttle(2, 5000)) {
        apoLog(2, "DePopper",
               "enabled idle reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s trigger=%.2fdb relative=%.2fdb "
               "floor=%.2fdb transient=%.2fdb fastMax=%.2fdb slowMax=%.2fdb voiceMax=%.2fdb transientMax=%.2fdb "
               "relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f riseMax=%.2fdb targetCutMax=%.2fdb\n",
               reduction, frames, channels, fs, m_rawInputFs, mode, p.trigger_db, p.relative_threshold_db,
               p.absolute_floor_db, p.transient_threshold_db, m.fast_db.get(), m.slow_db.get(), m.voice_db.get(),
               m.transient_db.get(), m.relative_db.get(), m.pop_score_db.get(), m.confidence.get(), m.rise_db.get(),
               m.target_cut_db.get());
    }
}

void CKavoAPOSFX::logDeEsser(UINT32 frames, UINT32 channels, UINT32 fs) {
    const auto& m = m_deEsser.metrics();
    const auto& p = m_deEsser.params();
    const float reduction = m.gain_reduction_db.get();
    const char* mode = p.relative_threshold_enable ? "adaptive" : "absolute";
    if (reduction >= 0.25f) {
        if (throttle(3, 1000))
            apoLog(2, "DeEsser",
                   "active reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s threshold=%.2fdb adaptive=%.2fdb "
                   "floor=%.2fdb maxReduction=%.2fdb split=%.2fHz center=%.2fHz q=%.2f detectorMax=%.2fdb slowMax=%.2fdb "
                   "voiceMax=%.2fdb relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f\n",
                   reduction, frames, channels, fs, m_rawInputFs, mode, p.threshold_db, p.relative_threshold_db,
                   p.absolute_floor_db, p.max_reduction_db, p.split_hz, p.center_hz, p.bandwidth_q, m.detector_db.get(),
                   m.slow_db.get(), m.voice_db.get(), m.relative_db.get(), m.score_db.get(), m.confidence.get());
    } else if (throttle(4, 5000)) {
        apoLog(2, "DeEsser",
               "enabled idle reduction=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mode=%s threshold=%.2fdb "
               "adaptive=%.2fdb floor=%.2fdb center=%.2fHz detectorMax=%.2fdb slowMax=%.2fdb voiceMax=%.2fdb "
               "relativeMax=%.2fdb scoreMax=%.2fdb confidenceMax=%.2f\n",
               reduction, frames, channels, fs, m_rawInputFs, mode, p.threshold_db, p.relative_threshold_db,
               p.absolute_floor_db, p.center_hz, m.detector_db.get(), m.slow_db.get(), m.voice_db.get(),
               m.relative_db.get(), m.score_db.get(), m.confidence.get());
    }
}

void CKavoAPOSFX::logAutoGain(UINT32 frames, UINT32 channels, UINT32 fs, float vad) {
    const auto m = m_autoGain.metrics();
    const auto& p = m_autoGain.params();
    const bool active =
        std::fabs(m.current_gain_db) >= 0.25f || (std::fabs(m.desired_gain_db) >= 0.25f && m.frozen == 0);
    if (active) {
        if (throttle(5, 1000))
            apoLog(2, "AutoGain",
                   "active current=%.2fdb desired=%.2fdb instantDesired=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u "
                   "target=%.2fdb strength=%.2f input=%.2fdb speech=%.2fdb noise=%.2fdb inputNoise=%.2fdb "
                   "speechConf=%.2f inputConf=%.2f voiceConfidence=%.2f externalVad=%.2f frozen=%d peakGuard=%d "
                   "noiseGuard=%d fastDrop=%d gain=[%.2f,%.2f] up=%.2fms down=%.2fms\n",
                   m.current_gain_db, m.desired_gain_db, m.instant_desired_gain_db, frames, channels, fs, m_rawInputFs,
                   p.target_voice_db, p.strength, m.input_level_db, m.speech_level_db, m.noise_floor_db,
                   m.input_noise_floor_db, m.speech_confidence, m.input_confidence, m.voice_confidence, vad,
                   int(m.frozen), int(m.peak_guard_active), int(m.noise_guard_active), int(m.fast_drop_active),
                   p.min_gain_db, p.max_gain_db, p.gain_up_ms, p.gain_down_ms);
    } else if (throttle(6, 5000)) {
        apoLog(2, "AutoGain",
               "enabled idle current=%.2fdb desired=%.2fdb instantDesired=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u "
               "target=%.2fdb strength=%.2f input=%.2fdb speech=%.2fdb noise=%.2fdb inputNoise=%.2fdb speechConf=%.2f "
               "inputConf=%.2f voiceConfidence=%.2f externalVad=%.2f frozen=%d peakGuard=%d noiseGuard=%d "
               "fastDrop=%d\n",
               m.current_gain_db, m.desired_gain_db, m.instant_desired_gain_db, frames, channels, fs, m_rawInputFs,
               p.target_voice_db, p.strength, m.input_level_db, m.speech_level_db, m.noise_floor_db,
               m.input_noise_floor_db, m.speech_confidence, m.input_confidence, m.voice_confidence, vad, int(m.frozen),
               int(m.peak_guard_active), int(m.noise_guard_active), int(m.fast_drop_active));
    }
}

void CKavoAPOSFX::logReverbCompressor(UINT32 frames, UINT32 channels, UINT32 fs) {
    if (!throttle(8, 1000)) return;
    const auto& m = m_reverbCompressor->metrics();
    const auto& p = m_reverbCompressor->params();
    apoLog(2, "ReverbCompressor",
           "active reduction=%.2fdb target=%.2fdb tail=%.2f residual=%.2f direct=%.2fdb room=%.2fdb noise=%.2fdb "
           "bands=[%.2f,%.2f,%.2f] frames=%u ch=%u fs=%u rawInputFs=%u amount=%.2f maxReduction=%.2fdb mix=%.2f "
           "latency=%.2fms\n",
           m.gain_reduction_db.get(), m.target_reduction_db.get(), m.tail_confidence.get(),
           m.residual_tail_confidence.get(), m.direct_db.get(), m.room_db.get(), m.noise_floor_db.get(),
           m.low_reduction_db.get(), m.mid_reduction_db.get(), m.high_reduction_db.get(), frames, channels, fs,
           m_rawInputFs, p.amount, p.max_reduction_db, p.mix, m.latency_ms.get());
}

void CKavoAPOSFX::logIrReverb(UINT32 frames, UINT32 channels, UINT32 fs) {
    if (!throttle(7, 1000)) return;
    // The unit keeps no copy of its record; the effect's is changed only under the lock too.
    const auto& p = m_irReverbRecord;
    apoLog(2, "IrReverb",
           "active wetPeak=%.2fdb frames=%u ch=%u fs=%u rawInputFs=%u mix=%.2f tail=%.2fms predelay=%.2fms decay=%.2f "
           "damping=%.2f density=%.2f width=%.2f taps=%d trim=%.2fdb\n",
           m_irReverb->metrics().wet_peak_db.get(), frames, channels, fs, m_rawInputFs, p.mix, p.tail_ms, p.pre_delay_ms,
           p.decay, p.damping, p.density, p.width, dsp::IrReverb::kLineCount, p.output_trim_db);
}

}  // namespace kavo::apo
