#pragma once
// One descriptor table per unit record, next to the unit: each field's JSON key (the same in
// apo_params.json, on the control pipe and in a profile's module object), its member, the
// loader's fallback for a missing or mistyped member, and the range the unit's sanitiser
// clamps it to. The loader, the sanitiser, the live-apply rows and the log dump of a record
// all read the same table, so a field is described once.

#include "dsp/core/ParamSanitize.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace kavo::dsp {

inline constexpr float kNoLimit = std::numeric_limits<float>::infinity();
// Fallback: the record's own initial value.
inline constexpr float kRecordDefault = std::numeric_limits<float>::quiet_NaN();

template <class Record>
struct ParamField {
    enum class Kind : uint8_t {
        Real,     // a float field
        Integer,  // an int field (a switch or a flag), read as it is
        Enable,   // the stage switch "enable", read as 0 or 1
    };
    std::string_view key;
    Kind kind;
    float Record::*real = nullptr;
    int32_t Record::*integer = nullptr;
    float fallback = kRecordDefault;
    float lo = -kNoLimit, hi = kNoLimit;  // Real: the sanitiser's range (a NaN becomes lo)
    bool normalise = false;               // Integer, Enable: the sanitiser makes it 0 or 1
    float Record::*fallbackFrom = nullptr;  // Real: falls back to this field as read before it

    constexpr bool clamped() const { return kind == Kind::Real && lo != -kNoLimit; }
};

template <class Record>
using ParamTable = std::span<const ParamField<Record>>;

template <class Record>
constexpr ParamField<Record> realField(std::string_view key, float Record::*member, float lo = -kNoLimit,
                                       float hi = kNoLimit, float fallback = kRecordDefault) {
    return {key, ParamField<Record>::Kind::Real, member, nullptr, fallback, lo, hi};
}

template <class Record>
constexpr ParamField<Record> switchField(std::string_view key, int32_t Record::*member, bool normalise) {
    return {key, ParamField<Record>::Kind::Integer, nullptr, member, kRecordDefault, -kNoLimit, kNoLimit, normalise};
}

template <class Record>
constexpr ParamField<Record> enableField(int32_t Record::*member, bool normalise) {
    return {"enable", ParamField<Record>::Kind::Enable, nullptr, member, 0.0f, -kNoLimit, kNoLimit, normalise};
}

template <class Record>
constexpr ParamField<Record> withFallbackFrom(ParamField<Record> field, float Record::*from) {
    field.fallbackFrom = from;
    return field;
}

// The field of `key` (exact, as written), else null.
template <class Record>
constexpr const ParamField<Record>* findParamField(ParamTable<Record> table, std::string_view key) {
    for (const auto& f : table)
        if (f.key == key) return &f;
    return nullptr;
}

// The table's part of a sanitiser: every clamped float to its range, every normalised switch
// to 0 or 1. A unit's rules between fields follow it in the unit's sanitizeParams.
template <class Record>
void sanitizeByTable(ParamTable<Record> table, Record& record) {
    for (const auto& f : table) {
        if (f.clamped()) clampField(record.*f.real, f.lo, f.hi);
        else if (f.kind != ParamField<Record>::Kind::Real && f.normalise) normaliseSwitch(record.*f.integer);
    }
}

}  // namespace kavo::dsp
