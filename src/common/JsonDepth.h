#pragma once
// How deep a JSON text nests, checked on the raw bytes before any parser or copy sees them.
// Every reader of JSON from outside the program (page frames, settings documents, plug-in
// manifests, device fixtures) refuses a text nested deeper than kMaxJsonDepth: parsers, copies
// and path walks recurse once per level, so a hostile text of a few kilobytes could otherwise
// use up a thread's stack. No document of ours nests deeper than about ten levels.
//
// Standard C++ only, so the effect library can use it as well; JsonDepthQt.h is the Qt face.

#include <cstddef>
#include <string_view>

namespace kavo {

inline constexpr int kMaxJsonDepth = 64;

// True when no array or object in the text lies more than maxDepth levels deep (the top value's
// own brackets are level 1). Brackets inside strings do not count. On false, `at` (when given)
// is the offset of the first bracket too many. Malformed text is left for the parser to refuse.
inline bool jsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth, std::size_t* at = nullptr) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                if (at) *at = i;
                return false;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

}  // namespace kavo
