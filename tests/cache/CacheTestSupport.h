#pragma once
// Documents and file helpers shared by the cache store's tests and its crash-test writer.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <ostream>
#include <sys/stat.h>

// Readable failure messages for the Qt values the tests compare.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
inline void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << l.join(", ").toStdString(); }
inline void PrintTo(const QJsonObject& o, std::ostream* os) { *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }
inline void PrintTo(const QJsonValue& v, std::ostream* os) {
    *os << QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

namespace kavo::test::cache {

inline QString fixture(const QString& name) { return QString::fromUtf8(KAVO_CACHE_FIXTURES "/") + name; }

inline void copyTree(const QString& from, const QString& to) {
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        if (it.fileInfo().isDir()) QDir().mkpath(target);
        else QFile::copy(source, target);
    }
}

inline QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

inline QJsonObject readJson(const QString& path) { return QJsonDocument::fromJson(readBytes(path)).object(); }

// The inode changes with every atomic replace, so an unchanged inode means the file was not written.
inline ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Every file under a folder with its bytes, relative paths as keys.
inline QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), readBytes(path));
    }
    return files;
}

inline QString guid(int n) { return QStringLiteral("%1-0000-4000-8000-00000000000%2").arg(n, 8, 16, QLatin1Char('0')).arg(n % 10).toUpper(); }

// An EQ profile or profile as a stored tree gives it back: with its id, name and legacy key.
inline QJsonObject eqProfile(const QString& id, const QString& name, double gain) {
    return {{"id", id},
            {"name", name},
            {"legacyKey", id},
            {"bands", QJsonArray{QJsonObject{{"freq", 1000}, {"gain", gain}, {"q", 0.707}}}}};
}

inline QJsonObject profile(const QString& id, const QString& name, const QJsonObject& eqProfiles, double threshold = -50.5) {
    const QJsonObject chain{{"enabled", true},
                            {"activeEqProfileId", eqProfiles.isEmpty() ? QString() : eqProfiles.begin().key()},
                            {"eqProfiles", eqProfiles}};
    return {{"id", id},
            {"name", name},
            {"legacyKey", id},
            {"isPreset", 0},
            {"Gate", QJsonObject{{"threshold", threshold}}},
            {"EqChain", chain}};
}

inline QJsonObject deviceDocument(const QJsonObject& profiles) {
    return {{"version", "1.0"},
            {"schemaVersion", 2},
            {"rev", 3},
            {"activeProfile", profiles.isEmpty() ? QString() : profiles.begin().key()},
            {"profileOrder", QJsonArray::fromStringList(profiles.keys())},
            {"profiles", profiles}};
}

// Version k of the documents the crash test writes: every k changes values, and profiles and EQ
// profiles come and go, so saves rewrite, add and remove files.
inline QJsonObject crashCompactDocument(int k) {
    return {{"version", "1.0"}, {"k", k}, {"gain", k * 0.25}, {"history", QJsonArray{k, k + 1, k + 2}}};
}

inline QJsonObject crashTreeDocument(int k) {
    QJsonObject profiles;
    for (int i = 0; i < 5; ++i) {
        if ((k + i) % 4 == 0) continue;
        QJsonObject eqs;
        for (int j = 0; j < 3; ++j) {
            if ((k + i + j) % 3 == 0) continue;
            const QString eqId = guid(100 + 10 * i + j);
            eqs.insert(eqId, eqProfile(eqId, QStringLiteral("eq %1.%2").arg(i).arg(j), k * 0.001 + j));
        }
        const QString id = i == 0 ? QStringLiteral("Default") : guid(i);
        profiles.insert(id, profile(id, QStringLiteral("profile %1").arg(i), eqs, -40.0 - k % 7 - i));
    }
    QJsonObject doc = deviceDocument(profiles);
    doc.insert("k", k);
    return doc;
}

}  // namespace kavo::test::cache
