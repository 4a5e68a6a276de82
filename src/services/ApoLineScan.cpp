/*
 * Walks a line of JSON text once, left to right, with a single cursor, and records where the keys
 * and values lie instead of building any value. The recursive descent keeps the members of the
 * outermost object and, when asked, those of the object under its "payload"; deeper values are
 * checked for form and passed over. The recorded views point into the caller's text, so that text
 * must outlive them. ScannedObject turns a view into a number, a string or an inner object only on
 * request, and relies on the scan having checked the form.
 */
#include "services/ApoLineScan.h"

#include "common/JsonDepth.h"

#include <array>
#include <charconv>

namespace kavo::services {

namespace {

// The characters a string holds as they stand: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainCharacters = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c <= 0x7E; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

class Scanner {
public:
    Scanner(QByteArrayView text, ScannedMembers* members, ScannedMembers* payload)
        : p_(text.data()), end_(text.data() + text.size()), members_(members), payload_(payload) {}

    // The whole text one object, and whether its "payload" held one.
    bool whole(bool* payloadObject) {
        skipBlanks();
        // object() steps over the brace without looking at it, so it is checked here. The
        // outermost object counts as depth 1.
        if (!at('{') || !object(1, Level::Top)) return false;
        skipBlanks();
        if (payloadObject) *payloadObject = payloadObject_;
        return p_ == end_;
    }

private:
    enum class Level { Top, Payload, Inner };

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void skipBlanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    void digits() {
        while (p_ < end_ && digit(*p_)) ++p_;
    }

    static bool add(ScannedMembers* members, const ScannedMember& member) {
        if (!members) return true;
        // A recorded value holds at least one character, so its view is not null, and a null
        // result here means the key is new.
        if (!scannedValue(*members, member.key).isNull()) return false;
        members->append(member);
        return true;
    }

    // Expects the cursor on "{" and leaves it just past the matching "}". After a false the cursor
    // stays where the scan stopped, and the callers give up in turn.
    bool object(int depth, Level level) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;  // '{'
        skipBlanks();
        if (at('}')) {
            ++p_;
            return true;
        }
        for (;;) {
            skipBlanks();
            const char* keyStart = p_ + 1;
            bool escaped = false;
            // Keys are compared byte by byte, so a key with an escape is refused: "a\/b" would not
            // be found equal to "a/b", and a duplicate would go unnoticed.
            if (!at('"') || !string(&escaped) || escaped) return false;
            // The cursor stands one past the closing quote: for "gain" it is 5 beyond keyStart,
            // and 5 - 1 gives the length 4.
            const QByteArrayView key(keyStart, p_ - 1 - keyStart);
            skipBlanks();
            if (!at(':')) return false;
            ++p_;
            skipBlanks();
            const char* valueStart = p_;
            // Decided before value() moves the cursor off the first character. A "payload" that
            // holds a number or an array is recorded as a plain member only.
            const bool payload = level == Level::Top && payload_ && key == "payload" && at('{');
            if (!value(depth, payload ? Level::Payload : Level::Inner)) return false;
            const ScannedMember member{key, QByteArrayView(valueStart, p_ - valueStart)};
            if (level == Level::Top) {
                // The payload object is recorded here too, with its whole text as the value, after
                // its own members have gone into payload_.
                if (!add(members_, member)) return false;
                if (payload) payloadObject_ = true;
            } else if (level == Level::Payload) {
                if (!add(payload_, member)) return false;
            }
            skipBlanks();
            if (at(',')) {
                ++p_;
                // The next round insists on a key, so a comma before the closing brace, as in
                // {"a":1,}, is refused.
                continue;
            }
            if (!at('}')) return false;
            ++p_;
            return true;
        }
    }

    bool array(int depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;  // '['
        skipBlanks();
        if (at(']')) {
            ++p_;
            return true;
        }
        for (;;) {
            skipBlanks();
            // Elements are scanned as Inner, so objects within an array record nothing. After a
            // comma a "]" ends up in number(), which refuses it.
            if (!value(depth, Level::Inner)) return false;
            skipBlanks();
            if (at(',')) {
                ++p_;
                continue;
            }
            if (!at(']')) return false;
            ++p_;
            return true;
        }
    }

    bool value(int depth, Level level) {
        if (p_ >= end_) return false;
        switch (*p_) {
        // Objects and arrays share one depth count: in {"a":[[1]]} the inner array is at depth 3.
        case '{': return object(depth + 1, level);
        case '[': return array(depth + 1);
        case '"': {
            bool escaped = false;
            return string(&escaped);
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // Any other first character has to begin a number; number() refuses it when it is neither
        // a minus nor a digit.
        default: return number();
        }
    }

    // From the opening quote past the closing one.
    bool string(bool* escaped) {
        ++p_;
        for (;;) {
            while (p_ < end_ && kPlainCharacters[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ >= end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ >= end_) return false;  // a control character or beyond ASCII
            *escaped = true;
            switch (*p_++) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            default: return false;  // \u and anything else: left to the parser
            }
        }
    }

    // Looks no further than the word itself: of "truex" it takes "true", and the caller then
    // refuses the "x", which is neither a comma nor a closing bracket.
    bool literal(const char* word) {
        for (; *word; ++word, ++p_)
            if (p_ >= end_ || *p_ != *word) return false;
        return true;
    }

    bool number() {
        if (at('-')) ++p_;
        // A leading zero stands alone: of "01" only the "0" is taken, and the caller stops at the
        // "1".
        if (at('0')) {
            ++p_;
        } else {
            if (p_ >= end_ || *p_ < '1' || *p_ > '9') return false;
            digits();
        }
        if (at('.')) {
            ++p_;
            // A point or an exponent needs at least one digit after it, so "1." and "1e+" are
            // refused.
            if (p_ >= end_ || !digit(*p_)) return false;
            digits();
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (p_ >= end_ || !digit(*p_)) return false;
            digits();
        }
        return true;
    }

    const char* p_;
    const char* const end_;
    ScannedMembers* members_;
    ScannedMembers* payload_;  // null: "payload" is a member like any other
    bool payloadObject_ = false;
};

}  // namespace

// After a false `out` may still hold the members recorded before the scan stopped, so it is to be
// read only after a true.
bool scanApoLine(QByteArrayView line, ScannedLine& out) {
    out.members.clear();
    out.payload.clear();
    out.hasPayloadObject = false;
    return Scanner(line, &out.members, &out.payload).whole(&out.hasPayloadObject);
}

double ScannedObject::number(QLatin1StringView key, double fallback) const {
    const QByteArrayView text = value(key);
    // The first character tells numbers from the other values: a missing key, a string, true or
    // null gives the fallback.
    if (text.isEmpty() || (text.front() != '-' && !(text.front() >= '0' && text.front() <= '9'))) return fallback;
    double number = fallback;
    // The scanner took the text as a JSON number; one too large for a double reads as the
    // fallback, as the parser leaves it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() ? number : fallback;
}

ScannedObject ScannedObject::object(QLatin1StringView key) const {
    ScannedObject inner({}, refused_);
    const QByteArrayView text = value(key);
    // The text is scanned afresh as a top-level object, which is when its keys are checked for
    // duplicates: {"a":1,"a":2} passes the scan of the line around it and is refused here. A
    // missing key or a value of another kind gives an empty object without setting the flag.
    if (text.startsWith('{') && !Scanner(text, &inner.members_, nullptr).whole(nullptr)) {
        inner.members_.clear();
        *refused_ = true;
    }
    return inner;
}

QString ScannedObject::text(QLatin1StringView key) const {
    const QByteArrayView quoted = value(key);
    // Two quotes are the least a string can have, which keeps the length passed to sliced() from
    // going below zero.
    if (quoted.size() < 2 || quoted.front() != '"') return {};
    const QByteArrayView body = quoted.sliced(1, quoted.size() - 2);
    if (!body.contains('\\')) return QString::fromLatin1(body);
    // The scanner let only the short escapes through.
    QString out;
    out.reserve(body.size());
    for (qsizetype i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\\') {
            // The scan let no backslash stand without a character after it, so ++i stays within
            // the body. The four characters a\nb come out as three.
            switch (body[++i]) {
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            default: c = body[i]; break;  // '"', '\\' and '/' stand for themselves
            }
        }
        out += QLatin1Char(c);
    }
    return out;
}

}  // namespace kavo::services
