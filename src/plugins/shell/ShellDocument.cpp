/*
 * Repairs, edits and reads the shell's settings document as plain JSON values, with no state kept
 * between calls. A table of known settings drives two different treatments: a value written by
 * path is refused when it does not fit, while a value already in a document is repaired from
 * fallbacks. Repair settles the profiles first, then their order, then the active one, because
 * each step relies on the one before. The functions work on copies, so a caller's document changes
 * only when it takes over the result.
 */
#include "plugins/shell/ShellDocument.h"

#include <QJsonArray>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace kavo::shell {

namespace {

// Selects both the check for written values and the repair for stored ones, so a new kind needs a
// case in acceptSetting and in normalizeSetting.
enum class Kind { Language, Flag, LogLevel };

// The built-in value is the last fallback and is returned unchecked, so it has to be valid for its
// kind.
struct Setting {
    const char* key;
    Kind kind;
    QJsonValue builtIn;
};

// Levels as the agent's logger numbers them: 0 error … 4 trace.
constexpr int kMaxLogLevel = 4;

// A row here is enough to make a setting of an existing kind both repaired by normalizeGlobal and
// writable through setShellValue.
const Setting kSettings[] = {
    {"language", Kind::Language, QStringLiteral("English")},
    {"launchOnStart", Kind::Flag, false},
    {"logLevel", Kind::LogLevel, 2},
    {"enableQtLog", Kind::Flag, false},
    {"enableJsLog", Kind::Flag, false},
};

// The result points into the static table, so it stays valid; null means the key is no known
// setting.
const Setting* settingNamed(const QString& key) {
    for (const Setting& setting : kSettings)
        if (key == QLatin1String(setting.key))
            return &setting;
    return nullptr;
}

// Passes 3 and 3.0, but not 2.5, the text "3" or true.
bool isWholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number;
}

// What a page may write: exactly the setting's type.
bool acceptSetting(Kind kind, const QJsonValue& value, QJsonValue* accepted) {
    switch (kind) {
    case Kind::Language:
        if (!value.isString() || value.toString().trimmed().isEmpty())
            return false;
        *accepted = value.toString().trimmed();
        return true;
    case Kind::Flag:
        if (!value.isBool())
            return false;
        *accepted = value;
        return true;
    case Kind::LogLevel:
        // Out of range is refused here, not clamped: 5 fails, whereas normalizeSetting turns a
        // stored 5 into 4.
        if (!isWholeNumber(value) || value.toDouble() < 0 || value.toDouble() > kMaxLogLevel)
            return false;
        *accepted = value.toInt();
        return true;
    }
    return false;
}

// What a stored document holds, read the way the agent reads it, so normalising never changes
// what a setting means: a flag is true only as true or a whole non-zero number; a level out of
// range is clamped; a missing or unreadable value takes the fallback.
QJsonValue normalizeSetting(Kind kind, const QJsonValue& value, const QJsonValue& fallback) {
    // A key absent from the object arrives as undefined, so missing members and explicit nulls
    // both end here.
    if (value.isUndefined() || value.isNull())
        return fallback;
    switch (kind) {
    case Kind::Language: {
        // toString gives an empty text for anything but a string, so a number stored as language
        // also takes the fallback.
        const QString text = value.toString().trimmed();
        return text.isEmpty() ? fallback : QJsonValue(text);
    }
    case Kind::Flag:
        if (value.isBool())
            return value;
        // Any other value that is present gives a definite answer, not the fallback: 1 gives true,
        // while 0, 0.5 and the text "true" give false.
        return isWholeNumber(value) && value.toDouble() != 0;
    case Kind::LogLevel: {
        bool ok = isWholeNumber(value);
        double level = value.toDouble();
        // Text is accepted for levels too, and toInt then overwrites ok: "3" gives 3, "abc" takes
        // the fallback.
        if (value.isString())
            level = value.toString().trimmed().toInt(&ok);
        if (!ok)
            return fallback;
        // Clamping happens before the cast, so a huge number becomes 4 without overflowing int; -1
        // becomes 0.
        return int(std::clamp(level, 0.0, double(kMaxLogLevel)));
    }
    }
    return fallback;
}

// Repairs the default against the built-in value first, then the current value against that
// result. With a current level of "x" and a default of 7, the fallback is 4 and so is the result.
// Starting from a copy keeps other members, such as "update".
QJsonObject normalizeGlobal(const QJsonObject& current, const QJsonObject& defaults) {
    QJsonObject global = current;
    for (const Setting& setting : kSettings) {
        const QString key = QLatin1String(setting.key);
        const QJsonValue fallback = normalizeSetting(setting.kind, defaults.value(key), setting.builtIn);
        global.insert(key, normalizeSetting(setting.kind, current.value(key), fallback));
    }
    return global;
}

// Entries with a blank key or a non-object value are dropped. If two keys trim to the same id, the
// later one in iteration order replaces the earlier.
QJsonObject normalizeProfiles(const QJsonObject& profiles) {
    QJsonObject normalized;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        const QString id = it.key().trimmed();
        if (id.isEmpty() || !it.value().isObject())
            continue;
        QJsonObject profile = it.value().toObject();
        // Overwrites any stored id, so the member always equals the key the profile is filed
        // under.
        profile.insert("id", id);
        const QString name = profile.value("name").toString().trimmed();
        profile.insert("name", name.isEmpty() ? id : name);
        QJsonObject bindings;
        const QJsonObject stored = profile.value("bindings").toObject();
        for (auto b = stored.begin(); b != stored.end(); ++b)
            if (b.value().isObject())
                bindings.insert(b.key(), b.value());
        profile.insert("bindings", bindings);
        normalized.insert(id, profile);
    }
    return normalized;
}

// Returns a whole profiles object with one entry, not a bare profile. The id is random, so two
// calls give different ids.
QJsonObject seedProfile() {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QJsonObject{{id, QJsonObject{{"id", id},
                                        {"name", "default"},
                                        {"legacyKey", "mode_default"},
                                        {"bindings", QJsonObject{}}}}};
}

// Earlier candidates rank first; unknown and repeated ids are skipped, and profiles nobody listed
// follow in key order. With profiles A, B, C and candidates [C, X, C] and [B], the result is C, B,
// A.
QJsonArray profileOrder(const QJsonObject& profiles, const QList<QJsonArray>& candidates) {
    QStringList order;
    for (const QJsonArray& candidate : candidates)
        for (const QJsonValue& entry : candidate) {
            const QString id = entry.toString().trimmed();
            if (profiles.contains(id) && !order.contains(id))
                order << id;
        }
    for (const QString& id : profiles.keys())
        if (!order.contains(id))
            order << id;
    return QJsonArray::fromStringList(order);
}

// Skipping empty parts makes "/global/logLevel" and "global//logLevel/" the same path.
QStringList pathSegments(const QString& path) {
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

}  // namespace

QStringList supportedLanguages() {
    return {QStringLiteral("English"), QStringLiteral("简体中文"), QStringLiteral("繁體中文"),
            QStringLiteral("Español")};
}

QJsonObject normalizeShellDocument(const QJsonObject& current, const QJsonObject& defaults) {
    QJsonObject document = current;
    document.insert("schemaVersion", 2);
    document.insert("global", normalizeGlobal(current.value("global").toObject(),
                                              defaults.value("global").toObject()));

    QJsonObject profiles = normalizeProfiles(current.value("profiles").toObject());
    // The defaults replace an empty set as a whole; they are not merged into profiles that exist.
    if (profiles.isEmpty())
        profiles = normalizeProfiles(defaults.value("profiles").toObject());
    if (profiles.isEmpty())
        profiles = seedProfile();
    const QJsonArray order = profileOrder(profiles, {current.value("profileOrder").toArray(),
                                                     defaults.value("profileOrder").toArray()});
    QString active = current.value("activeProfile").toString().trimmed();
    if (!profiles.contains(active))
        active = defaults.value("activeProfile").toString().trimmed();
    // Profiles cannot be empty by now and the order lists them all, so first() has an element.
    if (!profiles.contains(active))
        active = order.first().toString();

    document.insert("profiles", profiles);
    document.insert("profileOrder", order);
    document.insert("activeProfile", active);
    return document;
}

QJsonObject shellStorageForm(const QJsonObject& current) {
    QJsonObject stored = current;
    stored.remove("deviceId");
    stored.insert("schemaVersion", 2);
    return stored;
}

bool setShellValue(const QJsonObject& current, const QString& path, const QJsonValue& value,
                   QJsonObject* out, QString* error) {
    const QStringList segments = pathSegments(path);
    QJsonObject document = current;
    // Every refusal leaves through this helper before the final assignment, which is what keeps
    // the caller's output untouched.
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };

    if (segments == QStringList{"activeProfile"}) {
        const QString id = value.toString().trimmed();
        if (!document.value("profiles").toObject().value(id).isObject())
            return fail(QStringLiteral("no scene profile %1").arg(id));
        document.insert("activeProfile", id);
    } else if (segments.size() == 2 && segments[0] == QLatin1String("global")) {
        QJsonObject global = document.value("global").toObject();
        if (segments[1] == QLatin1String("update")) {
            if (!value.isObject())
                return fail(QStringLiteral("update state must be an object"));
            // Replaces the whole update state; members of the old one are not merged in.
            global.insert("update", value);
        } else {
            const Setting* setting = settingNamed(segments[1]);
            QJsonValue accepted;
            if (!setting)
                return fail(QStringLiteral("unknown setting %1").arg(segments[1]));
            if (!acceptSetting(setting->kind, value, &accepted))
                return fail(QStringLiteral("invalid value for %1").arg(segments[1]));
            global.insert(segments[1], accepted);
        }
        document.insert("global", global);
    } else if (segments.size() == 3 && segments[0] == QLatin1String("profiles") &&
               segments[2] == QLatin1String("name")) {
        QJsonObject profiles = document.value("profiles").toObject();
        QJsonObject profile = profiles.value(segments[1]).toObject();
        const QString name = value.toString().trimmed();
        if (!profiles.value(segments[1]).isObject())
            return fail(QStringLiteral("no scene profile %1").arg(segments[1]));
        if (name.isEmpty())
            return fail(QStringLiteral("a scene profile needs a name"));
        // The objects read above are copies, so the change has to be put back level by level:
        // profile, profiles, document.
        profile.insert("name", name);
        profiles.insert(segments[1], profile);
        document.insert("profiles", profiles);
    } else {
        return fail(QStringLiteral("path not writable: %1").arg(path));
    }
    *out = document;
    return true;
}

bool shellValueAt(const QJsonObject& root, const QString& path, QJsonValue* out) {
    QJsonValue node = root;
    const QStringList segments = pathSegments(path);
    // An empty path or "/" is a failure, not a request for the whole document.
    if (segments.isEmpty())
        return false;
    for (const QString& segment : segments) {
        bool isIndex = false;
        const int index = segment.toInt(&isIndex);
        // Objects are tried by name first, so a member called "0" is reachable; the number counts
        // only in arrays, as in "/profileOrder/0".
        if (node.isObject() && node.toObject().contains(segment))
            node = node.toObject().value(segment);
        else if (node.isArray() && isIndex && index >= 0 && index < node.toArray().size())
            node = node.toArray().at(index);
        else
            return false;
    }
    *out = node;
    return true;
}

QJsonObject shellStatePayload(const QJsonObject& root) {
    // Normalising an empty root would show an invented profile, so the page gets an empty object
    // instead.
    if (root.isEmpty())
        return QJsonObject();
    QJsonObject payload = normalizeShellDocument(root, QJsonObject());
    payload.remove("deviceId");
    payload.insert("languages", QJsonArray::fromStringList(supportedLanguages()));
    return payload;
}

}  // namespace kavo::shell
