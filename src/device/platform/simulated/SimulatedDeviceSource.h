#pragma once
// The simulated backend: every snapshot re-reads its fixture file, so a test or a demo can plug
// and unplug devices by rewriting it; the file is parsed again only when its bytes differ from
// the last read, since a scan runs every 800 ms all day and the parse is most of its cost. A port marked "pty" is a pseudo-terminal that this source
// opens on first sight and keeps open for its own lifetime.

#include "device/platform/DeviceSnapshot.h"
#include "device/platform/simulated/DeviceFixture.h"

#include <QByteArray>

#include <QHash>
#include <QString>

#include <optional>

namespace kavo::device {

class SimulatedDeviceSource : public IDeviceSnapshotSource {
public:
    explicit SimulatedDeviceSource(QString fixturePath);
    ~SimulatedDeviceSource() override;
    SimulatedDeviceSource(const SimulatedDeviceSource&) = delete;
    SimulatedDeviceSource& operator=(const SimulatedDeviceSource&) = delete;

    DeviceSnapshot snapshot() override;
    const QString& fixturePath() const { return path_; }

private:
    QString ptyPathFor(const QString& node);

    QString path_;
    QString lastError_;
    // The last bytes read (none before the first read or after a failed open) and their parse.
    std::optional<QByteArray> lastBytes_;
    DeviceFixture lastFixture_;
    QString lastParseError_;
    QHash<QString, int> ptyMasters_;  // by node instance id
    QHash<QString, QString> ptyPaths_;
};

}  // namespace kavo::device
