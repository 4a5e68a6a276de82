#include "common/cache/JsonCacheStore.h"

#include "common/JsonDepthQt.h"
#include "common/JsonFile.h"
#include "common/cache/CacheFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QtDebug>

#include <limits>

namespace kavo {

namespace {

// Beyond this an index would pad an array with that many nulls; such a path is refused.
constexpr int kMaxArrayIndex = 65535;

// A segment of decimal digits; one too long for an int reads as the largest int.
bool parseIndex(const QString& segment, int* index) {
    if (segment.isEmpty()) return false;
    for (const QChar c : segment) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    *index = segment.size() > 9 ? std::numeric_limits<int>::max() : segment.toInt();
    return true;
}

// Keys written as an index is ("1", never "01"): a padded key would not be found under its index
// once the object turned into an array, and its value would be lost.
bool hasOnlyIndexKeys(const QJsonObject& object) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        int index = 0;
        if (!parseIndex(it.key(), &index) || index > kMaxArrayIndex || it.key() != QString::number(index)) return false;
    }
    return true;
}

QJsonArray objectToIndexedArray(const QJsonObject& object) {
    int length = 0;
    for (auto it = object.begin(); it != object.end(); ++it) length = std::max(length, it.key().toInt() + 1);
    QJsonArray array;
    for (int i = 0; i < length; ++i) array.append(object.value(QString::number(i)));
    for (int i = 0; i < length; ++i) {
        if (array.at(i).isUndefined()) array[i] = QJsonValue::Null;
    }
    return array;
}

bool setJsonValueAt(QJsonValue& current, const QStringList& segments, int at, const QJsonValue& value) {
    const QString& segment = segments.at(at);
    const bool last = at + 1 == segments.size();
    auto freshChild = [&](QJsonValue& child) {
        if (child.isObject() || child.isArray()) return;
        int unused = 0;
        child = parseIndex(segments.at(at + 1), &unused) ? QJsonValue(QJsonArray()) : QJsonValue(QJsonObject());
    };

    int index = 0;
    if (parseIndex(segment, &index)) {
        if (index <= kMaxArrayIndex && current.isObject() && hasOnlyIndexKeys(current.toObject())) current = objectToIndexedArray(current.toObject());
        if (current.isArray()) {
            if (index > kMaxArrayIndex) return false;
            QJsonArray array = current.toArray();
            while (array.size() <= index) array.append(QJsonValue::Null);
            if (last) {
                array[index] = value;
            } else {
                QJsonValue child = array.at(index);
                freshChild(child);
                if (!setJsonValueAt(child, segments, at + 1, value)) return false;
                array[index] = child;
            }
            current = array;
            return true;
        }
    }
    QJsonObject object = current.isObject() ? current.toObject() : QJsonObject();
    if (last) {
        object.insert(segment, value);
    } else {
        QJsonValue child = object.value(segment);
        freshChild(child);
        if (!setJsonValueAt(child, segments, at + 1, value)) return false;
        object.insert(segment, child);
    }
    current = object;
    return true;
}

// Qt keeps the bytes of every replaced string inside the object (a copy keeps them too) and never
// reclaims them, so a document whose "updatedData" stamp and values are replaced at every change
// grows for as long as it is loaded. Built afresh, member by member, it holds only live bytes.
QJsonValue rebuilt(const QJsonValue& value) {
    if (value.isObject()) {
        const QJsonObject source = value.toObject();
        QJsonObject fresh;
        for (auto it = source.begin(); it != source.end(); ++it) fresh.insert(it.key(), rebuilt(it.value()));
        return fresh;
    }
    if (value.isArray()) {
        QJsonArray fresh;
        for (const QJsonValue& element : value.toArray()) fresh.append(rebuilt(element));
        return fresh;
    }
    return value;
}

// A rebuild copies the whole document; this many writes keep what is dead to a few kilobytes.
constexpr int kWritesBetweenRebuilds = 64;

bool sameIgnoringStamp(QJsonObject a, QJsonObject b) {
    a.remove(QStringLiteral("updatedData"));
    b.remove(QStringLiteral("updatedData"));
    return a == b;
}

// The reason a file that is there could not be read as a document, after a few tries: a file
// that is locked for a moment (a backup, a virus scanner) is read on a later try.
bool readExisting(const QString& path, QJsonObject* object, QString* error) {
    constexpr int kAttempts = 3;
    for (int attempt = 0;; ++attempt) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QJsonParseError parse{};
            const QJsonDocument doc = kavo::parseJsonBounded(file.readAll(), &parse);
            if (parse.error != QJsonParseError::NoError) *error = parse.errorString();
            else if (!doc.isObject()) *error = QStringLiteral("not an object");
            else *object = doc.object();
            return error->isEmpty();
        }
        *error = file.errorString();
        if (attempt + 1 == kAttempts) return false;
        QThread::msleep(50);
    }
}

}  // namespace

bool isProfileFilesModel(const QString& path, const QJsonObject& root) {
    if (root.value(QStringLiteral("storageModel")).toString() == kProfileFilesStorageModel) return true;
    if (root.value(QStringLiteral("profiles")).isObject()) return true;
    bool ok = false;
    const QJsonObject onDisk = readJsonObject(path, &ok);
    return ok && onDisk.value(QStringLiteral("storageModel")).toString() == kProfileFilesStorageModel;
}

bool setJsonValueByPath(QJsonObject& object, const QString& path, const QJsonValue& value) {
    if (path.isEmpty() || path == QLatin1String("/")) return false;
    const QString rest = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    const QStringList segments = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The walk recurses once a segment, and a document deeper than the readers' bound could not
    // be read back after its save.
    if (segments.isEmpty() || !kavo::jsonPathWithinDepth(segments.size(), value)) return false;
    QJsonValue top = object;
    if (!setJsonValueAt(top, segments, 0, value) || !top.isObject()) return false;
    object = top.toObject();
    return true;
}

void JsonCacheStore::setTimestampSource(std::function<QString()> source) { timestampSource = std::move(source); }

QString JsonCacheStore::now() const { return timestampSource ? timestampSource() : cacheTimestamp(); }

void JsonCacheStore::storeRoot(const QString& deviceId, QJsonObject root) {
    int& writes = writesSinceRebuild[deviceId];
    if (++writes >= kWritesBetweenRebuilds) {
        root = rebuilt(root).toObject();
        writes = 0;
    }
    roots.insert(deviceId, root);
}

void JsonCacheStore::ensureLoaded(const QString& deviceId, const QString& path, const QJsonObject& defaultRoot,
                                  const QString& version) {
    if (deviceId.isEmpty() || roots.contains(deviceId) || path.isEmpty() || defaultRoot.isEmpty()) return;
    QString resolved = version.trimmed();
    if (resolved.isEmpty()) resolved = defaultRoot.value(QStringLiteral("version")).toString().trimmed();
    if (resolved.isEmpty()) return;
    paths.insert(deviceId, path);
    DiskRecord& record = disk[deviceId];

    auto startFromDefaults = [&] {
        QJsonObject root = defaultRoot;
        root.insert(QStringLiteral("version"), resolved);
        root.insert(QStringLiteral("updatedData"), now());
        roots.insert(deviceId, root);
        versions.insert(deviceId, resolved);
        dirty.insert(deviceId);
    };

    QJsonObject stored;
    if (!journaledTopDocument(path, &stored)) {
        if (!entryExists(path)) {
            startFromDefaults();
            return;
        }
        QString error;
        if (!readExisting(path, &stored, &error)) {
            qDebug() << "parse error deviceId=" << deviceId << "path=" << path << "err=" << error;
            keepUnreadableFile(deviceId, path);
            startFromDefaults();
            return;
        }
    }

    QJsonObject root = loadProfileFilesRoot(path, stored, &record.tree);
    record.written = root;
    bool changed = false;
    if (root.contains(QStringLiteral("deviceId"))) {
        root.remove(QStringLiteral("deviceId"));
        changed = true;
    }
    if (root.value(QStringLiteral("version")).toString().trimmed() != resolved) {
        root.insert(QStringLiteral("version"), resolved);
        changed = true;
    }
    if (!root.value(QStringLiteral("updatedData")).isString()) {
        root.insert(QStringLiteral("updatedData"), now());
        changed = true;
    }
    roots.insert(deviceId, root);
    versions.insert(deviceId, resolved);
    if (changed) dirty.insert(deviceId);
}

// Moves a file the store could not read out of the way under a dated name, so that the defaults
// written in its place never destroy it. While that fails, nothing is written over it.
bool JsonCacheStore::keepUnreadableFile(const QString& deviceId, const QString& path) {
    DiskRecord& record = disk[deviceId];
    record.keepExisting = entryExists(path);
    if (!record.keepExisting) return true;
    QString target;
    if (moveAsideUnreadable(path, &target)) {
        qWarning().noquote() << QStringLiteral("unreadable settings file kept deviceId=%1 path=%2 movedTo=%3")
                                    .arg(deviceId, path, target);
        record.keepExisting = false;
        return true;
    }
    qWarning().noquote() << QStringLiteral("unreadable settings file could not be moved aside, it is not overwritten deviceId=%1 path=%2")
                                .arg(deviceId, path);
    return false;
}

bool JsonCacheStore::hasCache(const QString& deviceId) const { return roots.contains(deviceId); }

QJsonObject JsonCacheStore::root(const QString& deviceId) const { return roots.value(deviceId); }

QString JsonCacheStore::version(const QString& deviceId) const { return versions.value(deviceId); }

bool JsonCacheStore::isDirty(const QString& deviceId) const { return dirty.contains(deviceId); }

QSet<QString> JsonCacheStore::dirtyDeviceIds() const { return dirty; }

void JsonCacheStore::markDirty(const QString& deviceId) {
    if (!deviceId.isEmpty()) dirty.insert(deviceId);
}

void JsonCacheStore::replaceRoot(const QString& deviceId, const QJsonObject& root, bool markDirty) {
    if (deviceId.isEmpty() || !roots.contains(deviceId)) return;
    QJsonObject copy = root;
    if (!copy.contains(QStringLiteral("updatedData"))) copy.insert(QStringLiteral("updatedData"), now());
    storeRoot(deviceId, copy);
    qDebug() << "replaceRoot deviceId=" << deviceId << "keys=" << copy.size() << "markDirty=" << markDirty;
    if (markDirty) dirty.insert(deviceId);
}

bool JsonCacheStore::setValue(const QString& deviceId, const QString& path, const QJsonValue& value) {
    if (!roots.contains(deviceId)) return false;
    QJsonObject copy = roots.value(deviceId);
    if (!setJsonValueByPath(copy, path, value)) return false;
    copy.insert(QStringLiteral("updatedData"), now());
    storeRoot(deviceId, copy);
    dirty.insert(deviceId);
    return true;
}

bool JsonCacheStore::savePreparedRoot(const QString& deviceId, const QJsonObject& root, const QString& version,
                                      bool clearDirty) {
    if (!roots.contains(deviceId) || !paths.contains(deviceId)) {
        qDebug() << "savePreparedRoot skipped missing cache deviceId=" << deviceId;
        return false;
    }
    const QString useVersion = version.isEmpty() ? versions.value(deviceId) : version;
    const QString path = paths.value(deviceId);
    DiskRecord& record = disk[deviceId];

    QJsonObject prepared = root;
    prepared.insert(QStringLiteral("version"), useVersion);
    prepared.remove(QStringLiteral("deviceId"));
    // A save that changes nothing keeps the stamp of the last change, so it writes nothing.
    const QJsonValue lastStamp = record.written.value(QStringLiteral("updatedData"));
    prepared.insert(QStringLiteral("updatedData"), now());
    if (lastStamp.isString() && sameIgnoringStamp(prepared, record.written)) prepared.insert(QStringLiteral("updatedData"), lastStamp);
    storeRoot(deviceId, prepared);
    prepared = roots.value(deviceId);  // what is written below is the store's (maybe rebuilt) copy
    versions.insert(deviceId, useVersion);

    qDebug() << "savePreparedRoot deviceId=" << deviceId << "version=" << useVersion << "path=" << path
             << "clearDirty=" << clearDirty << "keys=" << prepared.size();

    if (record.keepExisting && !keepUnreadableFile(deviceId, path)) return false;
    if (isProfileFilesModel(path, prepared)) {
        if (!saveProfileFilesRoot(path, prepared, useVersion, record.tree)) return false;  // it says which file failed
    } else if (!writeJsonIfChanged(path, compactCacheModel(prepared))) {
        qWarning().noquote() << QStringLiteral("settings document write failed deviceId=%1 path=%2").arg(deviceId, path);
        return false;
    }
    record.written = prepared;
    if (clearDirty) dirty.remove(deviceId);
    return true;
}

}  // namespace kavo
