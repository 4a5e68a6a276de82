#pragma once
// How the agent starts KavoUpdater for an install: directly when the install folder belongs to
// the user (nothing needs more rights), else through pkexec, which asks for them.

#include <QString>
#include <QStringList>

#include <memory>

namespace kavo::device {

class IUpdaterLauncher {
public:
    virtual ~IUpdaterLauncher() = default;
    // Starts `program` detached in `workingDir`; false with a readable text when it could not.
    virtual bool start(const QString& program, const QStringList& arguments, const QString& workingDir,
                       QString* error) = 0;
};

std::unique_ptr<IUpdaterLauncher> createUpdaterLauncher();

}  // namespace kavo::device
