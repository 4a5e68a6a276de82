/*
 * Holds the rules for reading flags, recognising ids and choosing among the profiles of a settings
 * document. The functions keep no document state and change none of their arguments. Listing and
 * choosing both pass over the template key and entries that are not objects, so an id they return
 * names a real profile.
 */
#include "plugins/audio/core/DocumentModel.h"

#include <QRegularExpression>
#include <QSet>
#include <QUuid>

namespace kavo::talumam1 {

// The number 1 counts as true, but 2 and the string "1" do not.
bool readFlag(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    return value.isDouble() && value.toDouble() == 1.0;
}

bool isTemplateProfileKey(const QString& key) {
    return key.trimmed().compare(QLatin1String("__template__"), Qt::CaseInsensitive) == 0;
}

bool isNonModuleProfileKey(const QString& key) {
    static const QSet<QString> keys = {
        QStringLiteral("id"),        QStringLiteral("name"),     QStringLiteral("basic"),
        QStringLiteral("advanced"),  QStringLiteral("bands"),    QStringLiteral("filters"),
        QStringLiteral("noiseGate"), QStringLiteral("aiDenoise"), QStringLiteral("dePopper"),
        QStringLiteral("deEsser"),   QStringLiteral("autoGain"), QStringLiteral("irReverb"),
        QStringLiteral("reverbCompressor"), QStringLiteral("preset"), QStringLiteral("mode"),
        QStringLiteral("scene"),
    };
    return keys.contains(key);
}

// Accepts either letter case and outer blanks, but no braces; a caller that needs the stored form
// must trim and upper-case it.
bool isUuidId(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return pattern.match(text.trimmed()).hasMatch();
}

// Upper case matters because keys are compared case-sensitively.
QString newUuidId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString newProfileId(const QJsonObject& profiles) {
    QString id;
    do {
        // Draws again while the id is already a key in `profiles`.
        id = newUuidId();
    } while (profiles.contains(id));
    return id;
}

// Order ["B", "B", "X"] over profiles A and B gives ["B", "A"]: the repeat and the unknown id are
// dropped, and A follows.
QJsonArray orderedProfileIds(const QJsonObject& profiles, const QJsonArray& order) {
    QJsonArray result;
    QSet<QString> taken;
    for (const QJsonValue& entry : order) {
        const QString id = entry.toString().trimmed();
        if (id.isEmpty() || taken.contains(id) || isTemplateProfileKey(id) || !profiles.value(id).isObject()) continue;
        result.append(id);
        taken.insert(id);
    }
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (!it.value().isObject() || taken.contains(it.key()) || isTemplateProfileKey(it.key())) continue;
        result.append(it.key());
        taken.insert(it.key());
    }
    return result;
}

QString firstUsableProfileId(const QJsonObject& profiles, const QJsonArray& order) {
    for (const QJsonValue& entry : order) {
        const QString id = entry.toString().trimmed();
        if (!id.isEmpty() && !isTemplateProfileKey(id) && profiles.value(id).isObject()) return id;
    }
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (it.value().isObject() && !isTemplateProfileKey(it.key())) return it.key();
    }
    // Empty means no profile can be chosen, so callers must test for it.
    return {};
}

// Blank names count as missing, then "legacyKey" is tried, then the key.
QString profileDisplayName(const QJsonObject& profile, const QString& key) {
    const QString name = profile.value(QStringLiteral("name")).toString().trimmed();
    if (!name.isEmpty()) return name;
    const QString legacy = profile.value(QStringLiteral("legacyKey")).toString().trimmed();
    if (!legacy.isEmpty()) return legacy;
    return key.trimmed();
}

}  // namespace kavo::talumam1
