/*
 * Builds the built-in values of a profile and derives from a document the templates that profiles
 * and EQ profiles are completed or reset from. The built-in profile is the base, and the
 * document's own default profile is laid over it module by module, with stored values winning.
 * That default profile is found through a chain of fallbacks, so documents with or without a
 * "Default" key both work. EQ profiles are not part of the built-in values; their reset template
 * comes from the document alone and may be empty.
 */
#include "plugins/audio/core/ProfileDefaults.h"

#include "plugins/audio/core/DocumentModel.h"

#include "common/JsonFile.h"

#include <QJsonArray>
#include <QSet>

#include <initializer_list>
#include <utility>

namespace kavo::talumam1 {
namespace {

// Flags are written as JSON integers, every other parameter as a floating-point number.
using Param = std::pair<const char*, double>;

// Parameters arrive as doubles, and the key decides the stored type, so a new flag must also be
// added to this set or it is written as a floating-point number. A key given twice keeps its last
// value.
QJsonObject module(std::initializer_list<Param> params) {
    static const QSet<QString> integerKeys = {
        QStringLiteral("enable"),          QStringLiteral("relative_threshold_enable"),
        QStringLiteral("true_peak_enable"), QStringLiteral("clip_guard_enable"),
        QStringLiteral("adaptive_release"), QStringLiteral("link_channels"),
    };
    QJsonObject object;
    for (const auto& [key, value] : params) {
        const QString k = QLatin1String(key);
        object.insert(k, integerKeys.contains(k) ? QJsonValue(static_cast<int>(value)) : QJsonValue(value));
    }
    return object;
}

}  // namespace

// Key spelling matters, since later lookups and merges compare keys exactly. The order of the
// inserts does not, because a JSON object does not keep it. There is no EqChain here, so the
// built-in values supply no EQ bands.
QJsonObject buildDefaultProfile() {
    QJsonObject p;
    p.insert(QStringLiteral("APO"), module({{"enable", 1}}));
    p.insert(QStringLiteral("Rnnoise"), module({{"enable", 1}}));
    p.insert(QStringLiteral("noise_gate"),
             module({{"enable", 1}, {"threshold_db", -50}, {"relative_threshold_enable", 1},
                     {"relative_threshold_db", 7}, {"absolute_floor_db", -70}, {"noise_track_ms", 1500},
                     {"attack_ms", 6}, {"release_ms", 195}, {"attenuation_db", -20}, {"expansion_ratio", 2},
                     {"knee_db", 10}, {"hysteresis_db", 3}, {"hold_ms", 200}, {"vad_influence", 0.5}}));
    p.insert(QStringLiteral("compressor"),
             module({{"enable", 1}, {"threshold_db", -40}, {"ratio", 3.5}, {"knee_db", 2}, {"attack_ms", 40},
                     {"release_ms", 60}, {"makeup_db", 2}, {"rms_ms", 20}, {"sidechain_hpf_hz", 90},
                     {"link_channels", 1}}));
    // The ceiling key has a capital F, and the full sync adapts the spelling of its table to match
    // this one.
    p.insert(QStringLiteral("limiter"),
             module({{"enable", 1}, {"ceiling_dbFs", -1}, {"attack_ms", 0.5}, {"release_ms", 80},
                     {"lookahead_ms", 2}, {"knee_db", 2}, {"threshold_db", -3}, {"makeup_db", 0},
                     {"output_trim_db", 0}, {"true_peak_enable", 1}, {"adaptive_release", 0}, {"hold_ms", 0},
                     {"max_gain_reduction_db", 24}, {"clip_guard_enable", 1}}));
    // This module and those below start switched off, yet carry a full set of parameters, so
    // switching one on finds every value in place.
    p.insert(QStringLiteral("de_popper"),
             module({{"enable", 0}, {"trigger_db", -24}, {"relative_threshold_enable", 1},
                     {"relative_threshold_db", 11}, {"absolute_floor_db", -72}, {"voice_min_db", -62},
                     {"voice_track_ms", 550}, {"reduction_db", -16}, {"low_band_hz", 180},
                     {"process_low_band_hz", 105}, {"attack_ms", 1}, {"release_ms", 50}, {"hold_ms", 10},
                     {"low_band_mix", 0.55}, {"transient_threshold_db", 9}, {"link_channels", 1}}));
    p.insert(QStringLiteral("de_esser"),
             module({{"enable", 0}, {"threshold_db", -24}, {"relative_threshold_enable", 0},
                     {"relative_threshold_db", 8}, {"absolute_floor_db", -60}, {"voice_min_db", -62},
                     {"voice_track_ms", 650}, {"max_reduction_db", 10}, {"split_hz", 5500}, {"center_hz", 7000},
                     {"bandwidth_q", 1.8}, {"ratio", 4}, {"attack_ms", 2}, {"release_ms", 80}, {"mix", 1},
                     {"link_channels", 1}}));
    p.insert(QStringLiteral("auto_gain"),
             module({{"enable", 0},
                     {"target_voice_db", -42},
                     {"strength", 0.7},
                     {"max_gain_db", 12},
                     {"min_gain_db", -12},
                     {"gain_up_ms", 1800},
                     {"gain_down_ms", 250},
                     {"silence_return_ms", 3000},
                     {"hold_ms", 300},
                     {"voice_confidence_threshold", 0.55},
                     {"noise_guard_db", -55},
                     {"max_output_noise_db", -48},
                     {"peak_guard_db", -3},
                     {"speech_low_hz", 120},
                     {"speech_high_hz", 6000},
                     {"transient_reject_db", 8},
                     {"mix", 1},
                     {"link_channels", 1},
                     {"input_noise_floor_initial_db", -60},
                     {"input_confidence_weight", 0.5},
                     {"input_confidence_floor_offset_db", 4},
                     {"input_confidence_range_db", 14},
                     {"candidate_min_speech_confidence", 0.2},
                     {"candidate_min_input_confidence", 0.45},
                     {"speech_confidence_learning_threshold", 0.35},
                     {"input_noise_floor_fall_ms", 600},
                     {"input_noise_floor_rise_ms", 6000},
                     {"attack_grace_ms", 80},
                     {"exit_confidence_drop", 0.2},
                     {"input_transient_reject_extra_db", 4},
                     {"input_transient_reject_scale", 0.65}}));
    p.insert(QStringLiteral("ir_reverb"),
             module({{"enable", 0}, {"mix", 0.14}, {"tail_ms", 80}, {"pre_delay_ms", 8}, {"decay", 0.38},
                     {"damping", 0.5}, {"density", 40}, {"width", 0.58}, {"low_cut_hz", 160},
                     {"high_cut_hz", 7600}, {"output_trim_db", 0}}));
    p.insert(QStringLiteral("reverb_compressor"),
             module({{"enable", 0},           {"max_reduction_db", 9},    {"sensitivity", 0.55},
                     {"absolute_floor_db", -70.5}, {"tail_ms", 900},     {"attack_ms", 18},
                     {"release_ms", 190},     {"detector_low_hz", 220},   {"detector_high_hz", 7000},
                     {"low_preserve_hz", 180}, {"low_preserve_amount", 0.82}, {"high_damping_hz", 4200},
                     {"high_damping_db", 6},  {"voice_protect", 0.84},    {"artifact_smooth", 0.7},
                     {"vad_probability", -1}, {"amount", 1},              {"mix", 0.85},
                     {"link_channels", 1},    {"reduction", 100}}));
    return p;
}

// A blank path gives an empty object without touching the disk; any other path is passed on
// untrimmed.
QJsonObject readJsonObjectFile(const QString& path) {
    if (path.trimmed().isEmpty()) return {};
    return readJsonObject(path);
}

// Values in base win and source only fills gaps, at every object level. Base {"a":1,"b":{"x":1}}
// with source {"a":2,"b":{"x":5,"y":3}} gives {"a":1,"b":{"x":1,"y":3}}. Arrays are not merged,
// and a null in base counts as present. The flag is only ever set to true, so the caller must
// start it at false.
QJsonObject mergeJsonObjects(const QJsonObject& base, const QJsonObject& source, bool* changed) {
    QJsonObject result = base;
    for (auto it = source.begin(); it != source.end(); ++it) {
        const auto existing = result.constFind(it.key());
        if (existing == result.constEnd()) {
            result.insert(it.key(), it.value());
            if (changed) *changed = true;
        } else if (it.value().isObject() && existing.value().isObject()) {
            bool inner = false;
            // The merge is finished before the insert below, which may invalidate the iterator it
            // reads from. The separate inner flag limits the write-back to nested objects that
            // really gained a member.
            const QJsonObject merged = mergeJsonObjects(existing.value().toObject(), it.value().toObject(), &inner);
            if (inner) {
                result.insert(it.key(), merged);
                if (changed) *changed = true;
            }
        }
    }
    return result;
}

// Tries the literal "Default" key, then the first id in profileOrder that names an object, then
// the first object in key order. Stale order entries are passed over, and a document without a
// usable profile gives an empty object.
QJsonObject defaultProfileFromDocument(const QJsonObject& document) {
    const QJsonObject profiles = document.value(QStringLiteral("profiles")).toObject();
    const QJsonValue named = profiles.value(QStringLiteral("Default"));
    if (named.isObject()) return named.toObject();
    for (const QJsonValue& entry : document.value(QStringLiteral("profileOrder")).toArray()) {
        const QString id = entry.toString().trimmed();
        if (!id.isEmpty() && profiles.value(id).isObject()) return profiles.value(id).toObject();
    }
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (it.value().isObject()) return it.value().toObject();
    }
    return {};
}

// Starts from the built-in modules, so one the document lacks keeps its built-in values, while an
// object module known only to the document is taken over as well.
QJsonObject buildProfileTemplate(const QJsonObject& document) {
    QJsonObject templ = buildDefaultProfile();
    const QJsonObject profile = defaultProfileFromDocument(document);
    for (auto it = profile.begin(); it != profile.end(); ++it) {
        if (!it.value().isObject() || isNonModuleProfileKey(it.key())) continue;
        // The argument order makes the document win: a stored compressor holding only a ratio of 2
        // keeps that 2 and gains the built-in threshold of -40 and the rest.
        templ.insert(it.key(), mergeJsonObjects(it.value().toObject(), templ.value(it.key()).toObject()));
    }
    return templ;
}

// Looks for the EQ profile to reset to, from the most explicit sign to the least: a well-known
// key, a marker inside the entry, the stored order, then whatever comes first. Callers must expect
// an empty object when the default profile has no EQ profile.
QJsonObject eqResetTemplate(const QJsonObject& document) {
    const QJsonObject chain = defaultProfileFromDocument(document).value(QStringLiteral("EqChain")).toObject();
    const QJsonObject eqProfiles = chain.value(QStringLiteral("eqProfiles")).toObject();
    for (const char* key : {"Def_eq", "Default"}) {
        const QJsonValue v = eqProfiles.value(QLatin1String(key));
        if (v.isObject()) return v.toObject();
    }
    // A missing member converts to an empty string, which matches none of the names, so entries
    // without these members need no check of their own.
    const auto same = [](const QJsonValue& v, const char* text) {
        return v.toString().trimmed().compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
    };
    for (auto it = eqProfiles.begin(); it != eqProfiles.end(); ++it) {
        if (!it.value().isObject()) continue;
        const QJsonObject eq = it.value().toObject();
        const QJsonValue legacy = eq.value(QStringLiteral("legacyKey"));
        // Covers entries whose key is no longer the old name but which still carry it as legacyKey
        // or as their name. The conditions have no rank among themselves: the first entry in key
        // order that meets one is returned, so a preset can come before a later entry named
        // "Default".
        if (same(legacy, "Def_eq") || same(legacy, "Default") || same(eq.value(QStringLiteral("name")), "Default") ||
            readFlag(eq.value(QStringLiteral("isPreset")))) {
            return eq;
        }
    }
    // Reached only when no entry is marked; ids that are blank or name no object are skipped.
    for (const QJsonValue& entry : chain.value(QStringLiteral("eqProfilesOrder")).toArray()) {
        const QString id = entry.toString().trimmed();
        if (!id.isEmpty() && eqProfiles.value(id).isObject()) return eqProfiles.value(id).toObject();
    }
    for (auto it = eqProfiles.begin(); it != eqProfiles.end(); ++it) {
        if (it.value().isObject()) return it.value().toObject();
    }
    return {};
}

}  // namespace kavo::talumam1
