#pragma once
// What tells a file's changes apart without reading it: its inode, size, and modification and
// status-change times. Every replacement through a save file gets a new inode, every write in
// place a new modification time, so an equal identity means the bytes a reader last saw, with one
// exception that `settledAt` rules out.

#include <QString>
#include <QtGlobal>

namespace kavo {

struct FileIdentity {
    qint64 inode = -1;
    qint64 size = -1;
    qint64 modifiedNs = -1;
    qint64 changedNs = -1;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// False (and `identity` untouched) when the file or folder cannot be looked up.
bool fileIdentity(const QString& path, FileIdentity* identity);

// The file's times lie more than two seconds before `realNowNs` (the real-time clock). The kernel
// stamps writes with a coarse clock, so a second write of the same size soon after the first may
// keep the identity; an identity is worth remembering only once such a write would show.
bool settledAt(const FileIdentity& identity, qint64 realNowNs);
qint64 realTimeNowNs();

}  // namespace kavo
