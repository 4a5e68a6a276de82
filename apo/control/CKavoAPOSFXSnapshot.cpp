// The runtime snapshot: the JSON picture of a running stream effect that the control-pipe
// server sends. Built on the server's thread under a shared hold of the state lock; the
// real-time thread may be processing meanwhile, so each value is as last published.

#include "apo/com/CKavoAPOSFX.h"

#include "apo/rtlog/OnceFlag.h"
#include "apo/rtlog/ApoLog.h"

namespace kavo::apo {

namespace {

OnceFlag g_loggedDelayProbe;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// The chain's mean time as a share of the block's duration.
double cpuLoadPct(const StageStatsSnapshot& s) {
    return s.bufferUs ? static_cast<double>(s.avgUs[kChainTimingSlot]) * 100.0 / static_cast<double>(s.bufferUs) : 0.0;
}

nlohmann::json delayObject(const StageStatsSnapshot& s) {
    const auto& a = s.avgUs;
    const auto& m = s.maxUs;
    // "<stage>Ms" and "<stage>MaxMs" for every stage of the chain.
    nlohmann::json stages = nlohmann::json::object();
    for (const auto& info : dsp::kChainOrder) {
        const uint32_t slot = timingSlot(info.stage);
        const std::string key(info.timingKey);
        stages[key + "Ms"] = ms(a[slot]);
        stages[key + "MaxMs"] = ms(m[slot]);
    }
    return {
        {"totalMs", ms(a[kChainTimingSlot])},
        {"totalMaxMs", ms(m[kChainTimingSlot])},
        {"bufferMs", ms(s.bufferUs)},
        {"cpuLoadPct", cpuLoadPct(s)},
        {"streamFs", s.rate},
        {"validFrames", s.frames},
        {"stages", std::move(stages)},
    };
}

}  // namespace

nlohmann::json CKavoAPOSFX::BuildRuntimeSnapshot() {
    nlohmann::json snap = nlohmann::json::object();
    const RouteContext r = route();
    if (!r.deviceKey.empty()) snap["deviceKey"] = r.deviceKey;
    if (!r.endpointId.empty()) snap["endpointId"] = r.endpointId;

    std::shared_lock lock(m_stateLock);
    snap["processing_order"] = processingOrderNames();
    snap["input_peak"] = m_levelMeter.reading().meter;
    snap["channel_probe"] = {{"in_l_db", m_probeDb[0].load()},
                             {"in_r_db", m_probeDb[1].load()},
                             {"out_l_db", m_probeDb[2].load()},
                             {"out_r_db", m_probeDb[3].load()}};

    const StageStatsSnapshot stats = m_chain.stageStats().readSnapshot();
    const double totalMs = ms(stats.avgUs[kChainTimingSlot]);
    if (stats.valid && g_loggedDelayProbe.first()) {
        const auto& a = stats.avgUs;
        using dsp::ChainStage;
        const auto at = [&a](ChainStage stage) { return ms(a[timingSlot(stage)]); };
        apoLog(2, "DelayProbe",
               "valid=%d fs=%u frames=%u totalMs=%.3f buffMs=%.3f cpu%%=%.1f | rn=%.3f pop=%.3f ess=%.3f eq=%.3f "
               "gate=%.3f ag=%.3f comp=%.3f ir=%.3f rc=%.3f lim=%.3f\n",
               1, stats.rate, stats.frames, totalMs, ms(stats.bufferUs), cpuLoadPct(stats), at(ChainStage::RnNoise),
               at(ChainStage::DePopper), at(ChainStage::DeEsser), at(ChainStage::Eq), at(ChainStage::NoiseGate),
               at(ChainStage::AutoGain), at(ChainStage::Compressor), at(ChainStage::IrReverb),
               at(ChainStage::ReverbCompressor), at(ChainStage::Limiter));
    }
    snap["micTest"] = m_micCapture.statusJson();
    snap["delay_ms"] = totalMs;
    snap["delay_total"] = totalMs;
    snap["delay"] = delayObject(stats);

    const dsp::RnNoiseMetrics rn = m_chain.rnnoise().unit ? m_chain.rnnoise().unit->metrics() : dsp::RnNoiseMetrics{};
    snap["rnnoise"] = {{"enable", m_chain.rnnoise().on}, {"vad_probability", rn.vad_probability}, {"vad_smooth", rn.vad_smooth}};

    const dsp::LimiterMetrics lim = m_chain.limiter().unit ? m_chain.limiter().unit->metrics() : dsp::LimiterMetrics{};
    snap["limiter"] = {
        {"enable", m_chain.limiter().enable}, {"gain_reduction_db", lim.gain_reduction_db}, {"latency_ms", lim.latency_ms}};

    const auto gate = m_chain.gate().unit.metrics();
    snap["noise_gate"] = {{"enable", m_chain.gate().enable},
                          {"gate_open", gate.gate_open},
                          {"gain_db", gate.gain_db},
                          {"env_db", gate.env_db},
                          {"noise_floor_db", gate.noise_floor_db},
                          {"effective_threshold_db", gate.effective_threshold_db}};

    const auto& pop = m_chain.dePopper().unit.metrics();
    snap["de_popper"] = {{"enable", m_chain.dePopper().enable},
                         {"gain_reduction_db", pop.gain_reduction_db.get()},
                         {"fast_db", pop.fast_db.get()},
                         {"slow_db", pop.slow_db.get()},
                         {"transient_db", pop.transient_db.get()},
                         {"relative_db", pop.relative_db.get()},
                         {"voice_db", pop.voice_db.get()},
                         {"pop_score_db", pop.pop_score_db.get()},
                         {"confidence", pop.confidence.get()}};

    const auto& ess = m_chain.deEsser().unit.metrics();
    snap["de_esser"] = {{"enable", m_chain.deEsser().enable},
                        {"gain_reduction_db", ess.gain_reduction_db.get()},
                        {"detector_db", ess.detector_db.get()},
                        {"slow_db", ess.slow_db.get()},
                        {"voice_db", ess.voice_db.get()},
                        {"relative_db", ess.relative_db.get()},
                        {"score_db", ess.score_db.get()},
                        {"confidence", ess.confidence.get()}};

    const auto ag = m_chain.autoGain().unit.metrics();
    snap["auto_gain"] = {{"enable", m_chain.autoGain().enable},
                         {"input_level_db", ag.input_level_db},
                         {"speech_level_db", ag.speech_level_db},
                         {"noise_floor_db", ag.noise_floor_db},
                         {"input_noise_floor_db", ag.input_noise_floor_db},
                         {"speech_confidence", ag.speech_confidence},
                         {"input_confidence", ag.input_confidence},
                         {"voice_confidence", ag.voice_confidence},
                         {"instant_desired_gain_db", ag.instant_desired_gain_db},
                         {"desired_gain_db", ag.desired_gain_db},
                         {"current_gain_db", ag.current_gain_db},
                         {"peak_guard_active", ag.peak_guard_active},
                         {"noise_guard_active", ag.noise_guard_active},
                         {"fast_drop_active", ag.fast_drop_active},
                         {"frozen", ag.frozen}};

    snap["ir_reverb"] = {{"enable", m_chain.irReverb().enable},
                         {"latency_ms", 0.0},
                         {"wet_peak_db", m_chain.irReverb().unit ? m_chain.irReverb().unit->metrics().wet_peak_db.get() : -120.0f},
                         {"tap_count", dsp::IrReverb::kLineCount},
                         {"tail_ms", m_chain.irReverb().unit ? m_chain.irReverb().unit->tailMs() : 0.0f}};

    nlohmann::json rcJson = {{"enable", m_chain.reverbCompressor().enable}};
    if (m_chain.reverbCompressor().unit) {
        const auto& rc = m_chain.reverbCompressor().unit->metrics();
        rcJson.update({{"latency_ms", rc.latency_ms.get()},
                       {"gain_reduction_db", rc.gain_reduction_db.get()},
                       {"target_reduction_db", rc.target_reduction_db.get()},
                       {"tail_confidence", rc.tail_confidence.get()},
                       {"residual_tail_confidence", rc.residual_tail_confidence.get()},
                       {"direct_db", rc.direct_db.get()},
                       {"room_db", rc.room_db.get()},
                       {"tail_score_db", rc.tail_score_db.get()},
                       {"noise_floor_db", rc.noise_floor_db.get()},
                       {"voice_protect", rc.voice_protect.get()},
                       {"learning_gate", rc.learning_gate.get()},
                       {"low_reduction_db", rc.low_reduction_db.get()},
                       {"mid_reduction_db", rc.mid_reduction_db.get()},
                       {"high_reduction_db", rc.high_reduction_db.get()}});
    }
    snap["reverb_compressor"] = std::move(rcJson);
    return snap;
}

}  // namespace kavo::apo
