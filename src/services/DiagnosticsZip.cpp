/*
 * Packs a finished bundle folder into one zip with libarchive. zipDirectory clears the old names,
 * lets writeZip fill a ".partial" file and renames that to the final name only after success.
 * writeZip lists the folder and passes its entries one by one to addEntry, which writes a header
 * and then the data. The first failure or a cancel ends the packing, and its text comes back
 * through `error`, which the inner functions expect to be non-null.
 */
#include "services/DiagnosticsSteps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kavo::services::diagnostics {
namespace {

// Freeing an archive that is still open also closes it, so an early return from writeZip lets go
// of the partial file before zipDirectory removes it.
struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

QString archiveError(archive* a) { return QString::fromUtf8(archive_error_string(a)); }

// One file or folder of the bundle under its name in the zip.
bool addEntry(archive* zip, const QFileInfo& info, const QString& name, QString* error) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), name.toUtf8().constData());
    archive_entry_set_mtime(entry.get(), info.lastModified().toSecsSinceEpoch(), 0);
    QFile file(info.filePath());
    // A folder has no data: its file is never opened, and the isOpen() tests below skip it.
    if (info.isDir()) {
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
    } else {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(info.filePath(), file.errorString());
            return false;
        }
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size goes into the header ahead of the data, so the file has to yield exactly this
        // many bytes; the count at the end checks it.
        archive_entry_set_size(entry.get(), file.size());
    }
    if (archive_write_header(zip, entry.get()) != ARCHIVE_OK) {
        *error = QStringLiteral("cannot add %1: %2").arg(name, archiveError(zip));
        return false;
    }
    qint64 written = 0;
    // Read in pieces so that a large log is not held in memory whole: 150 KiB goes as 64, 64 and
    // 22.
    while (file.isOpen() && !file.atEnd()) {
        const QByteArray chunk = file.read(64 * 1024);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError) {
            *error = QStringLiteral("cannot read %1: %2").arg(info.filePath(), file.errorString());
            return false;
        }
        // A short count and a negative error code both differ from the chunk's size, so either
        // ends the packing.
        if (archive_write_data(zip, chunk.constData(), std::size_t(chunk.size())) != chunk.size()) {
            *error = QStringLiteral("cannot write %1: %2").arg(name, archiveError(zip));
            return false;
        }
        written += chunk.size();
    }
    // Catches a file that was cut while being read: 1000 bytes announced and 900 read would leave
    // the header untrue.
    if (file.isOpen() && written != archive_entry_size(entry.get())) {
        *error = QStringLiteral("%1 changed while it was packed").arg(info.filePath());
        return false;
    }
    return true;
}

bool writeZip(const QString& folder, const QString& target, QString* error, const std::atomic<bool>* cancel) {
    std::unique_ptr<archive, ArchiveFree> zip(archive_write_new());
    if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_open_filename(zip.get(), QFile::encodeName(target).constData()) != ARCHIVE_OK) {
        *error = QStringLiteral("cannot create %1: %2").arg(target, archiveError(zip.get()));
        return false;
    }
    // The folder itself is the zip's top level, and names come in a stable order.
    const QDir base = QFileInfo(folder).dir();
    QStringList paths;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) paths.append(it.next());
    // A folder's path is the beginning of its contents' paths, so sorting puts it ahead of them.
    // The iterator does not return the top folder, which is therefore added in front.
    paths.sort();
    paths.prepend(folder);
    for (const QString& path : paths) {
        // Looked at between entries, so a file already being packed is finished first.
        if (cancel && cancel->load()) {
            *error = QStringLiteral("The bundle was cancelled.");
            return false;
        }
        const QFileInfo info(path);
        if (info.isSymLink()) continue;  // the bundle holds only what it wrote itself
        // Relative to the parent: for /d/diagnostic-1 the names are "diagnostic-1/" and
        // "diagnostic-1/a.log". The trailing slash marks a folder.
        QString name = base.relativeFilePath(path);
        if (info.isDir()) name += QLatin1Char('/');
        if (!addEntry(zip.get(), info, name, error)) return false;
    }
    // Closing writes the central directory: a zip is complete only when that succeeded.
    if (archive_write_close(zip.get()) != ARCHIVE_OK) {
        *error = QStringLiteral("cannot finish %1: %2").arg(target, archiveError(zip.get()));
        return false;
    }
    return true;
}

}  // namespace

bool zipDirectory(const QString& folder, const QString& zipPath, QString* error, const std::atomic<bool>* cancel) {
    QString failure;
    // Removed up front, so that after a failure no earlier zip can be taken for this one.
    QFile::remove(zipPath);
    const QString partial = zipPath + QStringLiteral(".partial");
    QFile::remove(partial);
    bool ok = QFileInfo(folder).isDir();
    if (!ok) failure = QStringLiteral("no bundle folder %1").arg(folder);
    ok = ok && writeZip(folder, partial, &failure, cancel);
    // Both names lie in the same folder, so this is a plain rename and no second copy of the data.
    if (ok && std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(zipPath).constData()) != 0) {
        failure = QStringLiteral("cannot move the zip to %1: %2").arg(zipPath, QString::fromLocal8Bit(std::strerror(errno)));
        ok = false;
    }
    if (!ok) QFile::remove(partial);
    if (error) *error = ok ? QString() : failure;
    return ok;
}

}  // namespace kavo::services::diagnostics
