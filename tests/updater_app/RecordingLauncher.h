#pragma once
// Stands in for the agent's updater launcher: records each start instead of starting anything.

#include "device/UpdaterLauncher.h"

#include <QList>
#include <QStringList>

namespace kavo::test {

struct Launch {
    QString program;
    QStringList arguments;
    QString workingDir;
};

class RecordingLauncher : public device::IUpdaterLauncher {
public:
    explicit RecordingLauncher(QList<Launch>* launches, bool* succeed) : launches_(launches), succeed_(succeed) {}
    bool start(const QString& program, const QStringList& arguments, const QString& workingDir, QString* error) override {
        launches_->append({program, arguments, workingDir});
        if (!*succeed_ && error) *error = "Failed to start elevated updater: declined";
        return *succeed_;
    }

private:
    QList<Launch>* launches_;
    bool* succeed_;
};

}  // namespace kavo::test
