#pragma once
// Writes one compact JSON line into buffers kept from line to line, so a line of a hundred
// members costs no allocation once the buffers have grown. The text is what
// nlohmann::json::dump writes for the same values: the members of every object in ascending
// key order (they may be written in any order), numbers in the library's shortest form (a
// real always with a fraction or an exponent, NaN and infinities as null), the same escapes.
// Keys are taken as written: they must not need escapes.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::apo {

class JsonLineWriter {
public:
    // Starts a new line; the buffers keep their capacity.
    void clear();

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The member the next value belongs to, in the innermost open object.
    void key(std::string_view name);

    void value(bool flag);
    void value(double number);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void value(T number) {
        if constexpr (std::is_signed_v<T>) signedValue(static_cast<int64_t>(number));
        else unsignedValue(static_cast<uint64_t>(number));
    }
    void value(float number) { value(static_cast<double>(number)); }
    // A whole value in the library's form (not for the hot path: it allocates).
    void value(const nlohmann::json& node);

    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    // Ends the line with "\n"; nothing is written after it.
    void endLine() { out_ += '\n'; }

    // A point to come back to, dropping what was written after it (a writer that failed).
    struct Mark {
        std::size_t text, levels, members, count;
    };
    Mark mark() const;
    void rewind(const Mark& mark);

    // True when the innermost open object already has this member.
    bool hasMember(std::string_view name) const;
    // The text so far; after the outermost value, the whole line.
    const std::string& text() const { return out_; }

private:
    struct Level {
        bool object;
        std::size_t count;
        std::size_t firstMember;  // index into members_
    };
    struct Member {
        std::size_t begin, keyEnd, end;  // the key's opening quote, past its closing one, past the value
    };

    void separate();
    void signedValue(int64_t number);
    void unsignedValue(uint64_t number);
    std::string_view keyOf(const Member& m) const;
    void sortMembers(std::size_t first);

    std::string out_;
    std::string scratch_;
    std::vector<Level> levels_;
    std::vector<Member> members_;
    std::vector<std::size_t> order_;
};

}  // namespace kavo::apo
