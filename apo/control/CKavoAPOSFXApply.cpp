// Live changes of single settings from the control pipe (server thread): one field of a
// unit's record, one EQ band field, a stage switch or the processing order, then the unit
// concerned is reconfigured; or the mic-test capture is started or stopped. The change also
// goes into m_params, so the next lock rebuilds the units with it; the next parameter load
// replaces it.

#include "apo/com/CKavoAPOSFX.h"

#include <cmath>

#include "apo/contract/ApplyFields.h"
#include "apo/rtlog/ApoLog.h"

#include <climits>
#include <cstdlib>

namespace kavo::apo {

using nlohmann::json;

namespace {

// The limiter, reverb and RNNoise changes log under this same tag, so one filter on it shows the
// accepted changes of every module except the mic test.
constexpr const char* kTag = "BridgeApply";
// Used when the start request carries no durationMs: 15000 ms is a capture of 15 seconds.
constexpr int64_t kDefaultCaptureMs = 15000;

// A signed decimal with optional leading blanks and sign; trailing text is ignored.
bool parseBandIndex(const std::string& text, int& index) {
    // strtol skips the blanks, takes the sign and stops at the first character that is no digit.
    // "3abc" gives 3, while "abc" leaves end at begin and is refused.
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
    // would refuse a good index.
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    // long may be wider than int, so the INT limits are tested besides ERANGE. "99999999999" fails
    // here, but "-1" passes, because a negative index is refused by the caller's range check.
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    index = static_cast<int>(v);
    return true;
}

using DP = dsp::DePopperParams;
using DE = dsp::DeEsserParams;
using AG = dsp::AutoGainParams;

// One key of de_popper or de_esser, which share their kinds of keys and error texts.
template <class Record>
bool setSplitBandField(const char* unit, Record& record, const std::string& key, const json& value,
                       dsp::ParamTable<Record> table, json& applied, std::string& error) {
    // Callers pass a copy of the stored record and drop it when this returns false, so a refused
    // value changes neither the parameters nor the unit. The key arrives in lower case.
    if (key == "enable") {
        if (!toFlag(value, record.enable)) {
            error = std::string("invalid ") + unit + " enable value";
            return false;
        }
        applied = record.enable;
    } else if (key == "link_channels" || key == "relative_threshold_enable") {
        // The reference lets one conversion and one error text serve both switches. With
        // link_channels the other field stays as it was, and the reverse.
        int32_t& target = key == "link_channels" ? record.link_channels : record.relative_threshold_enable;
        if (!toSwitch(value, target)) {
            error = std::string("invalid ") + unit + " boolean value";
            return false;
        }
        applied = target;
    } else if (const auto member = liveRealField(table, key)) {
        // The table lookup yields a pointer to member, so a new numeric key needs an entry in the
        // table and no branch here. The value goes through a local, and the record is written only
        // once the conversion has succeeded.
        float number = 0.0f;
        if (!jsonToFloat(value, number)) {
            error = std::string("invalid ") + unit + " numeric value";
            return false;
        }
        record.*member = number;
        // The answer shows the value as stored in single precision: a request of 0.1 is reported
        // as about 0.1000000015. It is taken before the caller sanitizes the record, so a limit
        // applied there does not show in it.
        applied = static_cast<double>(number);
    } else {
        error = std::string("unsupported ") + unit + " field";
        return false;
    }
    return true;
}

}  // namespace

// Entry point for one change from the pipe, with tokens already normalized. Locks are taken in a
// fixed order, m_configMutex first and m_stateLock second, and new code must keep it. On success
// applied holds the answer; on failure error holds the text and the settings stay as they were.
bool CKavoAPOSFX::ApplyRealtimeParam(const std::vector<std::string>& tokens, const json& value, json& applied,
                                     std::string& error) {
    if (tokens.empty()) {
        error = "empty path tokens";
        return false;
    }
    std::string root = tokens[0];
    // Only the local copy is folded to lower case, so "EqChain" and "eqchain" reach the same
    // branch while the tokens keep their spelling.
    toLowerAscii(root);
    int rate = 0, channels = 0;
    if (root == "mictest") {
        {
            // The mutex covers just the reading of the format and is released before the capture
            // starts or stops, so the mic test never holds up a parameter load that waits for it.
            std::lock_guard config(m_configMutex);
            unitFormat(rate, channels);
        }
        return applyMicTest(tokens, value, applied, error, rate, channels);
    }

    std::lock_guard config(m_configMutex);
    unitFormat(rate, channels);
    // These four roots leave before m_stateLock is taken, because their handler locks it itself
    // around short sections. Taking it here first would make that handler wait on its own thread.
    // A root added to that handler must be added to this list too.
    if (root == "ir_reverb" || root == "reverb_compressor" || root == "limiter" || root == "rnnoise")
        return ApplyHeavyModuleParam(root, tokens, value, applied, error, rate, channels);
    // Exclusive for the whole change, so the real-time path sees the switch and the record of a
    // stage change together. An unknown root also comes this way and is refused at the end of
    // applyLightParam.
    std::unique_lock state(m_stateLock);
    return applyLightParam(root, tokens, value, applied, error, rate, channels);
}

bool CKavoAPOSFX::applyMicTest(const std::vector<std::string>& tokens, const json& value, json& applied,
                               std::string& error, int rate, int channels) {
    // A bare "micTest" path gives an empty action, which matches neither word and ends in the
    // unknown-action error.
    std::string action = tokens.size() > 1 ? tokens[1] : std::string();
    toLowerAscii(action);
    if (action == "start") {
        std::string captureId;
        int64_t durationMs = kDefaultCaptureMs;
        // Both members are optional, and a value that is no object, such as null, starts a capture
        // with an empty id and the default length. A member that is present with the wrong type is
        // refused instead of being replaced by its default.
        if (value.is_object()) {
            if (const auto id = value.find("captureId"); id != value.end()) {
                if (!id->is_string()) {
                    error = "bad captureId";
                    return false;
                }
                captureId = id->get<std::string>();
            }
            if (const auto d = value.find("durationMs"); d != value.end()) {
                if (!d->is_number()) {
                    error = "bad durationMs";
                    return false;
                }
                // A float beyond int64 has no integer value (the cast is undefined); 0, like any
                // length outside the recorder's range, takes its longest capture.
                const double ms = d->is_number_float() ? d->get<double>() : 0.0;
                // Integers are taken directly, floats lose their fraction: 1500.7 gives 1500. NaN
                // fails the comparison as well and ends as 0. The bound of 9.0e18 lies just under
                // the int64 maximum of about 9.22e18, so the cast stays defined.
                durationMs = !d->is_number_float() ? d->get<int64_t>() : std::fabs(ms) < 9.0e18 ? static_cast<int64_t>(ms) : 0;
            }
        }
        // On refusal the recorder fills error itself, and applied is left untouched.
        if (!m_micCapture.start(static_cast<uint32_t>(rate), static_cast<uint32_t>(channels), durationMs, captureId,
                                 error))
            return false;
        applied = m_micCapture.statusJson();
        apoLog(2, "MicTest", "capture start id=%s fs=%d ch=%d durMs=%u", captureId.c_str(), rate, channels,
               static_cast<unsigned>(durationMs));
        return true;
    }
    if (action == "stop") {
        m_micCapture.requestStop();
        // The status is read right after the request, so it describes that moment and is no
        // confirmation of a finished capture.
        applied = m_micCapture.statusJson();
        apoLog(2, "MicTest", "capture stop requested");
        return true;
    }
    error = "unknown micTest action (start|stop)";
    return false;
}

// Caller holds m_configMutex and m_stateLock exclusively.
bool CKavoAPOSFX::applyLightParam(const std::string& root, const std::vector<std::string>& tokens, const json& value,
                                  json& applied, std::string& error, int rate, int channels) {
    const std::size_t n = tokens.size();
    std::string key = n > 1 ? tokens[1] : std::string();
    toLowerAscii(key);
    EffectParams& p = m_params;
    // Always returns false, so each refusal can set the text and leave in one statement. Every
    // branch must call it before it writes to p or m_chain.
    auto fail = [&](std::string text) {
        error = std::move(text);
        return false;
    };

    if (root == "processing_order") {
        if (n != 1 || !value.is_array()) return fail("processing_order must be a string array");
        std::vector<std::string> names;
        // Items that are not strings are skipped without an error: ["compressor", 5, "limiter"]
        // passes on two names.
        for (const auto& item : value)
            if (item.is_string()) names.push_back(item.get<std::string>());
        SetProcessingOrder(names);
        // The parameters keep the names as received, while the answer is read back from the chain
        // and shows the order that really resulted.
        p.orderNames = names;
        applied = processingOrderNames();
        apoLog(2, kTag, "module=processing_order value=%s", joinedOrderNames(m_chain.order()).c_str());
        return true;
    }

    if (root == "apo") {
        if (n != 2 || key != "enable") return fail("unsupported APO path");
        int32_t on = 0;
        if (!toFlag(value, on)) return fail("invalid APO.enable value");
        p.apoEnable = on;
        // The flag lives in two places: the atomic is the one in force now, and p.apoEnable is
        // what a later applyParams call stores into that atomic again.
        m_apoEnable.store(on);
        applied = on;
        apoLog(2, kTag, "module=APO key=enable value=%d", on);
        return true;
    }

    if (root == "eqchain") {
        if (n == 2 && key == "enable") {
            int32_t on = 0;
            if (!toFlag(value, on)) return fail("invalid EqChain.enable value");
            p.eqEnable = on;
            m_chain.eq().enable = on;
            applied = on;
            apoLog(2, kTag, "module=EqChain key=enable value=%d", on);
            return true;
        }
        // The path here is "EqChain/bands/<i>/<field>", four tokens; the profile part has been
        // removed before. "EqChain/bands/2" alone has three tokens and is refused.
        if (n != 4 || key != "bands") return fail("unsupported EqChain path");
        int index = 0;
        if (!parseBandIndex(tokens[2], index)) return fail("invalid EqChain band index");
        // The sign is tested first, since a negative index cast to size_t would become a huge
        // number. With ten bands, 0 to 9 would pass and 10 would be refused.
        if (index < 0 || index >= static_cast<int>(p.eqBands.size())) return fail("EqChain band index out of range");
        std::string field = tokens[3];
        toLowerAscii(field);
        // The edit is made on a copy and written back only after the field has been accepted, so
        // every early return below leaves the band unchanged.
        dsp::EqBandParams band = p.eqBands[static_cast<std::size_t>(index)];
        float number = 0.0f;
        int integer = 0;
        bool on = false;
        if (field == "enable") {
            if (!jsonToBool(value, on)) return fail("invalid EqChain band enable value");
            band.enable = on ? 1 : 0;
            applied = band.enable;
        } else if (field == "type") {
            if (!value.is_string()) return fail("invalid EqChain band type value");
            band.type = eqBandTypeFromName(value.get<std::string>());
            // The answer repeats the name as it was sent, not the type it was resolved to.
            applied = value;
        } else if (field == "freq" || field == "gaindb" || field == "q" || field == "s") {
            // The field has been folded to lower case for matching, so the error text puts back
            // the protocol's spelling "gainDb".
            const char* shown = field == "gaindb" ? "gainDb" : field.c_str();
            if (!jsonToFloat(value, number)) return fail(std::string("invalid EqChain band ") + shown + " value");
            (field == "freq" ? band.freq : field == "gaindb" ? band.gainDb : field == "q" ? band.q : band.s) = number;
            applied = static_cast<double>(number);
        } else if (field == "order") {
            if (!jsonToInt(value, integer)) return fail("invalid EqChain band order value");
            band.order = integer;
            applied = integer;
        } else {
            return fail("unsupported EqChain band field");
        }
        p.eqBands[static_cast<std::size_t>(index)] = band;
        // The EQ follows the locked format as reported; before a lock that resets it.
        m_chain.eq().unit.configure(m_fFramesPerSecond, m_u32SamplesPerFrame, p.eqBands.data());
        apoLog(2, kTag, "module=EqChain key=bands/%d/%s reconfigured=1", index, field.c_str());
        return true;
    }

    if (root == "noise_gate") {
        if (n != 2) return fail("unsupported noise_gate path");
        // Unlike the stages below, the gate has no record copied and sanitized as a whole: each
        // accepted key is written to p.gate or p.gateEnable and to the running stage separately.
        // Both writes are needed, or the next lock would bring back the old value.
        if (key == "enable" || key == "relative_threshold_enable") {
            int32_t on = 0;
            if (!toFlag(value, on)) return fail("invalid noise_gate " + key + " value");
            if (key == "enable") {
                p.gateEnable = on;
                m_chain.gate().enable = on;
            } else {
                p.gate.relative_threshold_enable = on;
                m_chain.gate().unit.setRelativeThresholdEnable(on);
            }
            applied = on;
        } else {
            const auto member = liveRealField(dsp::kNoiseGateFields, key);
            if (!member) return fail("unsupported noise_gate field");
            float number = 0.0f;
            if (!jsonToFloat(value, number)) return fail("invalid noise_gate " + key + " value");
            p.gate.*member = number;
            // The same pointer to member addresses the field in p.gate and in the unit, so both
            // receive the identical number.
            m_chain.gate().unit.setField(member, number);
            applied = static_cast<double>(number);
        }
        m_chain.gate().unit.setFormat(rate, channels);
        apoLog(2, kTag, "module=noise_gate key=%s reconfigured=1", key.c_str());
        return true;
    }

    if (root == "compressor") {
        if (n != 2) return fail("unsupported compressor path");
        // Working on a copy means a refused key or value returns with p and the unit untouched.
        // The remaining stages follow the same steps: change the copy, sanitize it, store it, then
        // hand it to the unit.
        dsp::CompressorParams record = p.compressor;
        if (key == "enable") {
            if (!toFlag(value, record.enable)) return fail("invalid compressor enable value");
            applied = record.enable;
        } else if (key == "link_channels") {
            int i = 0;
            if (!jsonToInt(value, i)) return fail("invalid compressor link_channels value");
            // Any nonzero integer counts as on and is stored as 1, so 5 is answered with 1.
            record.link_channels = i != 0 ? 1 : 0;
            applied = record.link_channels;
        } else if (const auto member = liveRealField(dsp::kCompressorFields, key)) {
            float number = 0.0f;
            if (!jsonToFloat(value, number)) return fail("invalid compressor " + key + " value");
            record.*member = number;
            applied = static_cast<double>(number);
        } else {
            return fail("unsupported compressor field");
        }
        // Must run before the record is stored, so that p and the running unit receive the same
        // sanitized values.
        dsp::Compressor::sanitizeParams(&record);
        p.compressor = record;
        // The switch exists in the record, in the parameters and in the chain's stage. All three
        // are set from the sanitized record so that they cannot disagree.
        p.compressorEnable = record.enable;
        m_chain.compressor().enable = record.enable;
        m_chain.compressor().unit.setParams(stageRecord(record));
        apoLog(2, kTag, "module=compressor key=%s reconfigured=1", key.c_str());
        return true;
    }

    if (root == "de_popper") {
        if (n != 2) return fail("unsupported de_popper path");
        DP record = p.dePopper;
        // The helper has already filled error, so this returns directly and not through fail,
        // which would overwrite the text.
        if (!setSplitBandField("de_popper", record, key, value, dsp::kDePopperFields, applied, error)) return false;
        dsp::DePopper::sanitizeParams(&record);
        p.dePopper = record;
        p.dePopperEnable = record.enable;
        m_chain.dePopper().enable = record.enable;
        // The de-popper, de-esser and auto gain are configured with the format on every accepted
        // key, even for a mere enable, whereas the compressor only takes new parameters. This runs
        // under the exclusive state lock held by the caller.
        m_chain.dePopper().unit.configure(rate, channels, stageRecord(record));
        apoLog(2, kTag,
               "module=de_popper key=%s enable=%d mode=%s trigger=%.2fdb relative=%.2fdb floor=%.2fdb reduction=%.2fdb "
               "detect=%.2fHz process=%.2fHz transient=%.2fdb reconfigured=1",
               key.c_str(), int(record.enable), record.relative_threshold_enable ? "relative" : "absolute",
               record.trigger_db, record.relative_threshold_db, record.absolute_floor_db, record.reduction_db,
               record.low_band_hz, record.process_low_band_hz, record.transient_threshold_db);
        return true;
    }

    if (root == "de_esser") {
        if (n != 2) return fail("unsupported de_esser path");
        DE record = p.deEsser;
        if (!setSplitBandField("de_esser", record, key, value, dsp::kDeEsserFields, applied, error)) return false;
        dsp::DeEsser::sanitizeParams(&record);
        p.deEsser = record;
        p.deEsserEnable = record.enable;
        m_chain.deEsser().enable = record.enable;
        m_chain.deEsser().unit.configure(rate, channels, stageRecord(record));
        apoLog(2, kTag,
               "module=de_esser key=%s enable=%d mode=%s threshold=%.2fdb adaptive=%.2fdb floor=%.2fdb "
               "maxReduction=%.2fdb split=%.2fHz center=%.2fHz q=%.2f reconfigured=1",
               key.c_str(), int(record.enable), record.relative_threshold_enable ? "adaptive" : "absolute",
               record.threshold_db, record.relative_threshold_db, record.absolute_floor_db, record.max_reduction_db,
               record.split_hz, record.center_hz, record.bandwidth_q);
        return true;
    }

    if (root == "auto_gain") {
        if (n != 2) return fail("unsupported auto_gain path");
        AG record = p.autoGain;
        if (key == "enable") {
            if (!toFlag(value, record.enable)) return fail("invalid auto_gain enable value");
            applied = record.enable;
        } else if (key == "link_channels") {
            if (!toSwitch(value, record.link_channels)) return fail("invalid auto_gain link_channels value");
            applied = record.link_channels;
        } else if (const auto member = liveRealField(dsp::kAutoGainFields, key)) {
            // A failed conversion returns before the copy is written, and the error text is the
            // same for every numeric field of this stage, so it does not tell which one was
            // refused.
            float number = 0.0f;
            if (!jsonToFloat(value, number)) return fail("invalid auto_gain numeric value");
            record.*member = number;
            applied = static_cast<double>(number);
        } else {
            return fail("unsupported auto_gain field");
        }
        dsp::AutoGain::sanitizeParams(&record);
        p.autoGain = record;
        p.autoGainEnable = record.enable;
        m_chain.autoGain().enable = record.enable;
        m_chain.autoGain().unit.configure(rate, channels, stageRecord(record));
        apoLog(2, kTag,
               "module=auto_gain key=%s enable=%d target=%.2fdb strength=%.2f gain=[%.2f,%.2f] up=%.2fms down=%.2fms "
               "silence=%.2fms vad=%.2f reconfigured=1",
               key.c_str(), int(record.enable), record.target_voice_db, record.strength, record.min_gain_db,
               record.max_gain_db, record.gain_up_ms, record.gain_down_ms, record.silence_return_ms,
               record.voice_confidence_threshold);
        return true;
    }

    // Reached for roots that no branch knows. Nothing has been changed by then.
    return fail("unsupported module root");
}

}  // namespace kavo::apo
