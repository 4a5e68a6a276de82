#include "apo/contract/EffectParams.h"

#include "apo/rtlog/ApoLog.h"

#include <algorithm>
#include <memory>

namespace kavo::apo {

namespace {

using View = std::unique_ptr<IJsonView>;

View section(IJsonView& root, const char* key) {
    View v(root.child(key));
    if (v && !v->isObject()) v.reset();
    return v;
}

void read(const IJsonView& v, const char* key, float& field, float fallback) { field = v.getFloat(key, fallback); }
void read(const IJsonView& v, const char* key, int32_t& field, int fallback) { field = v.getInt(key, fallback); }
void readEnable(const IJsonView& v, int32_t& field) { field = v.getInt("enable", 0) != 0 ? 1 : 0; }

void readGate(const IJsonView& v, dsp::NoiseGateParams& g) {
    read(v, "threshold_db", g.threshold_db, -50.0f);
    read(v, "relative_threshold_db", g.relative_threshold_db, 7.0f);
    read(v, "relative_threshold_enable", g.relative_threshold_enable, 1);
    read(v, "absolute_floor_db", g.absolute_floor_db, -70.0f);
    read(v, "noise_track_ms", g.noise_track_ms, 1500.0f);
    read(v, "attack_ms", g.attack_ms, 6.0f);
    read(v, "release_ms", g.release_ms, 195.0f);
    read(v, "attenuation_db", g.attenuation_db, -20.0f);
    read(v, "expansion_ratio", g.expansion_ratio, 2.0f);
    read(v, "knee_db", g.knee_db, 10.0f);
    read(v, "hysteresis_db", g.hysteresis_db, 3.0f);
    read(v, "hold_ms", g.hold_ms, 200.0f);
    read(v, "vad_influence", g.vad_influence, 0.5f);
}

void readCompressor(const IJsonView& v, dsp::CompressorParams& c) {
    readEnable(v, c.enable);
    read(v, "threshold_db", c.threshold_db, -18.0f);
    read(v, "ratio", c.ratio, 3.0f);
    read(v, "knee_db", c.knee_db, 6.0f);
    read(v, "attack_ms", c.attack_ms, 8.0f);
    read(v, "release_ms", c.release_ms, 120.0f);
    read(v, "makeup_db", c.makeup_db, 4.0f);
    read(v, "rms_ms", c.rms_ms, 20.0f);
    read(v, "sidechain_hpf_hz", c.sidechain_hpf_hz, 90.0f);
    read(v, "link_channels", c.link_channels, 1);
}

void readDePopper(const IJsonView& v, dsp::DePopperParams& d) {
    readEnable(v, d.enable);
    read(v, "low_band_hz", d.low_band_hz, 180.0f);
    read(v, "process_low_band_hz", d.process_low_band_hz, 160.0f);
    read(v, "trigger_db", d.trigger_db, -28.0f);
    read(v, "reduction_db", d.reduction_db, -14.0f);
    read(v, "attack_ms", d.attack_ms, 1.0f);
    read(v, "release_ms", d.release_ms, 120.0f);
    read(v, "hold_ms", d.hold_ms, 12.0f);
    read(v, "low_band_mix", d.low_band_mix, 0.85f);
    read(v, "transient_threshold_db", d.transient_threshold_db, 2.0f);
    read(v, "relative_threshold_enable", d.relative_threshold_enable, 0);
    read(v, "relative_threshold_db", d.relative_threshold_db, 8.0f);
    read(v, "absolute_floor_db", d.absolute_floor_db, -60.0f);
    read(v, "voice_min_db", d.voice_min_db, -62.0f);
    read(v, "voice_track_ms", d.voice_track_ms, 550.0f);
    read(v, "link_channels", d.link_channels, 1);
}

void readDeEsser(const IJsonView& v, dsp::DeEsserParams& d) {
    readEnable(v, d.enable);
    read(v, "split_hz", d.split_hz, 5500.0f);
    read(v, "center_hz", d.center_hz, 7000.0f);
    read(v, "bandwidth_q", d.bandwidth_q, 1.8f);
    read(v, "threshold_db", d.threshold_db, -24.0f);
    read(v, "ratio", d.ratio, 4.0f);
    read(v, "attack_ms", d.attack_ms, 2.0f);
    read(v, "release_ms", d.release_ms, 80.0f);
    read(v, "max_reduction_db", d.max_reduction_db, 10.0f);
    read(v, "mix", d.mix, 1.0f);
    read(v, "relative_threshold_enable", d.relative_threshold_enable, 0);
    read(v, "relative_threshold_db", d.relative_threshold_db, 8.0f);
    read(v, "absolute_floor_db", d.absolute_floor_db, -60.0f);
    read(v, "voice_min_db", d.voice_min_db, -62.0f);
    read(v, "voice_track_ms", d.voice_track_ms, 650.0f);
    read(v, "link_channels", d.link_channels, 1);
}

// The fallback column is the record's own initial value for automatic gain.
void readAutoGain(const IJsonView& v, dsp::AutoGainParams& a) {
    const dsp::AutoGainParams f;
    readEnable(v, a.enable);
    read(v, "target_voice_db", a.target_voice_db, f.target_voice_db);
    read(v, "strength", a.strength, f.strength);
    read(v, "max_gain_db", a.max_gain_db, f.max_gain_db);
    read(v, "min_gain_db", a.min_gain_db, f.min_gain_db);
    read(v, "gain_up_ms", a.gain_up_ms, f.gain_up_ms);
    read(v, "gain_down_ms", a.gain_down_ms, f.gain_down_ms);
    read(v, "silence_return_ms", a.silence_return_ms, f.silence_return_ms);
    read(v, "hold_ms", a.hold_ms, f.hold_ms);
    read(v, "voice_confidence_threshold", a.voice_confidence_threshold, f.voice_confidence_threshold);
    read(v, "noise_guard_db", a.noise_guard_db, f.noise_guard_db);
    read(v, "max_output_noise_db", a.max_output_noise_db, f.max_output_noise_db);
    read(v, "peak_guard_db", a.peak_guard_db, f.peak_guard_db);
    read(v, "speech_low_hz", a.speech_low_hz, f.speech_low_hz);
    read(v, "speech_high_hz", a.speech_high_hz, f.speech_high_hz);
    read(v, "transient_reject_db", a.transient_reject_db, f.transient_reject_db);
    read(v, "mix", a.mix, f.mix);
    read(v, "link_channels", a.link_channels, f.link_channels);
    read(v, "input_noise_floor_initial_db", a.input_noise_floor_initial_db, f.input_noise_floor_initial_db);
    read(v, "input_confidence_weight", a.input_confidence_weight, f.input_confidence_weight);
    read(v, "input_confidence_floor_offset_db", a.input_confidence_floor_offset_db, f.input_confidence_floor_offset_db);
    read(v, "input_confidence_range_db", a.input_confidence_range_db, f.input_confidence_range_db);
    read(v, "candidate_min_speech_confidence", a.candidate_min_speech_confidence, f.candidate_min_speech_confidence);
    read(v, "candidate_min_input_confidence", a.candidate_min_input_confidence, f.candidate_min_input_confidence);
    read(v, "speech_confidence_learning_threshold", a.speech_confidence_learning_threshold,
         f.speech_confidence_learning_threshold);
    read(v, "input_noise_floor_fall_ms", a.input_noise_floor_fall_ms, f.input_noise_floor_fall_ms);
    read(v, "input_noise_floor_rise_ms", a.input_noise_floor_rise_ms, f.input_noise_floor_rise_ms);
    read(v, "attack_grace_ms", a.attack_grace_ms, f.attack_grace_ms);
    read(v, "exit_confidence_drop", a.exit_confidence_drop, f.exit_confidence_drop);
    read(v, "input_transient_reject_extra_db", a.input_transient_reject_extra_db, f.input_transient_reject_extra_db);
    read(v, "input_transient_reject_scale", a.input_transient_reject_scale, f.input_transient_reject_scale);
}

void readIrReverb(const IJsonView& v, dsp::IrReverbParams& r) {
    const dsp::IrReverbParams f;
    readEnable(v, r.enable);
    read(v, "mix", r.mix, f.mix);
    read(v, "tail_ms", r.tail_ms, f.tail_ms);
    read(v, "pre_delay_ms", r.pre_delay_ms, f.pre_delay_ms);
    read(v, "decay", r.decay, f.decay);
    read(v, "damping", r.damping, f.damping);
    read(v, "density", r.density, f.density);
    read(v, "width", r.width, f.width);
    read(v, "low_cut_hz", r.low_cut_hz, f.low_cut_hz);
    read(v, "high_cut_hz", r.high_cut_hz, f.high_cut_hz);
    read(v, "output_trim_db", r.output_trim_db, f.output_trim_db);
}

void readReverbCompressor(const IJsonView& v, dsp::ReverbCompressorParams& r) {
    const dsp::ReverbCompressorParams f;
    readEnable(v, r.enable);
    read(v, "amount", r.amount, f.amount);
    read(v, "max_reduction_db", r.max_reduction_db, f.max_reduction_db);
    read(v, "sensitivity", r.sensitivity, f.sensitivity);
    read(v, "absolute_floor_db", r.absolute_floor_db, f.absolute_floor_db);
    read(v, "tail_ms", r.tail_ms, f.tail_ms);
    read(v, "attack_ms", r.attack_ms, f.attack_ms);
    read(v, "release_ms", r.release_ms, f.release_ms);
    read(v, "detector_low_hz", r.detector_low_hz, f.detector_low_hz);
    read(v, "detector_high_hz", r.detector_high_hz, f.detector_high_hz);
    read(v, "low_preserve_hz", r.low_preserve_hz, f.low_preserve_hz);
    read(v, "low_preserve_amount", r.low_preserve_amount, f.low_preserve_amount);
    read(v, "high_damping_hz", r.high_damping_hz, f.high_damping_hz);
    read(v, "high_damping_db", r.high_damping_db, f.high_damping_db);
    read(v, "voice_protect", r.voice_protect, f.voice_protect);
    read(v, "artifact_smooth", r.artifact_smooth, f.artifact_smooth);
    read(v, "vad_probability", r.vad_probability, f.vad_probability);
    read(v, "mix", r.mix, f.mix);
    read(v, "link_channels", r.link_channels, f.link_channels);
}

void readLimiter(const IJsonView& v, dsp::LimiterParams& l) {
    readEnable(v, l.enable);
    read(v, "ceiling_dbFs", l.ceiling_dbFs, -1.0f);
    // Without its own threshold the limiter acts at its ceiling.
    read(v, "threshold_db", l.threshold_db, l.ceiling_dbFs);
    read(v, "lookahead_ms", l.lookahead_ms, 2.0f);
    read(v, "attack_ms", l.attack_ms, 0.5f);
    read(v, "release_ms", l.release_ms, 80.0f);
    read(v, "knee_db", l.knee_db, 0.0f);
    read(v, "makeup_db", l.makeup_db, 0.0f);
    read(v, "output_trim_db", l.output_trim_db, 0.0f);
    read(v, "true_peak_enable", l.true_peak_enable, 0);
    read(v, "adaptive_release", l.adaptive_release, 0);
    read(v, "hold_ms", l.hold_ms, 0.0f);
    read(v, "max_gain_reduction_db", l.max_gain_reduction_db, 24.0f);
    read(v, "clip_guard_enable", l.clip_guard_enable, 1);
}

void readEq(IJsonView& eq, EffectParams& p) {
    View bands(eq.child("bands"));
    if (!bands || !bands->isArray()) {
        apoLog(0, "Json", "no found bands Array");
        return;
    }
    const unsigned n = std::min<unsigned>(dsp::EqChain::kBands, bands->size());
    for (unsigned i = 0; i < n; ++i) {
        View band(bands->at(i));
        if (!band || !band->isObject()) continue;
        auto& b = p.eqBands[i];
        b.enable = band->getBool("enable", false) ? 1 : 0;
        b.type = eqBandTypeFromName(band->getString("type", "peaking"));
        b.freq = band->getFloat("freq", 100.0f);
        b.gainDb = band->getFloat("gainDb", 0.0f);
        b.q = band->getFloat("q", 0.0f);
        b.s = band->getFloat("s", 0.0f);
        b.order = band->getInt("order", 2);
        apoLog(3, "EQ", "band[%d]: enable=%d type=%d freq=%.2fHz gain=%.2fdB Q=%.3f S=%.3f order=%d\n", int(i),
               int(b.enable), int(b.type), b.freq, b.gainDb, b.q, b.s, int(b.order));
    }
}

std::vector<std::string> orderNamesFrom(const std::string& rawText) {
    std::vector<std::string> names;
    const auto doc = nlohmann::json::parse(rawText, nullptr, false);
    if (!doc.is_object()) return names;
    const auto it = doc.find("processing_order");
    if (it == doc.end() || !it->is_array()) return names;
    for (const auto& e : *it)
        if (e.is_string()) names.push_back(e.get<std::string>());
    return names;
}

}  // namespace

EffectParams::EffectParams() {
    dePopper.process_low_band_hz = 160.0f;
    limiter.threshold_db = limiter.ceiling_dbFs;
}

uint32_t rnnoiseFrameHint(int rate) {
    if (rate == 48000) return 736;
    if (rate == 192000) return 2176;
    const auto hint = static_cast<uint32_t>(double(rate) * 0.02 + 0.5) + 256;
    return std::clamp<uint32_t>(hint, 512, 8192);
}

void readEffectParams(IJsonView& root, const std::string& rawText, EffectParams& p) {
    p.orderNames = orderNamesFrom(rawText);

    if (View v = section(root, "APO")) {
        const int enable = v->getInt("enable", 0);
        apoLog(0, "Json", "APO enable:%d", enable);
        p.apoEnable = enable != 0;
    } else {
        apoLog(0, "Json", "no found APO view");
        p.apoEnable = 0;
    }

    if (View v = section(root, "EqChain")) {
        p.eqEnable = v->getInt("enable", 0) != 0;
        apoLog(3, "Json", "EqChain enable:%d", p.eqEnable);
        readEq(*v, p);
    } else {
        apoLog(0, "Json", "no found EqChain view");
        p.eqEnable = 0;
    }

    if (View v = section(root, "noise_gate")) {
        p.gateEnable = v->getInt("enable", 0) != 0;
        readGate(*v, p.gate);
        const auto& g = p.gate;
        apoLog(3, "NoiseGate",
               "Enable = %d threshold_db = %.2fdb relative_threshold_db = %.2fdb absolute_floor_db = %.2fdb "
               "noise_track_ms = %.2fMS attack_ms = %.2fMS release_ms = %.2fMS attenuation = %.2fdb expansion_ratio = "
               "%.2f knee_db = %.2f hysteresis_db = %.2f hold_ms = %.2fMS\n",
               p.gateEnable, g.threshold_db, g.relative_threshold_db, g.absolute_floor_db, g.noise_track_ms, g.attack_ms,
               g.release_ms, g.attenuation_db, g.expansion_ratio, g.knee_db, g.hysteresis_db, g.hold_ms);
    } else {
        apoLog(0, "Json", "no found NoiseGate view");
        p.gateEnable = 0;
    }

    if (View v = section(root, "compressor")) {
        auto& c = p.compressor;
        readCompressor(*v, c);
        dsp::Compressor::sanitizeParams(&c);
        p.compressorEnable = c.enable != 0;
        apoLog(3, "Compressor",
               "Enable = %d threshold = %.2fdb ratio = %.2f knee = %.2fDb attack = %.2fMS release = %.2fMS makeup = "
               "%.2fdb rms = %.2fMS sidechainHpf = %.2fHz linkChannels = %d \n",
               int(c.enable), c.threshold_db, c.ratio, c.knee_db, c.attack_ms, c.release_ms, c.makeup_db, c.rms_ms,
               c.sidechain_hpf_hz, int(c.link_channels));
    } else {
        apoLog(0, "Json", "no found Compressor view");
        p.compressorEnable = 0;
    }

    if (View v = section(root, "de_popper")) {
        auto& d = p.dePopper;
        readDePopper(*v, d);
        dsp::DePopper::sanitizeParams(&d);
        p.dePopperEnable = d.enable != 0;
        apoLog(3, "DePopper",
               "Enable = %d mode=%s trigger = %.2fdb relative = %.2fdb floor = %.2fdb reduction = %.2fdb detect = %.2fHz "
               "process = %.2fHz attack = %.2fMS release = %.2fMS hold = %.2fMS mix = %.2f transient = %.2fdb "
               "linkChannels = %d\n",
               int(d.enable), d.relative_threshold_enable ? "relative" : "absolute", d.trigger_db, d.relative_threshold_db,
               d.absolute_floor_db, d.reduction_db, d.low_band_hz, d.process_low_band_hz, d.attack_ms, d.release_ms,
               d.hold_ms, d.low_band_mix, d.transient_threshold_db, int(d.link_channels));
    } else {
        apoLog(0, "Json", "no found DePopper view");
        p.dePopperEnable = 0;
    }

    if (View v = section(root, "de_esser")) {
        auto& d = p.deEsser;
        readDeEsser(*v, d);
        dsp::DeEsser::sanitizeParams(&d);
        p.deEsserEnable = d.enable != 0;
        apoLog(3, "DeEsser",
               "Enable = %d mode=%s threshold = %.2fdb adaptive = %.2fdb floor = %.2fdb maxReduction = %.2fdb split = "
               "%.2fHz center = %.2fHz q = %.2f ratio = %.2f attack = %.2fMS release = %.2fMS mix = %.2f linkChannels = "
               "%d\n",
               int(d.enable), d.relative_threshold_enable ? "adaptive" : "absolute", d.threshold_db,
               d.relative_threshold_db, d.absolute_floor_db, d.max_reduction_db, d.split_hz, d.center_hz, d.bandwidth_q,
               d.ratio, d.attack_ms, d.release_ms, d.mix, int(d.link_channels));
    } else {
        apoLog(0, "Json", "no found DeEsser view");
        p.deEsserEnable = 0;
    }

    // These three fall back to their disabled defaults when their section is missing.
    if (View v = section(root, "auto_gain")) readAutoGain(*v, p.autoGain);
    else {
        apoLog(3, "Json", "no AutoGain view; using disabled defaults");
        p.autoGain = {};
    }
    {
        auto& a = p.autoGain;
        dsp::AutoGain::sanitizeParams(&a);
        p.autoGainEnable = a.enable != 0;
        apoLog(3, "AutoGain",
               "Enable = %d target = %.2fdb strength = %.2f maxGain = %.2fdb minGain = %.2fdb up = %.2fMS down = %.2fMS "
               "silence = %.2fMS hold = %.2fMS vad = %.2f noiseGuard = %.2fdb maxNoise = %.2fdb peakGuard = %.2fdb "
               "speech = %.2f-%.2fHz transient = %.2fdb mix = %.2f linkChannels = %d\n",
               int(a.enable), a.target_voice_db, a.strength, a.max_gain_db, a.min_gain_db, a.gain_up_ms, a.gain_down_ms,
               a.silence_return_ms, a.hold_ms, a.voice_confidence_threshold, a.noise_guard_db, a.max_output_noise_db,
               a.peak_guard_db, a.speech_low_hz, a.speech_high_hz, a.transient_reject_db, a.mix, int(a.link_channels));
    }

    if (View v = section(root, "ir_reverb")) readIrReverb(*v, p.irReverb);
    else {
        apoLog(3, "Json", "no IR Reverb view; using disabled defaults");
        p.irReverb = {};
    }
    dsp::IrReverb::sanitizeParams(&p.irReverb);
    p.irReverbEnable = p.irReverb.enable != 0;

    if (View v = section(root, "reverb_compressor")) readReverbCompressor(*v, p.reverbCompressor);
    else {
        apoLog(3, "Json", "no Reverb Compressor view; using disabled defaults");
        p.reverbCompressor = {};
    }
    dsp::ReverbCompressor::sanitizeParams(&p.reverbCompressor);
    p.reverbCompressorEnable = p.reverbCompressor.enable != 0;

    if (View v = section(root, "limiter")) {
        auto& l = p.limiter;
        readLimiter(*v, l);
        dsp::Limiter::sanitizeParams(&l);
        p.limiterEnable = l.enable != 0;
        apoLog(3, "Limiter",
               "Enable = %d threshold = %.2fdb ceiling = %.2fdb lookahead = %.2fMS attack = %.2fMS release = %.2fMS knee "
               "= %.2fdb makeup = %.2fdb trim = %.2fdb\n",
               int(l.enable), l.threshold_db, l.ceiling_dbFs, l.lookahead_ms, l.attack_ms, l.release_ms, l.knee_db,
               l.makeup_db, l.output_trim_db);
    } else {
        apoLog(0, "Json", "no found Limiter view");
        p.limiterEnable = 0;
    }

    if (View v = section(root, "Rnnoise")) {
        const int enable = v->getInt("enable", 0);
        apoLog(0, "rnnoise", "enable:%d", enable);
        p.rnnoiseEnable = enable != 0;
    } else {
        apoLog(0, "Json", "no found Rnnoise view");
        p.rnnoiseEnable = 0;
    }
}

}  // namespace kavo::apo
