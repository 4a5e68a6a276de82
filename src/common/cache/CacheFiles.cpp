/*
 * Brings a settings document into the form it has on disk and moves it between memory and file.
 * writeJsonIfChanged ties the steps together: numbers are cleaned first, the result is compared
 * with what the file holds, and a write follows only on a difference. The cleaning is a recursive
 * walk whose helpers return true only when they changed something, so an untouched subtree is not
 * rebuilt. The move-aside functions rename a file so that its path becomes free.
 */
#include "common/cache/CacheFiles.h"

#include "common/JsonFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cmath>
#include <filesystem>

namespace kavo {

QString cacheTimestamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

namespace {

// Returns true, with out set, only when x has to be replaced. 2.99999999 rounds to 3 and is 1e-8
// away, under 1e-7, so it becomes 3; 0.00000001 rounds to 0, where the bound is 1e-12, and stays.
bool normalizeNumber(double x, QJsonValue* out) {
    if (!std::isfinite(x)) return false;
    const double r = std::round(x);  // halves away from zero
    // Noise around zero is far below any setting's scale (1e-8 can be a real threshold).
    const double tolerance = r == 0.0 ? 1e-12 : 1e-7;
    // A value that is already whole counts as unchanged. The range test keeps the cast to int
    // below defined.
    if (x == r || std::fabs(x - r) >= tolerance || r < -2147483648.0 || r > 2147483647.0) return false;
    *out = static_cast<int>(r);
    return true;
}

bool normalizeValue(const QJsonValue& value, QJsonValue* out);

// Copies (sharing) only what changes: most documents hold no noise, so nothing is rebuilt.
bool normalizeObject(const QJsonObject& in, QJsonObject* out) {
    bool changed = false;
    for (auto it = in.constBegin(); it != in.constEnd(); ++it) {
        QJsonValue normalized;
        if (!normalizeValue(it.value(), &normalized)) continue;
        // The copy is taken at the first change. The loop goes on over in, so inserting into out
        // does not disturb the iterator.
        if (!changed) *out = in;
        changed = true;
        out->insert(it.key(), normalized);
    }
    return changed;
}

bool normalizeArray(const QJsonArray& in, QJsonArray* out) {
    bool changed = false;
    for (qsizetype i = 0; i < in.size(); ++i) {
        QJsonValue normalized;
        if (!normalizeValue(in.at(i), &normalized)) continue;
        if (!changed) *out = in;
        changed = true;
        out->replace(i, normalized);
    }
    return changed;
}

bool normalizeValue(const QJsonValue& value, QJsonValue* out) {
    switch (value.type()) {
    case QJsonValue::Double:
        return normalizeNumber(value.toDouble(), out);
    case QJsonValue::Object: {
        QJsonObject object;
        if (!normalizeObject(value.toObject(), &object)) return false;
        *out = object;
        return true;
    }
    case QJsonValue::Array: {
        QJsonArray array;
        if (!normalizeArray(value.toArray(), &array)) return false;
        *out = array;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

QJsonValue normalizeJsonNumbers(const QJsonValue& value) {
    QJsonValue out;
    return normalizeValue(value, &out) ? out : value;
}

QJsonObject normalizeJsonNumbers(const QJsonObject& object) {
    QJsonObject out;
    return normalizeObject(object, &out) ? out : object;
}

bool fileHoldsJson(const QString& path, const QJsonObject& normalized) {
    bool ok = false;
    const QJsonObject onDisk = readJsonObject(path, &ok);
    return ok && onDisk == normalized;
}

bool writeJsonCreatingFolder(const QString& path, const QJsonObject& object) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!folder.isEmpty() && !QDir().mkpath(folder)) return false;
    return writeJsonObject(path, object);
}

bool writeJsonIfChanged(const QString& path, const QJsonObject& object) {
    // Cleaned before the comparison: a file holding 3 would otherwise differ from 2.99999999 in
    // memory and be rewritten for nothing.
    const QJsonObject normalized = normalizeJsonNumbers(object);
    return fileHoldsJson(path, normalized) || writeJsonCreatingFolder(path, normalized);
}

QJsonObject compactCacheModel(const QJsonObject& root) {
    QJsonObject out;
    for (const char* key : {"version", "global", "activeProfile", "profiles", "updatedData"}) {
        if (root.contains(QLatin1String(key))) out.insert(QLatin1String(key), root.value(QLatin1String(key)));
    }
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() != QLatin1String("deviceId") && !out.contains(it.key())) out.insert(it.key(), it.value());
    }
    return out;
}

bool entryExists(const QString& path) {
    // symlink_status looks at the link itself, not at its target, so a dangling link counts as an
    // entry.
    std::error_code ec;
    return std::filesystem::symlink_status(QFile::encodeName(path).toStdString(), ec).type() !=
           std::filesystem::file_type::not_found && !ec;
}

bool moveAsideUnreadable(const QString& path, QString* movedTo) {
    return moveAsideUnreadableInto(path, QFileInfo(path).absolutePath(), movedTo);
}

bool moveAsideUnreadableInto(const QString& path, const QString& folder, QString* movedTo) {
    const QFileInfo info(path);
    if (!QDir().mkpath(folder)) return false;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    // The first try has no number: config.json becomes config.unreadable-STAMP.json, the next try
    // ends in STAMP-2.json. After 100 taken names the file stays where it is.
    for (int n = 1; n <= 100; ++n) {
        const QString name = info.completeBaseName() + QStringLiteral(".unreadable-") + stamp +
                             (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) + suffix;
        const QString target = folder + QLatin1Char('/') + name;
        // Checked first because a rename replaces an existing file on POSIX systems, which would
        // destroy one kept earlier in the same second.
        if (entryExists(target)) continue;
        std::error_code ec;
        std::filesystem::rename(QFile::encodeName(path).toStdString(), QFile::encodeName(target).toStdString(), ec);
        if (ec) return false;
        if (movedTo) *movedTo = target;
        return true;
    }
    return false;
}

}  // namespace kavo
