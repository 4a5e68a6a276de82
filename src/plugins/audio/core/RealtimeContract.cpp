/*
 * Holds fixed tables of module keys and EQ band fields and matches document paths against them.
 * isSupportedApoPath brings them together: it cuts the path down to segments within one profile,
 * judges EqChain paths by their depth, and puts other two-segment paths through the UI word filter
 * and the module table. The lookup sets are built once, on first use, from the lists that
 * realtimeModules and eqBandFields return, so a key added to a list is admitted as well. Module
 * and key names match in any case, but `bands` and `eqProfiles` must be spelled exactly.
 */
#include "plugins/audio/core/RealtimeContract.h"

#include "plugins/audio/core/DocumentPaths.h"

#include <QHash>
#include <QSet>

namespace kavo::talumam1 {

// New entries must be in lower case: realtimeApoKeys lowers the name it is asked for, not the
// names in this table.
const QList<RealtimeModule>& realtimeModules() {
    static const QList<RealtimeModule> modules = {
        {"apo", {"enable"}},
        {"rnnoise", {"enable"}},
        {"noise_gate",
         {"enable", "threshold_db", "relative_threshold_enable", "relative_threshold_db", "absolute_floor_db",
          "noise_track_ms", "attack_ms", "release_ms", "attenuation_db", "expansion_ratio", "knee_db", "hysteresis_db",
          "hold_ms"}},
        {"compressor",
         {"enable", "threshold_db", "ratio", "knee_db", "attack_ms", "release_ms", "makeup_db", "rms_ms",
          "sidechain_hpf_hz", "link_channels"}},
        {"limiter",
         {"enable", "threshold_db", "ceiling_dbfs", "lookahead_ms", "attack_ms", "release_ms", "knee_db", "makeup_db",
          "output_trim_db", "true_peak_enable", "adaptive_release", "hold_ms", "max_gain_reduction_db",
          "clip_guard_enable"}},
        {"de_popper",
         {"enable", "trigger_db", "reduction_db", "relative_threshold_enable", "relative_threshold_db",
          "absolute_floor_db", "voice_min_db", "voice_track_ms", "low_band_hz", "process_low_band_hz", "attack_ms",
          "release_ms", "hold_ms", "low_band_mix", "transient_threshold_db", "link_channels"}},
        {"de_esser",
         {"enable", "threshold_db", "max_reduction_db", "relative_threshold_enable", "relative_threshold_db",
          "absolute_floor_db", "voice_min_db", "voice_track_ms", "split_hz", "center_hz", "bandwidth_q", "ratio",
          "attack_ms", "release_ms", "mix", "link_channels"}},
        {"auto_gain",
         {"enable", "target_voice_db", "strength", "max_gain_db", "min_gain_db", "gain_up_ms", "gain_down_ms",
          "silence_return_ms", "hold_ms", "voice_confidence_threshold", "noise_guard_db", "max_output_noise_db",
          "peak_guard_db", "speech_low_hz", "speech_high_hz", "transient_reject_db", "mix", "link_channels",
          "input_noise_floor_initial_db", "input_confidence_weight", "input_confidence_floor_offset_db",
          "input_confidence_range_db", "candidate_min_speech_confidence", "candidate_min_input_confidence",
          "speech_confidence_learning_threshold", "input_noise_floor_fall_ms", "input_noise_floor_rise_ms",
          "attack_grace_ms", "exit_confidence_drop", "input_transient_reject_extra_db",
          "input_transient_reject_scale"}},
        {"ir_reverb",
         {"enable", "mix", "tail_ms", "pre_delay_ms", "decay", "damping", "density", "width", "low_cut_hz",
          "high_cut_hz", "output_trim_db"}},
        {"reverb_compressor",
         {"enable", "max_reduction_db", "sensitivity", "absolute_floor_db", "tail_ms", "attack_ms", "release_ms",
          "detector_low_hz", "detector_high_hz", "low_preserve_hz", "low_preserve_amount", "high_damping_hz",
          "high_damping_db", "voice_protect", "artifact_smooth", "vad_probability", "amount", "mix", "link_channels",
          "reduction"}},
    };
    return modules;
}

// The checks below do not read this list. These keys are held back because realtimeModules leaves
// them out, so a key must not stand in both.
const QList<StoredOnlyKey>& storedOnlyKeys() {
    static const QList<StoredOnlyKey> keys = {
        {"limiter", "oversample",
         "the effect's limiter has no oversampling field (its true-peak switch is true_peak_enable); "
         "the effect refuses the key"},
        {"limiter", "channel_link",
         "the effect's limiter always takes one gain for all channels and has no such field; the effect refuses "
         "the key"},
        {"limiter", "dc_block_enable", "the effect's limiter has no DC blocker; the effect refuses the key"},
        {"noise_gate", "vad_influence",
         "not a live key: the effect takes it from apo_params.json when it loads the file (as it starts)"},
    };
    return keys;
}

// Both names are trimmed and lowered, so " Limiter " with "HOLD_MS" is found. An unknown module
// gives false.
bool realtimeApoKeys(const QString& module, const QString& key) {
    static const QHash<QString, QSet<QString>> table = [] {
        QHash<QString, QSet<QString>> t;
        for (const RealtimeModule& m : realtimeModules()) t.insert(m.name, QSet<QString>(m.keys.begin(), m.keys.end()));
        return t;
    }();
    const auto it = table.constFind(module.trimmed().toLower());
    return it != table.constEnd() && it->contains(key.trimmed().toLower());
}

// One matching segment at any depth is enough, but it must match as a whole: "mode" is caught,
// "model" is not. An empty list counts as UI-only, so a path that names nothing is not forwarded.
bool uiOnlyKeys(const QStringList& segments) {
    // Spellings without an underscore, such as noisegate, differ from module names such as
    // noise_gate, which pass this filter.
    static const QSet<QString> words = {"ispreset", "preset",   "mode",      "scene",     "basic",    "advanced",
                                        "bands",    "filters",  "noisegate", "aidenoise", "depopper", "deesser"};
    if (segments.isEmpty()) return true;
    for (const QString& s : segments) {
        if (words.contains(s.trimmed().toLower())) return true;
    }
    return false;
}

const QStringList& eqBandFields() {
    static const QStringList fields = {"enable", "type", "freq", "gainDb", "q", "s", "order"};
    return fields;
}

namespace {
// Lowers both sides because the list holds mixed case: "gaindb" and "gainDb" both match.
bool isBandField(const QString& segment) {
    static const QSet<QString> lower = [] {
        QSet<QString> s;
        for (const QString& f : eqBandFields()) s.insert(f.toLower());
        return s;
    }();
    return lower.contains(segment.toLower());
}
}  // namespace

// /profiles/p1/limiter/ratio becomes limiter, ratio. The prefix is cut only if something follows
// the id, so /profiles/p1 keeps both segments.
QStringList profileRelativeSegments(const QString& path) {
    QStringList s = normalizeCachePath(path).split('/', Qt::SkipEmptyParts);
    if (s.size() >= 3 && s[0] == QLatin1String("profiles")) s = s.mid(2);
    return s;
}

bool isSupportedApoPath(const QString& path) {
    const QStringList s = profileRelativeSegments(path);
    const int n = s.size();
    if (n == 0) return false;
    const QString f = s[0].toLower();
    // EqChain is settled here and returns before uiOnlyKeys, whose words include `bands` and would
    // refuse every band path.
    if (f == QLatin1String("eqchain")) {
        // The admitted forms are EqChain/enable, EqChain/bands/0/freq and
        // EqChain/eqProfiles/main/bands/0/freq, with 2, 4 and 6 segments. The band index and the
        // EQ profile id are not checked, and a whole band or band list is refused.
        if (n == 2) return s[1].compare(QLatin1String("enable"), Qt::CaseInsensitive) == 0;
        if (n == 4 && s[1] == QLatin1String("bands")) return isBandField(s[3]);
        if (n == 6 && s[1] == QLatin1String("eqProfiles") && s[3] == QLatin1String("bands")) return isBandField(s[5]);
        return false;
    }
    // Anything else must be exactly module and key, so a whole module object or a deeper value is
    // refused.
    if (uiOnlyKeys(s) || n != 2) return false;
    return realtimeApoKeys(f, s[1]);
}

// Kept apart because isSupportedApoPath refuses this path: of the two-segment EqChain paths it
// admits only `enable`. The match here is case-sensitive.
bool isActiveEqProfileIdPath(const QString& path) {
    return profileRelativeSegments(path) == QStringList{"EqChain", "activeEqProfileId"};
}

}  // namespace kavo::talumam1
