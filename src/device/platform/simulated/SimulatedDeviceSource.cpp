/*
 * Serves snapshots from a fixture file behind two caches: an unchanged, settled file identity
 * skips the read, and unchanged bytes skip the parse. The cached fixture stays as parsed, and each
 * call works on a copy to which it adds the pseudo-terminal names. The caches and terminal tables
 * are changed without a lock, so calls on one source must not overlap.
 */
#include "device/platform/simulated/SimulatedDeviceSource.h"

#include "common/FileIdentity.h"

#include <QDebug>
#include <QFile>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace kavo::device {

SimulatedDeviceSource::SimulatedDeviceSource(QString fixturePath, std::function<qint64()> fileClockNs)
    : path_(std::move(fixturePath)), fileClockNs_(std::move(fileClockNs)) {}

SimulatedDeviceSource::~SimulatedDeviceSource() {
    for (int fd : std::as_const(ptyMasters_)) ::close(fd);
}

DeviceSnapshot SimulatedDeviceSource::snapshot() {
    DeviceFixture fixture;
    QString error;
    // Looked up before the read, so a write during it shows on the next scan.
    FileIdentity identity;
    const bool found = fileIdentity(path_, &identity);
    if (found && lastBytes_ && lastIdentitySettled_ && identity == lastIdentity_) {
        fixture = lastFixture_;
        error = lastParseError_;
    } else if (QFile file(path_); !file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        // Forces a fresh read and parse once the file can be opened again, even if it returns with
        // the same identity.
        lastBytes_.reset();
    } else {
        QByteArray bytes = file.readAll();
        if (!lastBytes_ || bytes != *lastBytes_) {
            QString parseError;
            lastFixture_ = {};
            // A parse that fails midway may have added some nodes already, so the result is
            // emptied rather than shown in part.
            if (!parseDeviceFixture(bytes, &lastFixture_, &parseError)) lastFixture_ = {};
            else parseError.clear();
            lastParseError_ = parseError;
            lastBytes_ = std::move(bytes);
        }
        lastIdentity_ = identity;
        lastIdentitySettled_ = found && settledAt(identity, fileClockNs_());
        fixture = lastFixture_;
        error = lastParseError_;
    }
    if (!error.isEmpty()) {
        // An unreadable fixture looks like a machine whose endpoints cannot be listed.
        fixture.snapshot.endpointsEnumerated = false;
        // Logs a failure only when its text changes; a good scan clears the last error, so the
        // same failure is logged again after a recovery.
        if (error != lastError_) qWarning().noquote() << "device fixture" << path_ << "unusable:" << error;
    }
    lastError_ = error;

    DeviceSnapshot& s = fixture.snapshot;
    for (const FixturePort& port : std::as_const(fixture.ports)) {
        if (!port.pty) continue;
        const QString pty = ptyPathFor(port.node);
        if (pty.isEmpty()) continue;
        const QString key = port.node.trimmed().toUpper();
        for (DeviceNode& n : s.nodes) {
            if (n.instanceId.trimmed().toUpper() != key) continue;
            const QString base = n.friendlyName.isEmpty() ? QStringLiteral("USB Serial Device") : n.friendlyName;
            n.friendlyName = QStringLiteral("%1 (%2)").arg(base, pty);
        }
    }
    // The move is needed because s is a reference, and returning it plainly would copy the
    // snapshot.
    return std::move(s);
}

QString SimulatedDeviceSource::ptyPathFor(const QString& node) {
    const auto known = ptyPaths_.constFind(node);
    if (known != ptyPaths_.constEnd()) return *known;
    // O_NOCTTY keeps the terminal from becoming the process's controlling one, and O_CLOEXEC keeps
    // programs it launches from inheriting the master.
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    char name[128] = {};
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        return {};
    }
    // Stored only after every step succeeded, so a node whose terminal failed to open is tried
    // again on the next scan.
    ptyMasters_.insert(node, fd);
    ptyPaths_.insert(node, QString::fromLocal8Bit(name));
    return ptyPaths_.value(node);
}

}  // namespace kavo::device
