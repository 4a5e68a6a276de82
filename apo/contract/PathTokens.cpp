/*
 * Converts and checks the text pieces from which parameter paths are built. The UTF conversions
 * replace malformed input with U+FFFD instead of failing, and the GUID helpers bring endpoint ids
 * to one form that can be compared. joinPath does not check its parts, so an id from outside has
 * to pass isSafePathToken first.
 */
#include "apo/contract/PathTokens.h"

#include <cctype>

namespace kavo::apo {

bool isBracedGuid(const std::string& s) { return s.size() == 38 && s.front() == '{' && s.back() == '}'; }

std::u16string utf8ToWide(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        char32_t cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c >> 5) == 0x6) { cp = c & 0x1F; extra = 1; }
        else if ((c >> 4) == 0xE) { cp = c & 0x0F; extra = 2; }
        else if ((c >> 3) == 0x1E) { cp = c & 0x07; extra = 3; }
        else { cp = 0xFFFD; extra = 0; }
        ++i;
        // A missing continuation byte ends the sequence without being consumed, so it is decoded
        // afresh: the bytes E2 41 give U+FFFD and then "A".
        for (int k = 0; k < extra; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) >> 6) != 0x2) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // UTF-16 needs a surrogate pair here. U+1F600 less 0x10000 is 0xF600; its upper ten
            // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            // A four-byte lead can encode values past the end of Unicode, which are replaced.
            out += static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    return out;
}

std::string wideToUtf8(const char16_t* text) {
    std::string out;
    if (!text) return out;
    for (const char16_t* p = text; *p; ++p) {
        char32_t cp = *p;
        // Reading p[1] is within the text because *p is not the terminator; a terminator in p[1]
        // fails the range test, and the lone half becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string joinPath(std::initializer_list<std::string> parts) {
    std::string result;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        // The separator is added first and the part's own leading one dropped after: "/a/", "/b"
        // and "c" give "/a/b/c".
        if (!result.empty() && result.back() != '\\' && result.back() != '/') result += '/';
        if (result.empty()) result = part;
        else if (part.front() == '\\' || part.front() == '/') result.append(part, 1);
        else result += part;
    }
    return result;
}

bool isSafePathToken(const std::string& token) {
    if (token.empty() || token == "." || token == ".." || token.find("..") != std::string::npos) return false;
    return token.find_first_of("\"*/:<>?\\|") == std::string::npos;
}

std::string normalizeBracedGuid(const std::string& text) {
    if (!isBracedGuid(text)) return {};
    std::string out = text;
    // Upper case makes GUID texts from different sources comparable; braces, dashes and digits are
    // unchanged.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string endpointGuidFromDeviceId(const std::string& id) {
    if (id.size() < 2) return id;
    // The last ".{" counts, and dot + 1 keeps the brace: "{0.0.1.00000000}.{ABC}" gives "{ABC}".
    const auto dot = id.rfind(".{");
    if (dot == std::string::npos) return id;
    const std::string tail = id.substr(dot + 1);
    return !tail.empty() && tail.front() == '{' && tail.back() == '}' ? tail : id;
}

}  // namespace kavo::apo
