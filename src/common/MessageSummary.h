#pragma once
// The one-line form of a JSON message in log lines. Each log site names the members it shows;
// the member count comes last, always or only when no listed member gave a part.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <initializer_list>

namespace kavo {

enum class MemberCount { Always, WhenNothingElse };

// "key=value" for each listed member whose value, read as text and trimmed, is not empty, in the
// listed order, then "keys=<member count>" as `count` asks; the parts joined by one blank.
inline QString summarizeMembers(const QJsonObject& message, std::initializer_list<const char*> keys,
                                MemberCount count) {
    QStringList parts;
    for (const char* key : keys) {
        const QString value = message.value(QLatin1String(key)).toString().trimmed();
        if (!value.isEmpty()) parts << QStringLiteral("%1=%2").arg(QLatin1String(key), value);
    }
    if (count == MemberCount::Always || parts.isEmpty()) parts << QStringLiteral("keys=%1").arg(message.size());
    return parts.join(QLatin1Char(' '));
}

}  // namespace kavo
