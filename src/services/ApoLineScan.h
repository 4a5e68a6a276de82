#pragma once
// Finds the members of a control-pipe line's object and of its "payload" object without
// building any value, so an event of which only a few members are read is not parsed whole.
// Only plain JSON is taken: printable ASCII text, keys without escapes and each at most once
// per object, strings without \u escapes, numbers in JSON's own form, no nesting beyond the
// agent's bound, nothing after the object. Anything else is refused, and the caller parses the
// line whole (which then reports what is wrong with it).

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>
#include <QVarLengthArray>

namespace kavo::services {

struct ScannedMember {
    QByteArrayView key;    // between the quotes
    QByteArrayView value;  // the value's text as it stands
};

using ScannedMembers = QVarLengthArray<ScannedMember, 32>;

struct ScannedLine {
    ScannedMembers members;
    ScannedMembers payload;  // when "payload" holds an object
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

// The members of a scanned line's object read as values: numbers and strings from their text,
// an inner object scanned when it is asked for. An inner object that is not plain JSON reads as
// an empty one and sets `refused`: the line is then for the parser after all.
class ScannedObject {
public:
    ScannedObject(const ScannedMembers& members, bool* refused) : members_(members), refused_(refused) {}

    double number(QLatin1StringView key, double fallback) const;
    bool contains(QLatin1StringView key) const { return !value(key).isNull(); }
    ScannedObject object(QLatin1StringView key) const;
    QString text(QLatin1StringView key) const;

private:
    QByteArrayView value(QLatin1StringView key) const {
        return scannedValue(members_, QByteArrayView(key.data(), key.size()));
    }

    ScannedMembers members_;
    bool* refused_;
};

}  // namespace kavo::services
