#pragma once
// What an apply shows of its progress: the operations of the progress card, which implements
// them. The apply worker calls them from its own thread; each returns at once.

#include <QString>

namespace kavo::updaterapp {

class ApplyProgress {
public:
    virtual ~ApplyProgress() = default;

    virtual void setTotalSteps(int steps) = 0;
    virtual void showBusy(const QString& status) = 0;
    virtual void setDownloadProgress(double fraction, const QString& status) = 0;
    virtual void completeStep(const QString& status) = 0;
    virtual void showSuccess(const QString& text) = 0;
    virtual void showError(const QString& text) = 0;
};

}  // namespace kavo::updaterapp
