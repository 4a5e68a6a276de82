/*
 * Brings ids that arrive in varying spellings to one form, so that later code can compare them as
 * plain strings. The GUID and instance-id functions trim and upper-case, and each has its own
 * answer for text that does not fit. Both GUID text functions rest on parseGuid, so they agree on
 * what counts as a GUID.
 */
#include "device/discovery/DeviceIds.h"

#include <QRegularExpression>
#include <QUuid>

namespace kavo::device {

QString endpointGuidFromId(const QString& text) {
    // Anchored at the end, so in "{0.0.1.00000000}.{GUID}" the leading braced part is never taken
    // for the GUID.
    static const QRegularExpression trailingGuid(QStringLiteral("\\{[0-9a-fA-F\\-]{36}\\}$"));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return trimmed;
    const QRegularExpressionMatch m = trailingGuid.match(trimmed);
    return m.hasMatch() ? m.captured(0).toUpper() : trimmed;
}

QString endpointInstanceIdFor(const QString& instanceId, const QString& endpointId) {
    QString id = instanceId.trimmed().toUpper();
    if (id.isEmpty()) id = endpointId.trimmed().toUpper();
    if (id.isEmpty()) return id;
    if (!id.contains(QLatin1Char('\\'))) id = QStringLiteral("SWD\\MMDEVAPI\\%1").arg(id);
    return id;
}

bool parseVidPid(const QString& text, quint16* vid, quint16* pid) {
    static const QRegularExpression pattern(
        QStringLiteral("VID_([0-9A-Fa-f]{4})&PID_([0-9A-Fa-f]{4})"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) return false;
    bool okVid = false;
    bool okPid = false;
    const uint v = m.capturedView(1).toUInt(&okVid, 16);
    const uint p = m.capturedView(2).toUInt(&okPid, 16);
    if (!okVid || !okPid) return false;
    // Written only after both halves have parsed, so a failed call leaves the caller's values
    // alone and a second text can be tried with the same pointers.
    if (vid) *vid = quint16(v);
    if (pid) *pid = quint16(p);
    return true;
}

namespace {

// QUuid reads the nil GUID and a malformed text alike as null; only the former is a GUID.
bool parseGuid(const QString& trimmed, QUuid* out) {
    *out = QUuid::fromString(trimmed);
    if (!out->isNull()) return true;
    static const QUuid nil;
    // Braces come off only as a pair; a text with just one of them keeps it and fails the
    // comparison below.
    const QString bare = trimmed.startsWith(QLatin1Char('{')) && trimmed.endsWith(QLatin1Char('}'))
                             ? trimmed.mid(1, trimmed.size() - 2)
                             : trimmed;
    return bare == nil.toString(QUuid::WithoutBraces);
}

}  // namespace

QString normalizeGuidText(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return trimmed;
    QUuid uuid;
    if (parseGuid(trimmed, &uuid)) return uuid.toString(QUuid::WithoutBraces).toUpper();
    return trimmed.toUpper();
}

QString bracedGuidText(const QString& text) {
    QUuid uuid;
    return parseGuid(text.trimmed(), &uuid) ? uuid.toString(QUuid::WithBraces).toUpper() : QString();
}

QString hex4Upper(quint16 value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // One nibble per character, highest first: 0x0A3F gives '0', 'A', '3', 'F'. The explicit
    // length below means that no terminator is needed.
    const char16_t text[4] = {char16_t(digits[(value >> 12) & 0xF]), char16_t(digits[(value >> 8) & 0xF]),
                              char16_t(digits[(value >> 4) & 0xF]), char16_t(digits[value & 0xF])};
    return QString(reinterpret_cast<const QChar*>(text), 4);
}

QString hex4Lower(quint16 value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')); }

}  // namespace kavo::device
