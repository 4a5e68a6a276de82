// Live changes of the four units with large or stateful storage (reverb, reverb compressor,
// limiter, RNNoise). The record is updated first; the running unit is then retuned in place
// under m_stateLock, or a new unit is built and configured outside the lock, swapped in under
// it, and the old one freed after it, never on the real-time thread.

#include "apo/com/CKavoAPOSFX.h"

#include "apo/contract/ApplyFields.h"
#include "apo/rtlog/ApoLog.h"


namespace kavo::apo {

using nlohmann::json;

namespace {

constexpr const char* kTag = "BridgeApply";

using IR = dsp::IrReverbParams;
using RC = dsp::ReverbCompressorParams;
using LP = dsp::LimiterParams;

// The limiter names the field in its refusal, but for two of them.
std::string limiterNumberError(const std::string& key) {
    // Any other key is spelled out in lower case, as in "invalid limiter release_ms value" for a
    // key of release_ms.
    if (key == "hold_ms" || key == "max_gain_reduction_db") return "invalid limiter numeric value";
    return "invalid limiter " + key + " value";
}

}  // namespace

// The caller holds m_configMutex, which guards m_params and keeps a parameter load from replacing
// units between the separate locked sections below. It must not hold m_stateLock, since each
// branch takes that itself. Every branch validates first, then stores the record, and touches the
// chain last.
bool CKavoAPOSFX::ApplyHeavyModuleParam(const std::string& root, const std::vector<std::string>& tokens,
                                        const json& value, json& applied, std::string& error, int rate, int channels) {
    std::string key = tokens.size() > 1 ? tokens[1] : std::string();
    toLowerAscii(key);
    auto fail = [&](std::string text) {
        error = std::move(text);
        return false;
    };
    float number = 0.0f;

    if (root == "ir_reverb") {
        if (tokens.size() != 2) return fail("unsupported ir_reverb path");
        // A copy, so that a refused key or value returns without a trace in m_params.
        IR record = m_params.irReverb;
        if (key == "enable") {
            if (!toFlag(value, record.enable)) return fail("invalid ir_reverb enable value");
            applied = record.enable;
        } else if (const auto member = liveRealField(dsp::kIrReverbFields, key)) {
            if (!jsonToFloat(value, number)) return fail("invalid ir_reverb numeric value");
            record.*member = number;
            applied = static_cast<double>(number);
        } else {
            return fail("unsupported ir_reverb field");
        }
        dsp::IrReverb::sanitizeParams(&record);
        m_params.irReverb = record;
        m_params.irReverbEnable = record.enable;
        {
            std::unique_lock state(m_stateLock);
            // A true result means the running unit took the record, and its tail goes on. Without
            // a unit, or when setParams returns false, control falls through to the rebuild below.
            // The enable switch is set under the same lock, so no block sees the new record with
            // the old switch.
            if (m_chain.irReverb().unit && m_chain.irReverb().unit->setParams(stageRecord(record))) {
                m_chain.irReverb().enable = record.enable;
                // Released early so that the real-time path does not wait for the log call.
                state.unlock();
                apoLog(2, kTag, "module=ir_reverb key=%s retuned=1 (tail preserved) taps=%d", key.c_str(),
                       dsp::IrReverb::kLineCount);
                return true;
            }
        }
        // Building and configuring happen with no state lock held, because a block that finds it
        // held passes unprocessed. The factory's result may be null, hence the tests on unit from
        // here on.
        auto unit = dsp::makeIrReverb();
        if (unit) unit->configure(rate, channels, stageRecord(record));
        {
            std::unique_lock state(m_stateLock);
            if (unit) {
                // The swap leaves the old unit in the local variable, which is declared outside
                // the locked scope and so outlives the lock.
                m_chain.irReverb().unit.swap(unit);
            }
            // Reads as (unit || chain unit) ? enable : 0. After a first build the local is null
            // but the chain has its unit, so the switch follows the record. After a failed build
            // the chain may still run its old unit. With neither, the stage is switched off.
            m_chain.irReverb().enable = unit || m_chain.irReverb().unit ? record.enable : 0;
        }
        apoLog(2, kTag,
               "module=ir_reverb key=%s enable=%d mix=%.2f tail=%.2fms predelay=%.2fms decay=%.2f damping=%.2f "
               "density=%.2f width=%.2f taps=%d reconfigured=1",
               key.c_str(), int(record.enable), record.mix, record.tail_ms, record.pre_delay_ms, record.decay,
               record.damping, record.density, record.width, dsp::IrReverb::kLineCount);
        return true;  // the old unit is freed here
    }

    if (root == "reverb_compressor") {
        if (tokens.size() != 2) return fail("unsupported reverb_compressor path");
        RC record = m_params.reverbCompressor;
        if (key == "enable") {
            if (!toFlag(value, record.enable)) return fail("invalid reverb_compressor enable value");
            applied = record.enable;
        } else if (key == "link_channels") {
            int i = 0;
            if (!jsonToInt(value, i)) return fail("invalid reverb_compressor link_channels value");
            record.link_channels = i != 0 ? 1 : 0;
            applied = record.link_channels;
        } else if (key == "reduction") {
            // Accepted for older writers; no field of the record takes it.
            if (!jsonToFloat(value, number)) return fail("invalid reverb_compressor numeric value");
            // The record stays as it was, yet the request goes on through the steps below like any
            // other key, so the stage is handed its present parameters again.
            applied = static_cast<double>(number);
        } else if (const auto member = liveRealField(dsp::kReverbCompressorFields, key)) {
            if (!jsonToFloat(value, number)) return fail("invalid reverb_compressor numeric value");
            record.*member = number;
            applied = static_cast<double>(number);
        } else {
            return fail("unsupported reverb_compressor field");
        }
        dsp::ReverbCompressor::sanitizeParams(&record);
        m_params.reverbCompressor = record;
        m_params.reverbCompressorEnable = record.enable;
        // A unit never configured (no parameter file loaded yet) has no buffers to run with:
        // build one for the current format first.
        std::unique_ptr<dsp::ReverbCompressor> fresh;
        {
            // Looking needs only the shared lock, which does not exclude other shared holders. It
            // is dropped before the build, and the answer stays valid because units are swapped
            // under m_configMutex, which the caller holds.
            std::shared_lock look(m_stateLock);
            if (!m_chain.reverbCompressor().unit || !m_chain.reverbCompressor().unit->configured()) {
                look.unlock();
                fresh = std::make_unique<dsp::ReverbCompressor>();
                fresh->configure(rate, channels, stageRecord(record));
            }
        }
        float latency = 0.0f;
        {
            std::unique_lock state(m_stateLock);
            // If a unit was built, fresh now holds the previous one, or null, and frees it when
            // the branch returns, after the state lock has been released.
            if (fresh) m_chain.reverbCompressor().unit.swap(fresh);
            m_chain.reverbCompressor().enable = record.enable;
            m_chain.reverbCompressor().unit->setParams(stageRecord(record));
            // Read under the lock and after setParams, then kept in a local, so the log call below
            // needs no access to the unit.
            latency = m_chain.reverbCompressor().unit->metrics().latency_ms.get();
        }
        apoLog(2, kTag,
               "module=reverb_compressor key=%s enable=%d amount=%.2f maxReduction=%.2fdb sensitivity=%.2f "
               "floor=%.2fdb tail=%.2fms attack=%.2fms release=%.2fms mix=%.2f latency=%.2fms reconfigured=1",
               key.c_str(), int(record.enable), record.amount, record.max_reduction_db, record.sensitivity,
               record.absolute_floor_db, record.tail_ms, record.attack_ms, record.release_ms, record.mix, latency);
        return true;
    }

    if (root == "limiter") {
        if (tokens.size() != 2) return fail("unsupported limiter path");
        LP record = m_params.limiter;
        if (key == "enable") {
            if (!toFlag(value, record.enable)) return fail("invalid limiter enable value");
            applied = record.enable;
        } else if (key == "ceiling_dbfs") {
            if (!jsonToFloat(value, number)) return fail("invalid limiter ceiling_dbFs value");
            record.ceiling_dbFs = number;
            // The threshold is never left above a newly set ceiling. With a threshold of -1 dB, a
            // ceiling of -3 pulls it down to -3; with a threshold of -6 it stays at -6. Raising
            // the ceiling again does not bring the former threshold back.
            if (record.threshold_db > number) record.threshold_db = number;
            applied = static_cast<double>(number);
        } else if (key == "true_peak_enable" || key == "adaptive_release" || key == "clip_guard_enable") {
            int32_t& target = key == "true_peak_enable"   ? record.true_peak_enable
                              : key == "adaptive_release" ? record.adaptive_release
                                                          : record.clip_guard_enable;
            if (!toFlag(value, target)) return fail("invalid limiter boolean value");
            applied = target;
        } else if (const auto member = liveRealField(dsp::kLimiterFields, key)) {
            if (!jsonToFloat(value, number)) return fail(limiterNumberError(key));
            record.*member = number;
            applied = static_cast<double>(number);
        } else {
            return fail("unsupported limiter field");
        }
        dsp::Limiter::sanitizeParams(&record);
        m_params.limiter = record;
        m_params.limiterEnable = record.enable;
        bool rebuild = false;
        {
            std::shared_lock look(m_stateLock);
            // Compares the running unit with the sanitized record, so the comparison has to come
            // after sanitizeParams.
            rebuild = limiterNeedsNewUnit(m_chain.limiter().unit.get(), record);
        }
        // The look-ahead sizes the unit's buffers, so a new one is built for it.
        if (rebuild) {
            auto unit = dsp::makeLimiter();
            if (unit) unit->configure(rate, channels, stageRecord(record));
            // The storage for the handover is allocated here, ahead of the exclusive lock. Both
            // unit and scratch are declared outside the locked scope, so whatever replaceLimiter
            // leaves in them is freed after it.
            auto scratch = LimiterHandover::makeScratch();
            {
                std::unique_lock state(m_stateLock);
                m_chain.replaceLimiter(unit, scratch, rate);
                // Tests the chain's unit after the replacement: if no limiter is there, the stage
                // is switched off whatever the record says.
                m_chain.limiter().enable = m_chain.limiter().unit ? record.enable : 0;
            }
            apoLog(2, kTag, "module=limiter key=%s reconfigured=1", key.c_str());
            return true;
        }
        {
            std::unique_lock state(m_stateLock);
            m_chain.limiter().enable = record.enable;
            m_chain.limiter().unit->setParams(stageRecord(record));
        }
        apoLog(2, kTag, "module=limiter key=%s retuned=1 (state preserved)", key.c_str());
        return true;
    }

    if (root == "rnnoise") {
        if (tokens.size() != 2 || key != "enable") return fail("unsupported Rnnoise path");
        int32_t on = 0;
        if (!toFlag(value, on)) return fail("invalid Rnnoise enable value");
        // Stores the request before any unit is tried. If Init fails below, the chain's switch is
        // 0 but this stays 1, so the next lock builds with RNNoise requested again.
        m_params.rnnoiseEnable = on;
        applied = on;
        if (!on) {
            {
                std::unique_lock state(m_stateLock);
                // Only the switch changes. The unit and its configured format stay, which lets a
                // later enable take the reuse path below.
                m_chain.rnnoise().on = 0;
            }
            apoLog(2, kTag, "module=Rnnoise key=enable value=0 (unit retained for fade-out)");
            return true;
        }
        // Derived from the locked block size, so a unit set up for another block size does not
        // pass as ready merely because rate and channels match.
        const uint32_t maxFrames = chainMaxFrames({rate, channels, m_lockedMaxFrames});
        if (m_chain.rnnoise().readyFor(rate, channels, maxFrames)) {
            {
                // The chain restarts the unit on the switch's first block, unless its fade-out
                // is still heard, which then turns back.
                std::unique_lock state(m_stateLock);
                m_chain.rnnoise().on = 1;
            }
            apoLog(2, kTag, "module=Rnnoise key=enable value=1 (unit reused)");
            return true;
        }
        dsp::RnNoiseUnitPtr unit(dsp::makeRnNoiseUnit());
        // The && skips Init when no unit could be made. Init runs outside the state lock, and the
        // local unit is not yet visible to the real-time path.
        const bool ready = unit && unit->bridge.Init(rate, channels, maxFrames, &unit->engine);
        {
            std::unique_lock state(m_stateLock);
            m_chain.rnnoise().on = ready ? 1 : 0;
            if (ready) {
                m_chain.rnnoise().rate = static_cast<UINT32>(rate);
                m_chain.rnnoise().channels = static_cast<UINT32>(channels);
            }
            // A unit that was made is swapped in even if its Init failed, with the switch at 0 in
            // that case. The previous unit ends up in the local and is freed after the lock.
            if (unit) m_chain.rnnoise().unit.swap(unit);
            // Zero records that no format is configured, so a failed Init does not leave the
            // format of the earlier unit standing.
            m_chain.rnnoise().configuredRate = ready ? rate : 0;
            m_chain.rnnoise().configuredChannels = ready ? channels : 0;
        }
        apoLog(2, kTag, "module=Rnnoise key=enable value=1 init=%d", ready ? 1 : 0);
        return true;
    }

    // Reached only if ApplyRealtimeParam sends a root here that has no branch above, so the two
    // lists must be changed together.
    return fail("unsupported heavy module root");
}

}  // namespace kavo::apo
