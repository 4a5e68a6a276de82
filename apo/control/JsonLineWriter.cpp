/*
 * Appends JSON text straight to one string while a stack of open containers and a list of member
 * positions record where each key and value lies. A key closes the range of the member before it,
 * and closing an object closes the last range, sorts that object's members in the text and forgets
 * them. Inner objects are thus finished before an outer one moves them as plain text. The caller
 * must pair begin and end and write a key before each value in an object; nothing here checks
 * that.
 */
#include "apo/control/JsonLineWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kavo::apo {

void JsonLineWriter::clear() {
    out_.clear();
    levels_.clear();
    members_.clear();
}

// Before every value: the comma between array elements (a member's comma comes with its key).
void JsonLineWriter::separate() {
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.object) return;
    if (level.count++ > 0) out_ += ',';
}

void JsonLineWriter::beginObject() {
    separate();
    out_ += '{';
    // The outer objects' members stay below this index: with two of them recorded, the new
    // object's start at 2 and closing it cuts the list back to 2.
    levels_.push_back({true, 0, members_.size()});
}

void JsonLineWriter::endObject() {
    // A copy, because pop_back ends the life of the element.
    const Level level = levels_.back();
    levels_.pop_back();
    // No later key will end the last member. In an empty object the back of the list would be an
    // outer object's member, or nothing at all, hence the test.
    if (level.count > 0) members_.back().end = out_.size();
    sortMembers(level.firstMember);
    members_.resize(level.firstMember);
    out_ += '}';
}

void JsonLineWriter::beginArray() {
    separate();
    out_ += '[';
    levels_.push_back({false, 0, members_.size()});
}

void JsonLineWriter::endArray() {
    levels_.pop_back();
    out_ += ']';
}

void JsonLineWriter::key(std::string_view name) {
    Level& level = levels_.back();
    if (level.count++ > 0) {
        // The range ends before the comma. In {"b":1,"a":2} the first member is 1 to 6, with its
        // key ending at 4, and the second is 7 to 12.
        members_.back().end = out_.size();
        out_ += ',';
    }
    const std::size_t begin = out_.size();
    out_ += '"';
    out_ += name;
    out_ += '"';
    members_.push_back({begin, out_.size(), 0});
    out_ += ':';
}

void JsonLineWriter::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
}

void JsonLineWriter::value(double number) {
    separate();
    if (!std::isfinite(number)) {
        out_ += "null";
        return;
    }
    // The library's own conversion (its serializer calls it so), for the same digits.
    char buffer[64];
    // The result is not terminated; the returned pointer gives the length. The function is in the
    // library's detail namespace, so check it when the library is upgraded.
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
}

void JsonLineWriter::signedValue(int64_t number) {
    separate();
    // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void JsonLineWriter::unsignedValue(uint64_t number) {
    separate();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void JsonLineWriter::value(std::string_view text) {
    separate();
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (const char c : text) {
        // As a signed char, a UTF-8 byte above 0x7F would be negative and be taken for a control
        // character.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
            if (byte <= 0x1F) {
                out_ += "\\u00";
                out_ += kHex[byte >> 4];
                out_ += kHex[byte & 0xF];
            } else {
                out_ += c;
            }
        }
    }
    out_ += '"';
}

void JsonLineWriter::value(const nlohmann::json& node) {
    separate();
    out_ += node.dump();
}

JsonLineWriter::Mark JsonLineWriter::mark() const {
    return {out_.size(), levels_.size(), members_.size(), levels_.empty() ? 0 : levels_.back().count};
}

// Only cuts back, so the containers open at the mark must still be open.
void JsonLineWriter::rewind(const Mark& mark) {
    out_.resize(mark.text);
    levels_.resize(mark.levels);
    members_.resize(mark.members);
    if (!levels_.empty()) levels_.back().count = mark.count;
}

bool JsonLineWriter::hasMember(std::string_view name) const {
    if (levels_.empty() || !levels_.back().object) return false;
    for (std::size_t i = levels_.back().firstMember; i < members_.size(); ++i)
        if (keyOf(members_[i]) == name) return true;
    return false;
}

std::string_view JsonLineWriter::keyOf(const Member& m) const {
    return std::string_view(out_).substr(m.begin + 1, m.keyEnd - m.begin - 2);
}

// The members of the object just closed, put in key order in place: the text keeps its length.
void JsonLineWriter::sortMembers(std::size_t first) {
    const std::size_t last = members_.size();
    bool sorted = true;
    // With no member or one, this returns before members_[first] is used below.
    for (std::size_t i = first; i + 1 < last && sorted; ++i) sorted = keyOf(members_[i]) < keyOf(members_[i + 1]);
    if (sorted) return;
    order_.clear();
    for (std::size_t i = first; i < last; ++i) order_.push_back(i);
    std::sort(order_.begin(), order_.end(),
              [this](std::size_t a, std::size_t b) { return keyOf(members_[a]) < keyOf(members_[b]); });
    const std::size_t begin = members_[first].begin;
    // The copy is needed because the loop overwrites its own source. For {"b":1,"a":2}, "a":2 goes
    // to 1, the comma to 6 and "b":1 to 7. The recorded positions are then stale, which is why
    // endObject drops them.
    scratch_.assign(out_, begin, members_[last - 1].end - begin);
    std::size_t at = begin;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const Member& m = members_[order_[i]];
        out_.replace(at, m.end - m.begin, scratch_, m.begin - begin, m.end - m.begin);
        at += m.end - m.begin;
        if (i + 1 < order_.size()) out_[at++] = ',';
    }
}

}  // namespace kavo::apo
