/*
 * Reads typed values out of an nlohmann document in two ways. The JsonView getters all look their
 * key up through member, so a missing key, a null node and a node that is no object end alike in
 * the caller's default. child and at hand out new views that point into the same document, which
 * must therefore outlive them. The free jsonTo functions convert a single value and report failure
 * instead of a default, so a caller can tell refused input from a real value.
 */
#include "apo/contract/JsonView.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kavo::apo {

namespace {
// An integer member as the 32-bit int the readers use (wrapping, as the platform's cast does).
int asInt32(const nlohmann::json& v) {
    // nlohmann's parser keeps non-negative integers as unsigned and negative ones as signed, so
    // each is read at its own 64-bit type before it is cut to 32 bits: 4294967295 becomes -1.
    return v.is_number_unsigned() ? static_cast<int>(v.get<std::uint64_t>()) : static_cast<int>(v.get<std::int64_t>());
}
}  // namespace

bool JsonView::isObject() const { return node_ && node_->is_object(); }
bool JsonView::isArray() const { return node_ && node_->is_array(); }
bool JsonView::isValue() const { return node_ && !node_->is_object() && !node_->is_array(); }

const nlohmann::json* JsonView::member(const char* key) const {
    if (!node_ || !node_->is_object() || !key) return nullptr;
    auto it = node_->find(key);
    return it == node_->end() ? nullptr : &*it;
}

bool JsonView::contains(const char* key) const { return member(key) != nullptr; }

IJsonView* JsonView::child(const char* key) const {
    const nlohmann::json* m = member(key);
    // The view is allocated here and the caller must delete it; the node it points at stays with
    // the document.
    return m ? new JsonView(m) : nullptr;
}

int JsonView::getInt(const char* key, int def) const {
    const nlohmann::json* m = member(key);
    if (!m) return def;
    if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
    if (m->is_number_integer()) return asInt32(*m);
    return def;
}

float JsonView::getFloat(const char* key, float def) const {
    const nlohmann::json* m = member(key);
    if (!m || !m->is_number()) return def;
    return m->get<float>();
}

bool JsonView::getBool(const char* key, bool def) const {
    const nlohmann::json* m = member(key);
    if (!m) return def;
    if (m->is_boolean()) return m->get<bool>();
    if (m->is_number_integer()) return asInt32(*m) != 0;
    return def;
}

std::string JsonView::getString(const char* key, const char* def) const {
    const nlohmann::json* m = member(key);
    if (m && m->is_string()) return m->get<std::string>();
    // A null default is turned into "" because building a std::string from a null pointer is
    // undefined.
    return def ? def : "";
}

// Only arrays have a size here: an object gives 0, however many members it holds.
unsigned JsonView::size() const { return node_ && node_->is_array() ? static_cast<unsigned>(node_->size()) : 0; }

IJsonView* JsonView::at(unsigned index) const {
    if (!node_ || !node_->is_array() || index >= node_->size()) return nullptr;
    return new JsonView(&(*node_)[index]);
}

std::string& toLowerAscii(std::string& text) {
    // tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
    // through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool equalsIgnoreAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string stringMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool jsonToBool(const nlohmann::json& v, bool& out) {
    if (v.is_boolean()) {
        out = v.get<bool>();
        return true;
    }
    if (v.is_number_integer()) {
        // Compared at 64 bits, without narrowing, so 4294967296 counts as true although its low 32
        // bits are zero.
        out = v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0;
        return true;
    }
    if (!v.is_string()) return false;
    std::string s = v.get<std::string>();
    toLowerAscii(s);
    if (s == "1" || s == "true" || s == "on") {
        out = true;
        return true;
    }
    if (s == "0" || s == "false" || s == "off") {
        out = false;
        return true;
    }
    return false;
}

bool jsonToFloat(const nlohmann::json& v, float& out) {
    float value = 0.0f;
    if (v.is_number()) {
        value = v.get<float>();
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        errno = 0;
        value = std::strtof(s.c_str(), &end);
        // No digits at the start leaves end at the beginning, so "" and "abc" are refused, and
        // ERANGE refuses "1e99". Text after the number is ignored: "1.5 dB" gives 1.5.
        if (end == s.c_str() || errno == ERANGE) return false;
    } else {
        return false;
    }
    // A NaN or an infinity would reach a unit's state and silence or blow up the stream.
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

bool jsonToInt(const nlohmann::json& v, int& out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_number_integer()) {
        out = asInt32(v);
        return true;
    }
    if (v.is_number_float()) {
        // Truncating before the range check lets 2147483647.5 through as 2147483647, while
        // 2147483648.0 is refused; -2.9 becomes -2.
        const double d = std::trunc(v.get<double>());
        // Outside int range (or NaN) the conversion would be undefined.
        if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) return false;
        out = static_cast<int>(d);
        return true;
    }
    return false;
}

}  // namespace kavo::apo
