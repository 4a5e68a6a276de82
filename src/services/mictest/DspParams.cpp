/*
 * Turns one unit's JSON section into the values its DSP unit runs with. Most record readers start
 * from a default record switched on, let the unit's own field table overwrite what the section
 * supplies, and finish with the unit's sanitiser. The typed readers underneath take the default
 * from their caller, which is how one reader serves every field. The EQ bands and the noise gate
 * go their own way: the bands fill a fixed array by position, and the gate is fed through setters
 * instead of a record.
 */
#include "services/mictest/DspParams.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kavo::mictest {

namespace {

// Points into `object`, so the result is good only while that object lives unchanged. A value that
// is not an object gives null, which lets the readers accept any JSON.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Every field of the unit's table, in table order, each with the record's current value as
// its default. The sections' "enable" defaults to on, unlike the records' own switch.
template <class Record>
Record readByTable(const Json& object, dsp::ParamTable<Record> table, Record record) {
    using Kind = typename dsp::ParamField<Record>::Kind;
    for (const auto& f : table) {
        const std::string key(f.key);
        // The field's member pointer selects where the value lands. Whatever is not Real is stored
        // as a plain 0 or 1, so a JSON 5 becomes 1.
        if (f.kind == Kind::Real) record.*f.real = readFloatParam(object, key.c_str(), record.*f.real);
        else record.*f.integer = readBoolParam(object, key.c_str(), record.*f.integer != 0) ? 1 : 0;
    }
    return record;
}

template <class Record>
Record enabledRecord() {
    Record r;
    r.enable = 1;
    return r;
}

}  // namespace

Json parseParamsText(const char* text) {
    if (!text || !*text) return Json::object();
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends as the empty one.
    Json doc = Json::parse(text, nullptr, false, false);
    return doc.is_object() ? doc : Json::object();
}

// Whole numbers are true unless 0, while a fraction such as 1.0 is no integer and keeps `def`. Any
// string gives an answer: "On" is true, and "off", "2" or " on" with its space are false, whatever
// `def` says.
bool readBoolParam(const Json& object, const char* key, bool def) {
    const Json* v = member(object, key);
    if (!v) return def;
    if (v->is_boolean()) return v->get<bool>();
    // Unsigned goes first because the library's integer test also accepts unsigned values.
    if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
    if (v->is_number_integer()) return v->get<int64_t>() != 0;
    if (v->is_string()) {
        std::string s = v->get<std::string>();
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return s == "1" || s == "true" || s == "yes" || s == "on";
    }
    return def;
}

// Text counts up to where the number ends, so "12dB" gives 12, while "abc" gives `def`.
float readFloatParam(const Json& object, const char* key, float def) {
    const Json* v = member(object, key);
    if (!v) return def;
    if (v->is_number()) return v->get<float>();
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        char* end = nullptr;
        // strtof sets errno on a range error but never clears it, so an older error would
        // otherwise reject a good value.
        errno = 0;
        const float f = std::strtof(s.c_str(), &end);
        // strtof also accepts "inf" and "nan", which the finite test turns away.
        if (end == s.c_str() || errno == ERANGE || !std::isfinite(f)) return def;
        return f;
    }
    return def;
}

std::string readStringParam(const Json& object, const char* key, const std::string& def) {
    const Json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : def;
}

// Case matters here. A name not listed, "peaking" among them, gives the peaking type.
uint8_t parseEqBandType(const std::string& name) {
    if (name == "low_shelf" || name == "lowshelf" || name == "ls") return dsp::kEqLowShelf;
    if (name == "high_shelf" || name == "highshelf" || name == "hs") return dsp::kEqHighShelf;
    if (name == "hpf" || name == "highpass" || name == "high_pass") return dsp::kEqHighPass;
    if (name == "lpf" || name == "lowpass" || name == "low_pass") return dsp::kEqLowPass;
    return dsp::kEqPeaking;
}

dsp::AutoGainParams readAutoGainParams(const Json& object) {
    auto r = readByTable(object, dsp::kAutoGainFields, enabledRecord<dsp::AutoGainParams>());
    dsp::AutoGain::sanitizeParams(&r);
    return r;
}

dsp::CompressorParams readCompressorParams(const Json& object) {
    auto r = readByTable(object, dsp::kCompressorFields, enabledRecord<dsp::CompressorParams>());
    dsp::Compressor::sanitizeParams(&r);
    return r;
}

// The de-esser and de-popper sanitise their own copy in configure.
dsp::DeEsserParams readDeEsserParams(const Json& object) {
    return readByTable(object, dsp::kDeEsserFields, enabledRecord<dsp::DeEsserParams>());
}

dsp::DePopperParams readDePopperParams(const Json& object) {
    return readByTable(object, dsp::kDePopperFields, enabledRecord<dsp::DePopperParams>());
}

dsp::IrReverbParams readIrReverbParams(const Json& object) {
    auto r = readByTable(object, dsp::kIrReverbFields, enabledRecord<dsp::IrReverbParams>());
    dsp::IrReverb::sanitizeParams(&r);
    return r;
}

dsp::LimiterParams readLimiterParams(const Json& object) {
    auto start = enabledRecord<dsp::LimiterParams>();
    // Both spellings of the ceiling are accepted; "ceiling_dbFs" wins when both are there.
    start.ceiling_dbFs = readFloatParam(object, "ceiling_dbfs", start.ceiling_dbFs);
    // `start` supplies the defaults: with "ceiling_dbfs" -3 alone the record holds -3 before
    // sanitising, and adding "ceiling_dbFs" -1 makes it -1.
    auto r = readByTable(object, dsp::kLimiterFields, start);
    dsp::Limiter::sanitizeParams(&r);
    return r;
}

dsp::ReverbCompressorParams readReverbCompressorParams(const Json& object) {
    auto r = readByTable(object, dsp::kReverbCompressorFields, enabledRecord<dsp::ReverbCompressorParams>());
    // The page's "reduction" percentage replaces "amount", on a perceptual curve.
    if (member(object, "reduction")) {
        // 50 gives 0.5 to the power 0.72, about 0.61; 0 and below give 0, 100 and above give 1. An
        // unreadable value counts as 100.
        const float x = readFloatParam(object, "reduction", 100.0f);
        r.amount = std::pow(std::clamp(x / 100.0f, 0.0f, 1.0f), 0.72f);
    }
    dsp::ReverbCompressor::sanitizeParams(&r);
    return r;
}

// List position is band number: an entry that is not an object leaves its band at the defaults
// without moving later ones up, and entries past the last band are ignored.
EqBands readEqBands(const Json& object) {
    EqBands bands{};
    const Json* list = member(object, "bands");
    if (!list || !list->is_array()) return bands;
    for (std::size_t i = 0; i < bands.size() && i < list->size(); ++i) {
        const Json& b = (*list)[i];
        if (!b.is_object()) continue;
        auto& band = bands[i];
        // Unlike a section, a band is off unless it says otherwise.
        band.enable = readBoolParam(b, "enable", false) ? 1u : 0u;
        band.type = parseEqBandType(readStringParam(b, "type", "peaking"));
        band.freq = readFloatParam(b, "freq", band.freq);
        band.gainDb = readFloatParam(b, "gainDb", band.gainDb);
        band.q = readFloatParam(b, "q", band.q);
        band.s = readFloatParam(b, "s", band.s);
        // The order drops its fraction toward zero, so 2.9 becomes 2.
        band.order = static_cast<int32_t>(std::trunc(readFloatParam(b, "order", float(band.order))));
    }
    return bands;
}

// The switch is only returned, not given to the gate, so the caller must do the bypassing.
bool applyNoiseGateParams(const Json& object, dsp::NoiseGate& gate) {
    const bool enabled = readBoolParam(object, "enable", true);
    // The section's defaults, not the unit's constructor values; the voice influence is not
    // a section key of the mic test.
    const dsp::NoiseGateParams defaults;
    for (const auto& f : dsp::kNoiseGateFields) {
        const std::string key(f.key);
        if (f.kind == dsp::ParamField<dsp::NoiseGateParams>::Kind::Real) {
            if (f.real == &dsp::NoiseGateParams::vad_influence) continue;
            gate.setField(f.real, readFloatParam(object, key.c_str(), defaults.*f.real));
        } else {
            // Each field that is not Real ends in this one setter, so another switch added to the
            // table would land here too.
            gate.setRelativeThresholdEnable(readBoolParam(object, key.c_str(), defaults.*f.integer != 0) ? 1 : 0);
        }
    }
    return enabled;
}

}  // namespace kavo::mictest
