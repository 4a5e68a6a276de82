#include "services/ApoLineScan.h"

#include "common/JsonDepth.h"

namespace kavo::services {

namespace {

class Scanner {
public:
    Scanner(QByteArrayView text, ScannedLine& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

    bool line() {
        skipBlanks();
        if (!object(1, Level::Top)) return false;
        skipBlanks();
        return p_ == end_;
    }

private:
    enum class Level { Top, Payload, Inner };

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void skipBlanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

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
            if (!at('"') || !string(&escaped) || escaped) return false;
            const QByteArrayView key(keyStart, p_ - 1 - keyStart);
            skipBlanks();
            if (!at(':')) return false;
            ++p_;
            skipBlanks();
            const char* valueStart = p_;
            const bool payload = level == Level::Top && key == "payload" && at('{');
            if (!value(depth, payload ? Level::Payload : Level::Inner)) return false;
            const ScannedMember member{key, QByteArrayView(valueStart, p_ - valueStart)};
            if (level == Level::Top) {
                if (!scannedValue(out_.members, key).isNull()) return false;
                out_.members.append(member);
                if (payload) out_.hasPayloadObject = true;
            } else if (level == Level::Payload) {
                if (!scannedValue(out_.payload, key).isNull()) return false;
                out_.payload.append(member);
            }
            skipBlanks();
            if (at(',')) {
                ++p_;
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
        case '{': return object(depth + 1, level);
        case '[': return array(depth + 1);
        case '"': {
            bool escaped = false;
            return string(&escaped);
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    // From the opening quote past the closing one.
    bool string(bool* escaped) {
        ++p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20 || c > 0x7E) return false;
            if (c != '\\') continue;
            *escaped = true;
            if (p_ >= end_) return false;
            switch (*p_++) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            default: return false;  // \u and anything else: left to the parser
            }
        }
        return false;
    }

    bool literal(const char* word) {
        for (; *word; ++word, ++p_)
            if (p_ >= end_ || *p_ != *word) return false;
        return true;
    }

    bool number() {
        if (at('-')) ++p_;
        if (at('0')) {
            ++p_;
        } else {
            if (p_ >= end_ || *p_ < '1' || *p_ > '9') return false;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (at('.')) {
            ++p_;
            if (p_ >= end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (p_ >= end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        return true;
    }

    const char* p_;
    const char* const end_;
    ScannedLine& out_;
};

}  // namespace

bool scanApoLine(QByteArrayView line, ScannedLine& out) {
    out.members.clear();
    out.payload.clear();
    out.hasPayloadObject = false;
    if (line.isEmpty() || line.front() != '{') return false;
    return Scanner(line, out).line();
}

}  // namespace kavo::services
