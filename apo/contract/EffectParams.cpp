/*
 * Turns the parsed parameter document into an EffectParams, one JSON section per chain stage. For
 * most stages a descriptor table drives readRecord, the unit's sanitizeParams then corrects the
 * values, and the stage switch is taken from the corrected record. EQ bands are read by hand, and
 * the processing order comes from the raw text instead of the view. A missing section always turns
 * its stage off, but whether the stage's old values survive depends on the stage.
 */
#include "apo/contract/EffectParams.h"

#include "apo/rtlog/ApoLog.h"
#include "dsp/core/ChainOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace kavo::apo {

namespace {

using View = std::unique_ptr<IJsonView>;

// Takes ownership of the child view. A value that is not an object is dropped, so callers treat it
// like a missing section.
View section(IJsonView& root, const char* key) {
    View v(root.child(key));
    if (v && !v->isObject()) v.reset();
    return v;
}

// A stage's section, by the key the stage table gives it.
View section(IJsonView& root, dsp::ChainStage stage) { return section(root, dsp::sectionKey(stage).data()); }

// Every field of the record from its section, with the table's fallbacks.
template <class Record>
void readRecord(const IJsonView& v, dsp::ParamTable<Record> table, Record& r) {
    using Kind = typename dsp::ParamField<Record>::Kind;
    // Source of defaults for fields whose table fallback is NaN. Taking them from r instead would
    // let values of an earlier load stand in for keys the new file lacks.
    const Record initial;
    for (const auto& f : table) {
        const std::string key(f.key);
        switch (f.kind) {
        case Kind::Real: {
            // A fallbackFrom field wins over the fixed fallback and is read from r as filled so
            // far, so the field it names must come earlier in the table to supply the newly read
            // value.
            const float fallback =
                f.fallbackFrom ? r.*f.fallbackFrom : std::isnan(f.fallback) ? initial.*f.real : f.fallback;
            r.*f.real = v.getFloat(key.c_str(), fallback);
            break;
        }
        // A fixed fallback is stored as a float and loses any fraction in the cast: 2.9 would
        // become 2.
        case Kind::Integer:
            r.*f.integer =
                v.getInt(key.c_str(), std::isnan(f.fallback) ? initial.*f.integer : static_cast<int>(f.fallback));
            break;
        // A missing key means off, and any non-zero number is stored as 1, so -3 reads as 1.
        case Kind::Enable:
            r.*f.integer = v.getInt(key.c_str(), 0) != 0 ? 1 : 0;
            break;
        }
    }
}

// The record as read, one "key=value" per field after the stage switch.
template <class Record>
void logRecord(const char* tag, int enable, dsp::ParamTable<Record> table, const Record& r) {
    using Kind = typename dsp::ParamField<Record>::Kind;
    std::string text = "enable=" + std::to_string(enable);
    // Large enough for any finite float at two decimals: the longest has a sign, 39 digits, the
    // point and 2 decimals, 44 bytes with the terminator.
    char value[48];
    for (const auto& f : table) {
        // Already printed at the front from the `enable` argument.
        if (f.kind == Kind::Enable) continue;
        if (f.kind == Kind::Real) std::snprintf(value, sizeof value, "%.2f", double(r.*f.real));
        else std::snprintf(value, sizeof value, "%d", int(r.*f.integer));
        text.append(" ").append(f.key).append("=").append(value);
    }
    apoLog(3, tag, "%s\n", text.c_str());
}

void readEq(IJsonView& eq, EffectParams& p) {
    View bands(eq.child("bands"));
    if (!bands || !bands->isArray()) {
        apoLog(0, "Json", "no found bands Array");
        return;
    }
    // Entries beyond the chain's band count are ignored, and a shorter array leaves the remaining
    // bands as they were.
    const unsigned n = std::min<unsigned>(dsp::EqChain::kBands, bands->size());
    for (unsigned i = 0; i < n; ++i) {
        View band(bands->at(i));
        // The position in the array is the band number, so a bad entry is passed over without
        // shifting the later ones, and its band keeps its values.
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

// Names are kept in file order, without checks for unknown or repeated ones; entries that are not
// strings are dropped, so ["a", 5, "b"] gives a and b. Text that does not parse, or has no such
// array, gives an empty list.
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
    // These starting values differ from the records' own defaults and last until the section is
    // read: readRecord then fills the fields in its table from the file or the table's fallbacks,
    // not from here.
    dePopper.process_low_band_hz = 160.0f;
    limiter.threshold_db = limiter.ceiling_dbFs;
}

uint32_t rnnoiseFrameHint(int rate) {
    if (rate == 48000) return 736;
    if (rate == 192000) return 2176;
    // Other rates get 20 ms of frames plus 256, kept within 512 to 8192: 44100 gives 882 + 256 =
    // 1138, and 8000 gives 416, raised to 512. The two fixed rates above equal 10 ms plus 256. The
    // rate must not be negative, since the result is converted to unsigned.
    const auto hint = static_cast<uint32_t>(double(rate) * 0.02 + 0.5) + 256;
    return std::clamp<uint32_t>(hint, 512, 8192);
}

void readEffectParams(IJsonView& root, const std::string& rawText, EffectParams& p) {
    // Pass the text and the view of the same load, or the order and the settings will come from
    // different files.
    p.orderNames = orderNamesFrom(rawText);

    if (View v = section(root, "APO")) {
        const int enable = v->getInt("enable", 0);
        apoLog(0, "Json", "APO enable:%d", enable);
        p.apoEnable = enable != 0;
    } else {
        apoLog(0, "Json", "no found APO view");
        p.apoEnable = 0;
    }

    if (View v = section(root, dsp::ChainStage::Eq)) {
        p.eqEnable = v->getInt("enable", 0) != 0;
        apoLog(3, "Json", "EqChain enable:%d", p.eqEnable);
        // Bands are read even with the switch off, so p holds the file's values either way.
        readEq(*v, p);
    } else {
        apoLog(0, "Json", "no found EqChain view");
        p.eqEnable = 0;
    }

    if (View v = section(root, dsp::ChainStage::NoiseGate)) {
        // The switch is read straight from the section here, while the compressor and the stages
        // like it take it from their record.
        p.gateEnable = v->getInt("enable", 0) != 0;
        readRecord(*v, dsp::kNoiseGateFields, p.gate);
        logRecord(dsp::logTag(dsp::ChainStage::NoiseGate), p.gateEnable, dsp::kNoiseGateFields, p.gate);
    } else {
        apoLog(0, "Json", "no found NoiseGate view");
        p.gateEnable = 0;
    }

    if (View v = section(root, dsp::ChainStage::Compressor)) {
        auto& c = p.compressor;
        readRecord(*v, dsp::kCompressorFields, c);
        // Runs before the switch is copied and the record logged, so both show the corrected
        // values.
        dsp::Compressor::sanitizeParams(&c);
        p.compressorEnable = c.enable != 0;
        logRecord(dsp::logTag(dsp::ChainStage::Compressor), c.enable, dsp::kCompressorFields, c);
    } else {
        apoLog(0, "Json", "no found Compressor view");
        // Just the switch is cleared; the record keeps what an earlier read left in it. The gate,
        // DePopper, DeEsser and limiter do the same.
        p.compressorEnable = 0;
    }

    if (View v = section(root, dsp::ChainStage::DePopper)) {
        auto& d = p.dePopper;
        readRecord(*v, dsp::kDePopperFields, d);
        dsp::DePopper::sanitizeParams(&d);
        p.dePopperEnable = d.enable != 0;
        logRecord(dsp::logTag(dsp::ChainStage::DePopper), d.enable, dsp::kDePopperFields, d);
    } else {
        apoLog(0, "Json", "no found DePopper view");
        p.dePopperEnable = 0;
    }

    if (View v = section(root, dsp::ChainStage::DeEsser)) {
        auto& d = p.deEsser;
        readRecord(*v, dsp::kDeEsserFields, d);
        dsp::DeEsser::sanitizeParams(&d);
        p.deEsserEnable = d.enable != 0;
        logRecord(dsp::logTag(dsp::ChainStage::DeEsser), d.enable, dsp::kDeEsserFields, d);
    } else {
        apoLog(0, "Json", "no found DeEsser view");
        p.deEsserEnable = 0;
    }

    // These three fall back to their disabled defaults when their section is missing.
    if (View v = section(root, dsp::ChainStage::AutoGain)) readRecord(*v, dsp::kAutoGainFields, p.autoGain);
    else {
        apoLog(3, "Json", "no AutoGain view; using disabled defaults");
        // Resets the whole record, so settings from an earlier load cannot linger behind a missing
        // section.
        p.autoGain = {};
    }
    {
        auto& a = p.autoGain;
        // Shared by both branches, so the defaults are corrected and logged just like values from
        // the file.
        dsp::AutoGain::sanitizeParams(&a);
        p.autoGainEnable = a.enable != 0;
        logRecord(dsp::logTag(dsp::ChainStage::AutoGain), a.enable, dsp::kAutoGainFields, a);
    }

    if (View v = section(root, dsp::ChainStage::IrReverb)) readRecord(*v, dsp::kIrReverbFields, p.irReverb);
    else {
        apoLog(3, "Json", "no IR Reverb view; using disabled defaults");
        p.irReverb = {};
    }
    // Also covers the defaults set just above; the switch must be copied after this call.
    dsp::IrReverb::sanitizeParams(&p.irReverb);
    p.irReverbEnable = p.irReverb.enable != 0;

    if (View v = section(root, dsp::ChainStage::ReverbCompressor)) readRecord(*v, dsp::kReverbCompressorFields, p.reverbCompressor);
    else {
        apoLog(3, "Json", "no Reverb Compressor view; using disabled defaults");
        p.reverbCompressor = {};
    }
    dsp::ReverbCompressor::sanitizeParams(&p.reverbCompressor);
    p.reverbCompressorEnable = p.reverbCompressor.enable != 0;

    if (View v = section(root, dsp::ChainStage::Limiter)) {
        auto& l = p.limiter;
        readRecord(*v, dsp::kLimiterFields, l);
        // Corrects threshold and ceiling as read from the file, before the switch is taken from
        // the same record.
        dsp::Limiter::sanitizeParams(&l);
        p.limiterEnable = l.enable != 0;
        logRecord(dsp::logTag(dsp::ChainStage::Limiter), l.enable, dsp::kLimiterFields, l);
    } else {
        apoLog(0, "Json", "no found Limiter view");
        p.limiterEnable = 0;
    }

    if (View v = section(root, dsp::ChainStage::RnNoise)) {
        // This stage has no record to fill: its section supplies the switch alone, and a missing
        // key means off.
        const int enable = v->getInt("enable", 0);
        apoLog(0, "rnnoise", "enable:%d", enable);
        p.rnnoiseEnable = enable != 0;
    } else {
        apoLog(0, "Json", "no found Rnnoise view");
        p.rnnoiseEnable = 0;
    }
}

}  // namespace kavo::apo
