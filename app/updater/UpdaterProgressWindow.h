#pragma once
// The small card KavoUpdater shows on top of everything while it applies an update: logo, title,
// progress bar and one status line. The apply worker drives it only through the six operations
// below, each of which may be called from any thread and posts its work to the card's thread.

#include "ApplyProgress.h"
#include "UpdaterLanguage.h"

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace kavo::updaterapp {

class UpdaterProgressWindow : public QWidget, public ApplyProgress {
    Q_OBJECT
public:
    explicit UpdaterProgressWindow(UiLanguage language = processUiLanguage());
    ~UpdaterProgressWindow() override;

    void setTotalSteps(int steps) override;
    void showBusy(const QString& status) override;
    void setDownloadProgress(double fraction, const QString& status) override;
    void completeStep(const QString& status) override;
    void showSuccess(const QString& text) override;
    void showError(const QString& text) override;

private:
    template <typename F>
    void post(F&& work);
    void setStatus(const QString& status);

    QLabel* logoLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    int totalSteps = 1;
    int completedSteps = 0;
    double stepFraction = 0.0;
    UiLanguage language_;
};

}  // namespace kavo::updaterapp
