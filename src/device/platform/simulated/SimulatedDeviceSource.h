#pragma once
// The simulated backend: every snapshot re-reads its fixture file, so a test or a demo can plug
// and unplug devices by rewriting it. A port marked "pty" is a pseudo-terminal that this source
// opens on first sight and keeps open for its own lifetime.

#include "device/platform/DeviceSnapshot.h"

#include <QHash>
#include <QString>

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
    QHash<QString, int> ptyMasters_;  // by node instance id
    QHash<QString, QString> ptyPaths_;
};

}  // namespace kavo::device
