/*
 * Turns a stat lookup into the four numbers that stand for a file's state, and judges whether its
 * times are old enough to rely on. All times are nanoseconds since the epoch, so file times and
 * the clock compare directly.
 */
#include "common/FileIdentity.h"

#include <QFile>

#include <sys/stat.h>
#include <time.h>

namespace kavo {

namespace {

constexpr qint64 kSettleNs = 2'000'000'000;

qint64 nanoseconds(const timespec& t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool fileIdentity(const QString& path, FileIdentity* identity) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    identity->inode = qint64(st.st_ino);
    identity->size = qint64(st.st_size);
    identity->modifiedNs = nanoseconds(st.st_mtim);
    identity->changedNs = nanoseconds(st.st_ctim);
    return true;
}

bool settledAt(const FileIdentity& identity, qint64 realNowNs) {
    // Both times must be older than the limit: with now at 10 s, a change at 7.9 s has settled,
    // one at exactly 8 s has not.
    return identity.modifiedNs < realNowNs - kSettleNs && identity.changedNs < realNowNs - kSettleNs;
}

qint64 realTimeNowNs() {
    timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

}  // namespace kavo
