#pragma once
// The braced GUID at the end of an id ("{0.0.1.00000000}.{5E2C...}" ends in one), found by
// looking at the last 38 characters: '{', 36 hexadecimal digits or dashes, '}'.

#include <QStringView>

namespace kavo {

// The GUID with its braces, or a null view when the text does not end in one.
inline QStringView trailingBracedGuid(QStringView text) {
    constexpr qsizetype kLength = 38;
    if (text.size() < kLength) return {};
    const QStringView tail = text.last(kLength);
    if (tail.front() != u'{' || tail.back() != u'}') return {};
    for (const QChar c : tail.sliced(1, kLength - 2)) {
        const char16_t u = c.unicode();
        const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!hex && u != u'-') return {};
    }
    return tail;
}

}  // namespace kavo
