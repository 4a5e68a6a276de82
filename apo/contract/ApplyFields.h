#pragma once
// What the live-apply code of the stream effect shares: the float field a unit's descriptor
// table gives a key, and the two coercions of switch values.

#include "apo/contract/JsonView.h"
#include "dsp/core/ParamTable.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kavo::apo {

// The float member the unit's table gives `key` (live keys arrive lower-cased), else null.
template <class Record>
float Record::*liveRealField(dsp::ParamTable<Record> table, const std::string& key) {
    const auto* f = dsp::findParamField(table, key);
    return f && f->kind == dsp::ParamField<Record>::Kind::Real ? f->real : nullptr;
}

// A boolean value as 0 or 1.
inline bool toFlag(const nlohmann::json& v, int32_t& out) {
    bool b = false;
    if (!jsonToBool(v, b)) return false;
    out = b ? 1 : 0;
    return true;
}

// A boolean, else any integer (non-zero is on), as 0 or 1.
inline bool toSwitch(const nlohmann::json& v, int32_t& out) {
    if (toFlag(v, out)) return true;
    int i = 0;
    if (!jsonToInt(v, i)) return false;
    out = i != 0 ? 1 : 0;
    return true;
}

}  // namespace kavo::apo
