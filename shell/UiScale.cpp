/*
 * Works out the page's scale from the measured screen or the user's file and turns it into window
 * sizes. init() must come first: it records the screen, the automatic scale and the scale in use.
 * follow() then reacts to a changed measurement, while step() and resetToAuto() change the choice
 * and the file with it. Callers read ratio() afterwards to apply the result.
 */
#include "UiScale.h"

#include "common/FolderRootsQt.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace kavo::shell {

namespace {

// Wide monitors (4K and up) start at 150 % even without system scaling.
constexpr int kWideMonitor = 3000;
constexpr double kWideBase = 1.5;

}  // namespace

double snapUiScale(double x) {
    // The strict comparison keeps the earlier preset on a tie: 1.375 is 0.125 from both 1.25 and
    // 1.5 and gives 1.25.
    double best = kUiScalePresets[0];
    for (double preset : kUiScalePresets)
        if (std::abs(preset - x) < std::abs(best - x)) best = preset;
    return best;
}

QString uiScaleFilePath() {
    const QString folder = roots::qt::localProductDir();
    QDir().mkpath(folder);
    return folder + "/ui-scale.txt";
}

double readManualUiScale(const QString& path) {
    std::ifstream in(path.toStdString());
    double x = 0;
    if (!(in >> x)) return 0;
    return x >= 0.5 && x <= 4 ? x : 0;
}

void writeManualUiScale(const QString& path, double x) {
    if (x <= 0) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(QByteArray::number(x, 'g', 6));
}

QSize scaledWindowSize(double ratio, const QRect& workArea) {
    return {std::min(workArea.width(), int(std::lround(ratio * kBaseWidth))),
            std::min(workArea.height(), int(std::lround(ratio * kBaseHeight)))};
}

QRect scaledWindowBounds(const QRect& bounds, double ratio, const QRect& workArea) {
    const QSize size = scaledWindowSize(ratio, workArea);
    const auto place = [](int from, int extent, int length, int areaFrom, int areaLength) {
        // Growing from 1200 to 1500 at x 100 gives 100 - 150 = -50, which is raised to the area's
        // edge at 0. The size is already capped to the area, so the shift on the next line cannot
        // pass that edge.
        int at = std::max(from + (extent - length) / 2, areaFrom);
        if (at + length > areaFrom + areaLength) at = areaFrom + areaLength - length;
        return at;
    };
    return {place(bounds.x(), bounds.width(), size.width(), workArea.x(), workArea.width()),
            place(bounds.y(), bounds.height(), size.height(), workArea.y(), workArea.height()), size.width(),
            size.height()};
}

UiScale::UiScale(QString manualFile, Log log) : manualFile_(std::move(manualFile)), log_(std::move(log)) {}

double UiScale::automaticFor(int physicalWidth) const {
    // Reads realScale_, so callers set it first. A 3840 wide screen gets 1.5 at 96 DPI but 2.0 at
    // 192, where the system scaling is larger.
    const double base = physicalWidth < kWideMonitor ? 1.0 : kWideBase;
    return snapUiScale(std::max(base, realScale_));
}

double UiScale::init(unsigned dpi, int physicalWidth) {
    lastDpi_ = dpi;
    lastPhysicalWidth_ = physicalWidth;
    realScale_ = dpi == 0 ? 1.0 : dpi / 96.0;
    autoScale_ = automaticFor(physicalWidth);
    const double manual = readManualUiScale(manualFile_);
    uiScale_ = manual > 0 ? snapUiScale(manual) : autoScale_;
    log_(QString::asprintf("uiScale init real=%.3f device=%.3f physW=%d auto=%.0f%% use=%.0f%%%s", realScale_,
                           realScale_, physicalWidth, autoScale_ * 100, uiScale_ * 100,
                           manual > 0 ? " (manual)" : ""));
    return ratio();
}

bool UiScale::follow(unsigned dpi, int physicalWidth) {
    if (dpi == 0) return false;
    if (dpi == lastDpi_ && physicalWidth == lastPhysicalWidth_) return false;
    lastDpi_ = dpi;
    lastPhysicalWidth_ = physicalWidth;
    realScale_ = dpi / 96.0;
    // A manual scale stays, but realScale_ has moved and ratio() with it, so the caller must still
    // reapply: manual 1.5 going from 96 to 144 DPI changes the ratio from 1.5 to 1.
    if (readManualUiScale(manualFile_) > 0) return true;
    uiScale_ = autoScale_ = automaticFor(physicalWidth);
    log_(QString::asprintf("uiScale follow: real %.0f%% physW=%d -> ui %.0f%%", realScale_ * 100, physicalWidth,
                           uiScale_ * 100));
    return true;
}

bool UiScale::step(int step) {
    const auto* at = std::find(std::begin(kUiScalePresets), std::end(kUiScalePresets), snapUiScale(uiScale_));
    const int last = int(std::size(kUiScalePresets)) - 1;
    // Clamping holds the index at the ends, so a step up from 2.0 finds the same preset, returns
    // false and leaves the file alone.
    const int i = std::clamp(int(at - std::begin(kUiScalePresets)) + step, 0, last);
    const double preset = kUiScalePresets[i];
    if (std::abs(preset - uiScale_) < 1e-6) return false;
    uiScale_ = preset;
    writeManualUiScale(manualFile_, preset);
    log_(QString::asprintf("uiScale -> %.0f%% (manual)", uiScale_ * 100));
    return true;
}

void UiScale::resetToAuto() {
    // Deleting the file makes the next init() start from the automatic scale too.
    writeManualUiScale(manualFile_, 0);
    uiScale_ = autoScale_;
    log_(QString::asprintf("uiScale -> auto %.0f%%", uiScale_ * 100));
}

}  // namespace kavo::shell
