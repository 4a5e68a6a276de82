/*
 * Unpacks an archive through libarchive with a reader and a disk writer, one member at a time:
 * header, data blocks, then finish. Names and link targets are first judged as text, then
 * rewritten to absolute paths under the canonical folder before the writer sees them. A second
 * pass over the finished tree resolves the links on disk, which text alone can't settle. One
 * deadline covers the member loop, and members already written stay in the folder when a step
 * fails.
 */
#include "updater/ArchiveExtraction.h"
#include "updater/UpdaterError.h"

#include "updater/PathGuard.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace kavo::updater {
namespace {

// A member name (or a hard link's target) that stays inside the folder.
bool staysInside(const QString& name) {
    // An absolute name is refused outright, and an empty one names no member.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/'))) return false;
    // Cleaning folds ".." as text before the test: "a/../b" becomes "b" and passes, "a/../../b"
    // becomes "../b" and is refused. Testing for "../" with its slash lets a plain name such as
    // "..notes" through.
    const QString cleaned = QDir::cleanPath(name);
    return cleaned != QLatin1String("..") && !cleaned.startsWith(QLatin1String("../"));
}

// A symbolic link's target, taken from the member's own folder.
bool linkStaysInside(const QString& member, const QString& target) {
    if (target.startsWith(QLatin1Char('/'))) return false;
    // The member's folder is put before the target, as the system would resolve it. For "lib/x" a
    // target "../y" gives "lib/../y", cleaned to "y" and accepted; "../../y" gives "../y" and is
    // refused.
    const int slash = member.lastIndexOf(QLatin1Char('/'));
    const QString base = slash < 0 ? QString() : member.left(slash + 1);
    return staysInside(base + target);
}

// libarchive gives null for the UTF-8 form when a name can't be converted; the raw bytes are then
// decoded with the local file name encoding.
QString entryText(const char* utf8, const char* raw) {
    return utf8 ? QString::fromUtf8(utf8) : QFile::decodeName(raw ? raw : "");
}

}  // namespace

bool extractArchiveInto(const QString& archivePath, const QString& folder, int timeoutMs, QString* error) {
    const QDeadlineTimer deadline(timeoutMs);
    const std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
    const std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
    archive_read_support_format_all(in.get());
    archive_read_support_filter_all(in.get());
    // Modes are kept (minus the umask, never set-id bits); owners are not. Members are written
    // under the folder's canonical path, so no link lies on the way there, and nothing is ever
    // written through a link a member made.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const auto failed = [&](archive* a) {
        setError(error, QStringLiteral("Failed to extract archive %1: %2")
                            .arg(archivePath, QString::fromLocal8Bit(archive_error_string(a)).trimmed()));
        return false;
    };
    const auto timedOut = [&] {
        setError(error, QStringLiteral("Archive extraction timed out: %1").arg(archivePath));
        return false;
    };
    if (archive_read_open_filename(in.get(), QFile::encodeName(archivePath).constData(), 64 * 1024) != ARCHIVE_OK)
        return failed(in.get());

    // The canonical path is empty for a folder that does not exist, so the caller has to create it
    // first.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) {
        setError(error, QStringLiteral("Failed to extract archive %1: %2").arg(archivePath, folder));
        return false;
    }
    const QString base = root + QLatin1Char('/');
    for (;;) {
        if (deadline.hasExpired()) return timedOut();
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's failure codes lie below ARCHIVE_WARN, so a mere warning lets the extraction
        // go on.
        if (r < ARCHIVE_WARN) return failed(in.get());

        const QString name = entryText(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
        const char* linkRaw = archive_entry_symlink(entry);
        const char* hardRaw = archive_entry_hardlink(entry);
        const QString link = linkRaw ? entryText(archive_entry_symlink_utf8(entry), linkRaw) : QString();
        const QString hard = hardRaw ? entryText(archive_entry_hardlink_utf8(entry), hardRaw) : QString();
        if (!staysInside(name) || (linkRaw && !linkStaysInside(name, link)) || (hardRaw && !staysInside(hard))) {
            setError(error, QStringLiteral("Archive member leaves the extraction folder: %1 (%2)")
                                .arg(linkRaw ? name + QStringLiteral(" -> ") + link : name, archivePath));
            return false;
        }
        // A hard link's target is named from the archive's root, so it needs the same prefix as
        // the member. A symbolic link's text stays as it is, because it is read from the link's
        // own folder.
        archive_entry_set_pathname_utf8(entry, (base + QDir::cleanPath(name)).toUtf8().constData());
        if (hardRaw) archive_entry_set_hardlink_utf8(entry, (base + QDir::cleanPath(hard)).toUtf8().constData());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return failed(out.get());

        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            // Each block carries its own offset, which keeps the gaps of a sparse file. A member
            // without data ends at the first call.
            const int d = archive_read_data_block(in.get(), &block, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d < ARCHIVE_WARN) return failed(in.get());
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) return failed(out.get());
            // Checked per block too, so one huge member can't outrun the time limit.
            if (deadline.hasExpired()) return timedOut();
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return failed(out.get());
    }
    // Closing applies work the writer put off, such as folder times. It is called explicitly
    // because the result of the freeing deleter is lost.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return failed(out.get());
    // A link can still lead out through another link ("b -> a/.." with "a -> ."): every link
    // must resolve to a place inside the folder.
    QDirIterator links(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (links.hasNext()) {
        const QFileInfo link(links.next());
        if (link.isSymLink() && !isInsideFolder(root, link.absoluteFilePath()) ) {
            setError(error, QStringLiteral("Archive member leaves the extraction folder: %1 (%2)")
                                .arg(QDir(root).relativeFilePath(link.absoluteFilePath()) + QStringLiteral(" -> ") +
                                         link.symLinkTarget(),
                                     archivePath));
            return false;
        }
    }
    if (error) error->clear();
    return true;
}

}  // namespace kavo::updater
