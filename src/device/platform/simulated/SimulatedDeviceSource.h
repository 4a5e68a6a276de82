#pragma once
// The simulated backend: every snapshot looks at its fixture file, so a test or a demo can plug
// and unplug devices by rewriting it. A scan runs every 800 ms all day, so the file is read again
// only when its identity (inode, size, times) moved or was too fresh to trust, and parsed again
// only when its bytes differ from the last read. A port marked "pty" is a pseudo-terminal that
// this source opens on first sight and keeps open for its own lifetime.

#include "common/FileIdentity.h"
#include "device/platform/DeviceSnapshot.h"
#include "device/platform/simulated/DeviceFixture.h"

#include <QByteArray>

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace kavo::device {

class SimulatedDeviceSource : public IDeviceSnapshotSource {
public:
    // `fileClockNs`: the real-time clock that the file's times are compared with (see `settledAt`).
    explicit SimulatedDeviceSource(QString fixturePath, std::function<qint64()> fileClockNs = realTimeNowNs);
    ~SimulatedDeviceSource() override;
    SimulatedDeviceSource(const SimulatedDeviceSource&) = delete;
    SimulatedDeviceSource& operator=(const SimulatedDeviceSource&) = delete;

    DeviceSnapshot snapshot() override;
    const QString& fixturePath() const { return path_; }

private:
    QString ptyPathFor(const QString& node);

    QString path_;
    std::function<qint64()> fileClockNs_;
    QString lastError_;
    // The last bytes read (none before the first read or after a failed open) and their parse.
    std::optional<QByteArray> lastBytes_;
    FileIdentity lastIdentity_;  // of the file as looked up before the last read
    bool lastIdentitySettled_ = false;
    DeviceFixture lastFixture_;
    QString lastParseError_;
    QHash<QString, int> ptyMasters_;  // by node instance id
    QHash<QString, QString> ptyPaths_;
};

}  // namespace kavo::device
