#pragma once
// Finds the members of a control-pipe line's object and of its "payload" object without
// building any value, so an event of which only a few members are read is not parsed whole.
// Only plain JSON is taken: printable ASCII text, keys without escapes and each at most once
// per object, strings without \u escapes, numbers in JSON's own form, no nesting beyond the
// agent's bound, nothing after the object. Anything else is refused, and the caller parses the
// line whole (which then reports what is wrong with it).

#include <QByteArray>
#include <QByteArrayView>
#include <QVarLengthArray>

namespace kavo::services {

struct ScannedMember {
    QByteArrayView key;    // between the quotes
    QByteArrayView value;  // the value's text as it stands
};

struct ScannedLine {
    QVarLengthArray<ScannedMember, 16> members;
    QVarLengthArray<ScannedMember, 32> payload;  // when "payload" holds an object
    bool hasPayloadObject = false;
};

// True, with the line's members in `out`, when the line is plain JSON (see above).
bool scanApoLine(QByteArrayView line, ScannedLine& out);

// The value text of the member `key`, or an empty view when there is none.
template <class Members>
QByteArrayView scannedValue(const Members& members, QByteArrayView key) {
    for (const ScannedMember& m : members)
        if (m.key == key) return m.value;
    return {};
}

}  // namespace kavo::services
