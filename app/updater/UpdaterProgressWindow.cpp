/*
 * Builds the card once in the constructor, then changes it only through closures queued on the
 * card's own thread. Because the step counters and widgets are touched nowhere else, they need no
 * lock. The bar has two modes: a range of 0 to 0 is busy, a range of 0 to 1000 shows the finished
 * steps plus the fraction of the current one. A caller sets the step total first, reports progress
 * and completes each step, and ends with success or error.
 */
#include "UpdaterProgressWindow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace kavo::updaterapp {
namespace {

// The names after # are the object names set in the constructor; changing one side alone silently
// drops the style.
constexpr auto kCardStyle =
    "#card{background:#1b1b1b;border:1px solid rgba(255,255,255,0.08);border-radius:14px;}"
    "QLabel{color:#e5e5e5;background:transparent;}"
    "QLabel#title{font-size:15px;font-weight:600;color:#ffffff;}"
    "QLabel#status{font-size:12px;color:#9a9a9a;}"
    "QProgressBar{background:#2a2a2a;border:none;border-radius:4px;height:8px;}"
    "QProgressBar::chunk{background:#3b82f6;border-radius:4px;}";

QString firstStatus(UiLanguage language) {
    return localizedText(language, QStringLiteral("Preparing update…"), QStringLiteral("Preparando la actualización…"),
                         QStringLiteral("正在准备更新…"), QStringLiteral("正在準備更新…"));
}

}  // namespace

UpdaterProgressWindow::UpdaterProgressWindow(UiLanguage language) : QWidget(nullptr), language_(language) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The window itself stays see-through and the inner card paints the background, so the rounded
    // corners don't sit in an opaque rectangle.
    setAttribute(Qt::WA_TranslucentBackground);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("card"));
    // Lets a plain QWidget paint the background and border that the style sheet gives it.
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QString::fromLatin1(kCardStyle));
    outer->addWidget(card);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 26, 28, 24);
    layout->setSpacing(14);

    logoLabel = new QLabel(card);
    logoLabel->setAlignment(Qt::AlignCenter);
    const QPixmap logo(QStringLiteral(":/updater/logo.png"));
    // A logo that can't be loaded leaves an empty label, and the card works without it.
    if (!logo.isNull()) logoLabel->setPixmap(logo.scaledToWidth(150, Qt::SmoothTransformation));
    layout->addWidget(logoLabel);

    auto* title = new QLabel(localizedText(language_, QStringLiteral("Updating KavoStudio…"),
                                           QStringLiteral("Actualizando KavoStudio…"), QStringLiteral("正在更新 KavoStudio…"),
                                           QStringLiteral("正在更新 KavoStudio…")),
                             card);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    progressBar = new QProgressBar(card);
    progressBar->setTextVisible(false);
    // An empty range is Qt's busy animation. The progress and error code below tests maximum() ==
    // 0 to recognise this state.
    progressBar->setRange(0, 0);
    layout->addWidget(progressBar);

    statusLabel = new QLabel(card);
    statusLabel->setObjectName(QStringLiteral("status"));
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setText(firstStatus(language_));
    layout->addWidget(statusLabel);

    setFixedWidth(360);
    // Without a screen the position is left to the platform. adjustSize() comes first because
    // centring needs the final height; the fixed width of 360 puts the left edge 180 left of the
    // centre.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        adjustSize();
        const QRect area = screen->availableGeometry();
        move(area.center().x() - width() / 2, area.center().y() - height() / 2);
    }
}

UpdaterProgressWindow::~UpdaterProgressWindow() = default;

// Queued on the card's thread whoever calls; calls keep their order.
template <typename F>
void UpdaterProgressWindow::post(F&& work) {
    // Work is queued even for a caller already on the card's thread, so it can't overtake earlier
    // calls. Closures must capture their values, since the caller may be gone when they run.
    QMetaObject::invokeMethod(this, std::forward<F>(work), Qt::QueuedConnection);
}

// An empty text keeps the line already shown. It touches the label directly, so it may run only
// inside posted work.
void UpdaterProgressWindow::setStatus(const QString& status) {
    if (!status.isEmpty()) statusLabel->setText(status);
}

void UpdaterProgressWindow::setTotalSteps(int steps) {
    post([this, steps] {
        // Totals below 2, zero and negatives included, count as one step, which keeps the later
        // division valid.
        totalSteps = steps >= 2 ? steps : 1;
        completedSteps = 0;
        stepFraction = 0.0;
        progressBar->setRange(0, 0);
        statusLabel->setText(firstStatus(language_));
    });
}

void UpdaterProgressWindow::showBusy(const QString& status) {
    post([this, status] {
        // Only the current step's fraction is dropped; completed steps stay, so the next download
        // report resumes from them.
        stepFraction = 0.0;
        progressBar->setRange(0, 0);
        setStatus(status);
    });
}

void UpdaterProgressWindow::setDownloadProgress(double fraction, const QString& status) {
    post([this, fraction, status] {
        stepFraction = std::clamp(fraction, 0.0, 1.0);
        // With 4 steps, 1 completed and half of the next downloaded, (1 + 0.5) / 4 gives 0.375 and
        // the bar shows 375 of 1000. The outer clamp holds the bar at full if more steps complete
        // than were announced.
        const double overall = std::clamp((completedSteps + stepFraction) / (totalSteps < 2 ? 1 : totalSteps), 0.0, 1.0);
        if (progressBar->maximum() == 0) progressBar->setRange(0, 1000);
        progressBar->setValue(static_cast<int>(overall * 1000 + 0.5));
        setStatus(status);
    });
}

void UpdaterProgressWindow::completeStep(const QString& status) {
    post([this, status] {
        // The bar is not moved here; the new count shows with the next download report.
        ++completedSteps;
        stepFraction = 0.0;
        setStatus(status);
    });
}

void UpdaterProgressWindow::showSuccess(const QString& text) {
    post([this, text] {
        completedSteps = totalSteps;
        stepFraction = 0.0;
        progressBar->setRange(0, 1000);
        progressBar->setValue(1000);
        statusLabel->setStyleSheet(QStringLiteral("color:#4ade80;"));
        statusLabel->setText(text);
    });
}

void UpdaterProgressWindow::showError(const QString& text) {
    post([this, text] {
        // A bar that was busy has no value yet and shows empty.
        const int value = progressBar->maximum() == 0 ? 0 : progressBar->value();
        progressBar->setRange(0, 1000);
        progressBar->setValue(value);
        statusLabel->setStyleSheet(QStringLiteral("color:#f87171;"));
        statusLabel->setText(text);
    });
}

}  // namespace kavo::updaterapp
