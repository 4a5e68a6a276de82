// The runtime snapshot: the JSON picture of a running stream effect that the control-pipe
// server sends. Written on the server's thread under a shared hold of the state lock, straight
// from the published cells into the server's line buffer; the real-time thread may be
// processing meanwhile, so each value is as last published.

#include "apo/com/CKavoAPOSFX.h"

#include "apo/rtlog/OnceFlag.h"
#include "apo/rtlog/ApoLog.h"

#include <algorithm>
#include <cstring>

namespace kavo::apo {

namespace {

// One flag for the whole loaded library, not one per effect, so a second stream does not get a
// probe line of its own.
OnceFlag g_loggedDelayProbe;

// Divides as a real number so that the fraction survives: 1500 us gives 1.5 ms.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// The chain's mean time as a share of the block's duration.
double cpuLoadPct(const StageStatsSnapshot& s) {
    // With no block duration published yet the load reads as 0 rather than dividing by zero. A
    // chain that takes 250 us of a 10000 us block gives 2.5; one slower than its block gives more
    // than 100.
    return s.bufferUs ? static_cast<double>(s.avgUs[kChainTimingSlot]) * 100.0 / static_cast<double>(s.bufferUs) : 0.0;
}

// Writes one object as a value, so the caller must have written its key just before. Working from
// a snapshot already taken keeps the totals and the stages in step with what the caller reports
// from it.
void writeDelay(JsonLineWriter& out, const StageStatsSnapshot& s) {
    const auto& a = s.avgUs;
    const auto& m = s.maxUs;
    out.beginObject();
    out.member("totalMs", ms(a[kChainTimingSlot]));
    out.member("totalMaxMs", ms(m[kChainTimingSlot]));
    out.member("bufferMs", ms(s.bufferUs));
    out.member("cpuLoadPct", cpuLoadPct(s));
    out.member("streamFs", s.rate);
    out.member("validFrames", s.frames);
    // "<stage>Ms" and "<stage>MaxMs" for every stage of the chain.
    out.key("stages");
    out.beginObject();
    char key[64];
    for (const auto& info : dsp::kChainOrder) {
        const uint32_t slot = timingSlot(info.stage);
        // The cut leaves room for the longer suffix: at most 58 bytes of key plus the 5 of "MaxMs"
        // make 63 of the 64. No terminator is needed, since the string_view carries the length.
        const std::size_t n = std::min(info.timingKey.size(), sizeof key - 6);
        std::memcpy(key, info.timingKey.data(), n);
        std::memcpy(key + n, "Ms", 2);
        out.member(std::string_view(key, n + 2), ms(a[slot]));
        // Overwrites the "Ms" of the first name. That is possible only because the writer has
        // already copied that name into its line, so this step must stay after the first member
        // call.
        std::memcpy(key + n, "MaxMs", 5);
        out.member(std::string_view(key, n + 5), ms(m[slot]));
    }
    out.endObject();
    out.endObject();
}

}  // namespace

// Takes no lock itself; RuntimeLevelsNow calls it under the shared hold. The pair has the same
// meaning and order as the one WriteRuntimeSnapshot returns, so that RuntimeLevelWatch can compare
// one with the other.
RuntimeLevels CKavoAPOSFX::PublishedLevels() const noexcept {
    return {static_cast<double>(m_levelMeter.reading().meter), ms(m_chain.stageStats().publishedAvgUs(kChainTimingSlot))};
}

// Takes the state lock here, so the caller must not hold it already.
RuntimeLevels CKavoAPOSFX::RuntimeLevelsNow() {
    std::shared_lock lock(m_stateLock);
    return PublishedLevels();
}

// Goes through the text and parses it back, which keeps one list of members for both forms.
// WriteRuntimeSnapshot writes bare members, hence the object opened and closed around it.
nlohmann::json CKavoAPOSFX::BuildRuntimeSnapshot() {
    JsonLineWriter out;
    out.beginObject();
    WriteRuntimeSnapshot(out);
    out.endObject();
    return nlohmann::json::parse(out.text());
}

// An object must be open in the writer; the members go into it and it is left open, so the caller
// may add its own. The result holds the very levels written here, fit for arming the level watch.
RuntimeLevels CKavoAPOSFX::WriteRuntimeSnapshot(JsonLineWriter& out) {
    {
        // The route has its own lock, released before the state lock is taken. The two are not
        // held together here, so this method sets no order between them. Empty ids are left out
        // instead of being written as empty strings.
        std::lock_guard lock(m_routeLock);
        if (!m_route.deviceKey.empty()) out.member("deviceKey", m_route.deviceKey);
        if (!m_route.endpointId.empty()) out.member("endpointId", m_route.endpointId);
    }

    std::shared_lock lock(m_stateLock);
    out.key("processing_order");
    out.beginArray();
    const ProcessingOrder& order = m_chain.order();
    // A chain with no order of its own is reported with the default one, not with an empty array.
    for (dsp::ChainStage s : order.empty() ? defaultProcessingOrder() : order) out.value(dsp::sectionKey(s));
    out.endArray();
    // Read once and kept: a second reading for the return value could differ from the "input_peak"
    // just written, as the stream may publish in between.
    const int32_t meter = m_levelMeter.reading().meter;
    out.member("input_peak", meter);
    out.key("channel_probe");
    out.beginObject();
    // Four separate loads, so the left and right or input and output figures may belong to
    // different blocks.
    out.member("in_l_db", m_probeDb[0].load());
    out.member("in_r_db", m_probeDb[1].load());
    out.member("out_l_db", m_probeDb[2].load());
    out.member("out_r_db", m_probeDb[3].load());
    out.endObject();

    // One reading serves the log line, both delay members, the "delay" object and the returned
    // level, so they all agree.
    const StageStatsSnapshot stats = m_chain.stageStats().readSnapshot();
    const double totalMs = ms(stats.avgUs[kChainTimingSlot]);
    // The validity test must come first: the other way round, a snapshot taken before any
    // statistics exist would use up the flag and the useful line would not be logged.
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
    const MicCaptureRecorder::Status mic = m_micCapture.status();
    out.key("micTest");
    out.beginObject();
    out.member("state", mic.state);
    out.member("captureId", mic.captureId());
    out.member("fs", mic.fs);
    out.member("ch", mic.ch);
    out.member("frames", mic.frames);
    out.member("dropped", mic.dropped);
    out.endObject();
    out.member("delay_ms", totalMs);
    out.member("delay_total", totalMs);
    out.key("delay");
    writeDelay(out, stats);

    // A stage without a unit is written with default metrics, so the members are present either
    // way. "enable" comes from the stage's own setting, not from whether the unit exists.
    const dsp::RnNoiseMetrics rn = m_chain.rnnoise().unit ? m_chain.rnnoise().unit->metrics() : dsp::RnNoiseMetrics{};
    out.key("rnnoise");
    out.beginObject();
    out.member("enable", m_chain.rnnoise().on);
    out.member("vad_probability", rn.vad_probability);
    out.member("vad_smooth", rn.vad_smooth);
    out.endObject();

    const dsp::LimiterMetrics lim = m_chain.limiter().unit ? m_chain.limiter().unit->metrics() : dsp::LimiterMetrics{};
    out.key("limiter");
    out.beginObject();
    out.member("enable", m_chain.limiter().enable);
    out.member("gain_reduction_db", lim.gain_reduction_db);
    out.member("latency_ms", lim.latency_ms);
    out.endObject();

    // This is a copy of the metrics, so the members below no longer follow the running stage.
    const auto gate = m_chain.gate().unit.metrics();
    out.key("noise_gate");
    out.beginObject();
    out.member("enable", m_chain.gate().enable);
    out.member("gate_open", gate.gate_open);
    out.member("gain_db", gate.gain_db);
    out.member("env_db", gate.env_db);
    out.member("noise_floor_db", gate.noise_floor_db);
    out.member("effective_threshold_db", gate.effective_threshold_db);
    out.endObject();

    // A reference to the live cells, unlike the gate's copy: each get() reads at its own moment,
    // so the values of this object may come from neighbouring blocks.
    const auto& pop = m_chain.dePopper().unit.metrics();
    out.key("de_popper");
    out.beginObject();
    out.member("enable", m_chain.dePopper().enable);
    out.member("gain_reduction_db", pop.gain_reduction_db.get());
    out.member("fast_db", pop.fast_db.get());
    out.member("slow_db", pop.slow_db.get());
    out.member("transient_db", pop.transient_db.get());
    out.member("relative_db", pop.relative_db.get());
    out.member("voice_db", pop.voice_db.get());
    out.member("pop_score_db", pop.pop_score_db.get());
    out.member("confidence", pop.confidence.get());
    out.endObject();

    const auto& ess = m_chain.deEsser().unit.metrics();
    out.key("de_esser");
    out.beginObject();
    out.member("enable", m_chain.deEsser().enable);
    out.member("gain_reduction_db", ess.gain_reduction_db.get());
    out.member("detector_db", ess.detector_db.get());
    out.member("slow_db", ess.slow_db.get());
    out.member("voice_db", ess.voice_db.get());
    out.member("relative_db", ess.relative_db.get());
    out.member("score_db", ess.score_db.get());
    out.member("confidence", ess.confidence.get());
    out.endObject();

    const auto ag = m_chain.autoGain().unit.metrics();
    out.key("auto_gain");
    out.beginObject();
    out.member("enable", m_chain.autoGain().enable);
    out.member("input_level_db", ag.input_level_db);
    out.member("speech_level_db", ag.speech_level_db);
    out.member("noise_floor_db", ag.noise_floor_db);
    out.member("input_noise_floor_db", ag.input_noise_floor_db);
    out.member("speech_confidence", ag.speech_confidence);
    out.member("input_confidence", ag.input_confidence);
    out.member("voice_confidence", ag.voice_confidence);
    out.member("instant_desired_gain_db", ag.instant_desired_gain_db);
    out.member("desired_gain_db", ag.desired_gain_db);
    out.member("current_gain_db", ag.current_gain_db);
    out.member("peak_guard_active", ag.peak_guard_active);
    out.member("noise_guard_active", ag.noise_guard_active);
    out.member("fast_drop_active", ag.fast_drop_active);
    out.member("frozen", ag.frozen);
    out.endObject();

    const auto& ir = m_chain.irReverb();
    out.key("ir_reverb");
    out.beginObject();
    out.member("enable", ir.enable);
    out.member("latency_ms", 0.0);
    // Without a unit the wet peak reads as -120 dB and the tail as 0 ms, so the object keeps its
    // shape.
    out.member("wet_peak_db", ir.unit ? ir.unit->metrics().wet_peak_db.get() : -120.0f);
    out.member("tap_count", dsp::IrReverb::kLineCount);
    out.member("tail_ms", ir.unit ? ir.unit->tailMs() : 0.0f);
    out.endObject();

    out.key("reverb_compressor");
    out.beginObject();
    out.member("enable", m_chain.reverbCompressor().enable);
    // Here a missing unit leaves "enable" as the only member, unlike the noise suppressor and the
    // limiter, so a reader must accept the others being absent.
    if (m_chain.reverbCompressor().unit) {
        const auto& rc = m_chain.reverbCompressor().unit->metrics();
        out.member("latency_ms", rc.latency_ms.get());
        out.member("gain_reduction_db", rc.gain_reduction_db.get());
        out.member("target_reduction_db", rc.target_reduction_db.get());
        out.member("tail_confidence", rc.tail_confidence.get());
        out.member("residual_tail_confidence", rc.residual_tail_confidence.get());
        out.member("direct_db", rc.direct_db.get());
        out.member("room_db", rc.room_db.get());
        out.member("tail_score_db", rc.tail_score_db.get());
        out.member("noise_floor_db", rc.noise_floor_db.get());
        out.member("voice_protect", rc.voice_protect.get());
        out.member("learning_gate", rc.learning_gate.get());
        out.member("low_reduction_db", rc.low_reduction_db.get());
        out.member("mid_reduction_db", rc.mid_reduction_db.get());
        out.member("high_reduction_db", rc.high_reduction_db.get());
    }
    out.endObject();
    return {static_cast<double>(meter), totalMs};
}

}  // namespace kavo::apo
