/*
 * Installs components from their packages into the install folder and can undo the last
 * installation. For each component a package is unpacked into staging, then each target is backed
 * up and copied in turn, and a list of rollback entries grows along the way. That list is the
 * shared record: a failed run replays it backwards at once, while a successful run saves it as
 * JSON for a later rollback. A path must therefore be recorded before it is changed. Links are
 * handled as links throughout, never followed when copying, comparing or removing.
 */
#include "updater/PackageApplier.h"
#include "updater/UpdaterError.h"

#include "common/AtomicFile.h"
#include "common/JsonFile.h"
#include "updater/ArchiveExtraction.h"
#include "updater/PathGuard.h"
#include "updater/UpdaterFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <filesystem>

namespace kavo::updater {
namespace {

QString currentBackupDir() { return backupRoot() + QStringLiteral("/current"); }

// Files and folders, without "." and "..", without hidden entries (dot-files here).
QFileInfoList listing(const QString& folder) {
    return QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

// QFileInfo::exists follows links and is false for a dangling one. The extra test makes such a
// link count as present, so it gets backed up and removed like any other entry.
bool exists(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// A link is removed as a link: its target, which may lie anywhere, is never touched.
bool removePath(const QString& path) {
    const QFileInfo info(path);
    // A path that is already gone counts as removed, so undoing a step that never created its file
    // succeeds.
    if (info.isSymLink() || !info.isDir()) return !exists(path) || QFile::remove(path);
    return QDir(path).removeRecursively();
}

bool copyFile(const QString& source, const QString& destination) {
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // Neither QFile::copy nor create_symlink replaces an existing entry, so the destination has to
    // be cleared first.
    if (exists(destination) && !removePath(destination)) return false;
    // Links inside a package (library versions, say) stay links, with their own relative text.
    if (QFileInfo(source).isSymLink()) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(QFile::encodeName(source).toStdString(), ec);
        if (!ec) std::filesystem::create_symlink(target, QFile::encodeName(destination).toStdString(), ec);
        return !ec;
    }
    return QFile::copy(source, destination);
}

}  // namespace

// Turns an id into a single folder name: "fx.core/v2" becomes "fx_core_v2". With dots and
// separators gone, an id can't climb out of the staging folder or nest inside it.
QString componentFolderName(const QString& id) {
    QString name = id;
    for (QChar& c : name) {
        if (c == QLatin1Char('.') || c == QLatin1Char('/') || c == QLatin1Char('\\')) c = QLatin1Char('_');
    }
    return name;
}

QString extractionFolder(const QString& componentId) {
    return stagingRoot() + QLatin1Char('/') + componentFolderName(componentId) + QStringLiteral("_extracted");
}

QString rollbackManifestPath() { return currentBackupDir() + QStringLiteral("/.rollback.json"); }

// Looks for the path directly in the package first, then inside a lone top folder: "bin/app" is
// found in "pkg/bin/app" when "pkg" is the only visible entry. Empty means the path leaves the
// package. A path that is merely absent is still returned, and backupTarget reports it.
QString resolveExtractedSource(const QString& extractedDir, const QString& from) {
    const QString candidate = pathInside(extractedDir, from);
    if (candidate.isEmpty() || exists(candidate)) return candidate;
    const QFileInfoList entries = listing(extractedDir);
    // A lone link is not accepted as the top folder, since its target need not be a folder of this
    // package.
    if (entries.size() == 1 && entries.first().isDir() && !entries.first().isSymLink())
        return pathInside(entries.first().absoluteFilePath(), from);
    return candidate;
}

// With "/opt/k" as install folder, "/opt/k/lib/a" gives "lib/a", while "/opt/x" gives "../x" and
// so an empty result. The install folder itself is refused too, which keeps it from being backed
// up or replaced as one entry.
QString backupRelativePath(const QString& installDir, const QString& installedPath) {
    const QString relative = QDir::cleanPath(QDir(QDir(installDir).absolutePath()).relativeFilePath(installedPath));
    if (relative.isEmpty() || relative == QLatin1String(".") || relative == QLatin1String("..") ||
        relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative))
        return {};
    return relative;
}

// Merges into an existing destination folder and stops at the first failure, leaving what was
// copied so far. Callers either remove the partial copy or undo it through the entries.
bool copyRecursively(const QString& source, const QString& destination) {
    const QFileInfo info(source);
    if (!exists(source)) return false;
    if (info.isSymLink() || !info.isDir()) return copyFile(source, destination);
    if (!QDir().mkpath(destination)) return false;
    for (const QFileInfo& entry : listing(source)) {
        if (!copyRecursively(entry.absoluteFilePath(), destination + QLatin1Char('/') + entry.fileName())) return false;
    }
    return true;
}

// Each attempt starts the whole copy again, and copyFile clears what the last attempt left. A
// missing source is retried as well, in case it appears. The pause falls between attempts only, so
// three attempts wait twice.
bool copyWithRetries(const QString& source, const QString& destination, int attempts, int pauseMs) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (exists(source)) {
            const QFileInfo info(source);
            bool ok = true;
            if (info.isSymLink() || !info.isDir()) {
                ok = copyFile(source, destination);
            } else {
                ok = QDir().mkpath(destination);
                for (const QFileInfo& entry : listing(source)) {
                    if (!ok) break;
                    ok = copyRecursively(entry.absoluteFilePath(), destination + QLatin1Char('/') + entry.fileName());
                }
            }
            if (ok) return true;
        }
        if (attempt < attempts) QThread::msleep(static_cast<unsigned long>(pauseMs));
    }
    return false;
}

namespace {

// The link's own text, unresolved; empty when it can't be read.
QByteArray linkText(const QString& path) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(QFile::encodeName(path).toStdString(), ec);
    return ec ? QByteArray() : QByteArray::fromStdString(target.string());
}

// Sizes are compared first, so files of different length are never read. The rest goes in blocks
// of 65536 bytes: a 150000-byte file takes two full reads and one of 18928.
bool sameFileBytes(const QString& a, const QString& b) {
    QFile fa(a), fb(b);
    if (fa.size() != fb.size() || !fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
    constexpr qint64 kChunk = 1 << 16;
    while (!fa.atEnd()) {
        if (fa.read(kChunk) != fb.read(kChunk)) return false;
    }
    return fb.atEnd();
}

// Whether `path` still holds what `backup` keeps of it (as far as a backup copies: hidden
// entries are neither backed up nor compared).
bool sameTree(const QString& path, const QString& backup) {
    const QFileInfo p(path), b(backup);
    // Links match only other links with the same text. A link and a real file with equal content
    // differ, so the restore puts the right kind back.
    if (p.isSymLink() || b.isSymLink()) return p.isSymLink() && b.isSymLink() && linkText(path) == linkText(backup);
    if (p.isDir() != b.isDir() || !p.exists() || !b.exists()) return false;
    if (!p.isDir()) return sameFileBytes(path, backup);
    // Both lists are sorted by name, so they can be compared directly; an extra or missing entry
    // shows before any content is read.
    const QStringList names = QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (names != QDir(backup).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) return false;
    for (const QString& name : names) {
        if (!sameTree(path + QLatin1Char('/') + name, backup + QLatin1Char('/') + name)) return false;
    }
    return true;
}

// An entry that did not exist before is undone by removal alone. One that already matches its
// backup is left untouched, which also lets a rollback that failed halfway be run again without
// redoing its finished part.
bool restoreEntry(const RollbackEntry& entry) {
    if (!entry.existed) return removePath(entry.originalPath);
    if (sameTree(entry.originalPath, entry.backupPath)) return true;
    // The backup is copied beside the path first, so a failed copy leaves the path as it is.
    const QString staged = entry.originalPath + QStringLiteral(".kavo-restore");
    // Clears what an interrupted restore may have left, since copying into an old folder would
    // merge with it.
    removePath(staged);
    if (!copyRecursively(entry.backupPath, staged)) {
        removePath(staged);
        return false;
    }
    // The old path must go first, because QDir::rename does not replace an existing entry. The
    // staged copy has the same parent folder, so the move is a plain rename.
    return removePath(entry.originalPath) && QDir().rename(staged, entry.originalPath);
}

}  // namespace

// Goes from last to first and carries on after a failure, so one stuck path does not keep the
// others from being restored. If entry 0 holds version 1 of a file and entry 1 holds version 2,
// the file passes through version 2 and ends at version 1.
bool restoreRollbackEntries(const QList<RollbackEntry>& entries, QStringList* unrestored) {
    QStringList failed;
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (!restoreEntry(*it)) failed.append(it->originalPath);
    }
    if (unrestored) *unrestored = failed;
    return failed.isEmpty();
}

// The file sits inside the backup folder, so the next installation clears it together with the
// backups it describes. Writing it atomically keeps a half-written list from being read later.
bool writeRollbackManifest(const QList<RollbackEntry>& entries, QString* error) {
    QJsonArray array;
    for (const RollbackEntry& e : entries) {
        array.append(QJsonObject{{QStringLiteral("originalPath"), e.originalPath},
                                 {QStringLiteral("backupPath"), e.backupPath},
                                 {QStringLiteral("existed"), e.existed}});
    }
    const QJsonObject root{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("entries"), array}};
    const QString path = rollbackManifestPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!writeFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Compact))) {
        setError(error, QStringLiteral("Failed to write rollback manifest: %1").arg(path));
        return false;
    }
    if (error) error->clear();
    return true;
}

bool readRollbackManifest(QList<RollbackEntry>* entries, QString* error) {
    const QString path = QFileInfo(rollbackManifestPath()).absoluteFilePath();
    if (!QFileInfo(path).isFile()) {
        setError(error, QStringLiteral("Rollback manifest not found: %1").arg(path));
        return false;
    }
    bool readable = false;
    const QJsonValue list = readJsonObject(path, &readable).value(QLatin1String("entries"));
    // Reading it as "no entries" would report an undone installation that was never undone.
    if (!readable || !list.isArray()) {
        setError(error, QStringLiteral("Rollback manifest is unreadable: %1").arg(path));
        return false;
    }
    QList<RollbackEntry> out;
    for (const QJsonValue& v : list.toArray()) {
        const QJsonObject o = v.toObject();
        RollbackEntry e{o.value(QLatin1String("originalPath")).toString(), o.value(QLatin1String("backupPath")).toString(),
                        o.value(QLatin1String("existed")).toBool(false)};
        // An entry without a path names nothing to restore and is dropped.
        if (!e.originalPath.isEmpty()) out.append(e);
    }
    // The caller's list is replaced only after the whole file was read; a failure leaves it as it
    // was.
    if (entries) *entries = out;
    if (error) error->clear();
    return true;
}

// Empty when there is no readable manifest, which includes the time after a successful rollback.
// The list can name folders the installation created, and one path twice when two targets wrote
// it.
QStringList lastInstalledPaths() {
    QList<RollbackEntry> entries;
    QStringList paths;
    if (!readRollbackManifest(&entries)) return paths;
    for (const RollbackEntry& entry : entries) paths.append(entry.originalPath);
    return paths;
}

bool PackageApplier::extractArchive(const QString& archive, const QString& folder, QString* error) const {
    return extractArchiveInto(archive, folder, limits_.extractionTimeoutMs, error);
}

// Records one path's state before it changes. A path that does not exist yet is recorded without a
// copy, so that undoing removes it.
bool PackageApplier::backupOnePath(const QString& path, const QString& installDir, const QString& backupDir,
                                   QList<RollbackEntry>& entries, QString* error) const {
    const QString installed = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString relative = backupRelativePath(installDir, installed);
    if (relative.isEmpty()) {
        setError(error, QStringLiteral("Failed to resolve backup path for %1").arg(installed));
        return false;
    }
    // Each entry keeps its own slot, so two targets that write one path (or a folder and a file
    // inside it) never share a backup, and undoing them last-first ends in the state before.
    const QString backup = QStringLiteral("%1/%2/%3").arg(backupDir).arg(entries.size()).arg(relative);
    const bool existed = exists(installed);
    if (existed && !copyRecursively(installed, backup)) {
        setError(error, QStringLiteral("Failed to backup path: %1").arg(installed));
        return false;
    }
    // Added only once the backup is complete: an entry with a partial backup would make the undo
    // overwrite a path that was not changed yet.
    entries.append(RollbackEntry{installed, backup, existed});
    return true;
}

namespace {

// Folders the copy will create are recorded too (the topmost one), so undoing removes them.
void recordMissingFolder(const QString& folder, const QString& installDir, QList<RollbackEntry>& entries) {
    // Nothing to record for a folder that is there already, for the install folder itself, or for
    // a path outside it.
    if (exists(folder) || folder == installDir || !folder.startsWith(installDir + QLatin1Char('/'))) return;
    QString top = folder;
    // Climbs while the parent is missing too. With "/k" as install folder and only "/k/a" present,
    // "/k/a/b/c" moves up to "/k/a/b" and stops, so that one entry covers both new folders.
    for (QString up = QFileInfo(top).path(); up != installDir && !exists(up); up = QFileInfo(up).path()) top = up;
    entries.append(RollbackEntry{top, QString(), false});
}

}  // namespace

// A folder target is backed up by its direct children as the package lists them, not as a whole.
// Entries in the destination that the package does not have are neither copied nor touched.
bool PackageApplier::backupTarget(const QString& source, const QString& destination, const QString& installDir,
                                  const QString& backupDir, QList<RollbackEntry>& entries, QString* error) const {
    if (!exists(source)) {
        setError(error, QStringLiteral("Extracted target not found: %1").arg(source));
        return false;
    }
    const QFileInfo info(source);
    if (info.isSymLink() || !info.isDir()) {
        // The folder's entry has to come before those of its content: undone last-first, the
        // content goes back before the folder is removed.
        recordMissingFolder(QFileInfo(destination).path(), installDir, entries);
        return backupOnePath(destination, installDir, backupDir, entries, error);
    }
    recordMissingFolder(destination, installDir, entries);
    for (const QFileInfo& entry : listing(source)) {
        if (!backupOnePath(destination + QLatin1Char('/') + entry.fileName(), installDir, backupDir, entries, error))
            return false;
    }
    return true;
}

// Mirrors backupTarget: a file or link is replaced as one path, a folder child by child. The two
// must walk the same entries, or a change would have no backup.
bool PackageApplier::copyTarget(const QString& source, const QString& destination, QString* error) const {
    if (!exists(source)) {
        setError(error, QStringLiteral("Extracted target not found: %1").arg(source));
        return false;
    }
    const QFileInfo info(source);
    if (info.isSymLink() || !info.isDir()) {
        if (!copyWithRetries(source, destination, limits_.copyAttempts, limits_.retryPauseMs)) {
            setError(error, QStringLiteral("Failed to copy file from %1 to %2").arg(source, destination));
            return false;
        }
        return true;
    }
    QDir().mkpath(destination);
    for (const QFileInfo& entry : listing(source)) {
        const QString target = destination + QLatin1Char('/') + entry.fileName();
        // The old child is removed whole, so files an earlier version had in a subfolder do not
        // linger beside the new ones. With three attempts allowed, the third failed removal, after
        // its pause, ends the copy. The loop also ends if the entry vanishes during a pause.
        for (int attempt = 1; exists(target); ++attempt) {
            if (removePath(target)) break;
            QThread::msleep(static_cast<unsigned long>(limits_.retryPauseMs));
            if (attempt >= limits_.copyAttempts) {
                setError(error, QStringLiteral("Failed to remove existing target before copy: %1").arg(target));
                return false;
            }
        }
        if (!copyWithRetries(entry.absoluteFilePath(), target, limits_.copyAttempts, limits_.retryPauseMs)) {
            setError(error, QStringLiteral("Failed to copy directory entry from %1 to %2").arg(entry.absoluteFilePath(), target));
            return false;
        }
    }
    return true;
}

// Installs all components or none: a failure once work has begun puts back what the entries hold
// so far.
bool PackageApplier::applyReplaceComponents(const QList<ComponentSpec>& components,
                                            const QHash<QString, QString>& packages, const QString& installDir,
                                            QString* error) const {
    const QString install = QDir::cleanPath(QDir(installDir).absolutePath());
    // Every target must land inside the install folder: checked for all of them before anything
    // is touched.
    for (const ComponentSpec& component : components) {
        for (const ComponentTarget& target : component.targets) {
            if (pathInside(install, target.to).isEmpty()) {
                setError(error, QStringLiteral("Target path leaves the install folder: %1 (%2)").arg(target.to, component.id));
                return false;
            }
        }
    }

    // Made absolute because the entries are saved, and a later rollback may run from another
    // working folder.
    const QString backupDir = QFileInfo(currentBackupDir()).absoluteFilePath();
    // Only the latest installation can be undone. This comes after the target checks, so a refused
    // list of components leaves the previous backup usable.
    removePath(backupDir);
    QDir().mkpath(backupDir);
    QList<RollbackEntry> entries;
    // The run's failure names whatever could not be put back.
    const auto fail = [&](const QString& text) {
        // The entries are captured by reference, so this undoes what has been recorded at the
        // moment of failure, across earlier components too.
        QStringList unrestored;
        if (restoreRollbackEntries(entries, &unrestored)) setError(error, text);
        else setError(error, QStringLiteral("%1; not restored: %2").arg(text, unrestored.join(QStringLiteral(", "))));
        return false;
    };

    for (const ComponentSpec& component : components) {
        const QString package = packages.value(component.id);
        if (package.isEmpty()) return fail(QStringLiteral("Missing downloaded package path for %1").arg(component.id));
        const QString extracted = extractionFolder(component.id);
        QDir().mkpath(extracted);
        // Starts from an empty folder: leftovers could be installed as part of this package, or
        // hide its lone top folder from resolveExtractedSource. It is made again because
        // extraction needs it to exist.
        removePath(extracted);
        QDir().mkpath(extracted);
        QString stepError;
        if (!extractArchive(package, extracted, &stepError)) return fail(stepError);

        for (const ComponentTarget& target : component.targets) {
            const QString source = resolveExtractedSource(extracted, target.from);
            if (source.isEmpty())
                return fail(QStringLiteral("Package path leaves the extracted package: %1 (%2)").arg(target.from, component.id));
            // Checked again now: a link the installation made could lead out since.
            const QString destination = pathInside(install, target.to);
            if (destination.isEmpty())
                return fail(QStringLiteral("Target path leaves the install folder: %1 (%2)").arg(target.to, component.id));
            // The order of the two calls matters: the copy starts only when the backup succeeded.
            // A copy that fails halfway is undone through the entries just added.
            if (!backupTarget(source, destination, install, backupDir, entries, &stepError) ||
                !copyTarget(source, destination, &stepError))
                return fail(stepError);
        }
    }
    // Without the saved list the installation could not be rolled back later, so it is undone now
    // while the entries are still in memory.
    if (!writeRollbackManifest(entries, nullptr))
        return fail(QStringLiteral("Failed to write rollback manifest: %1").arg(rollbackManifestPath()));
    if (error) error->clear();
    return true;
}

bool PackageApplier::rollbackUpdatedPaths(QString* error) const {
    QList<RollbackEntry> entries;
    if (!readRollbackManifest(&entries, error)) return false;
    QStringList unrestored;
    if (!restoreRollbackEntries(entries, &unrestored)) {
        setError(error, QStringLiteral("Failed to rollback one or more updated paths. Not restored: %1")
                            .arg(unrestored.join(QStringLiteral(", "))));
        return false;
    }
    // Removed only after everything was restored. After a failure it stays, so the rollback can be
    // tried again; once gone, a second rollback reports that no manifest was found.
    QFile::remove(rollbackManifestPath());
    if (error) error->clear();
    return true;
}

}  // namespace kavo::updater
