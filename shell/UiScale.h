#pragma once
// The user-interface scale: one of five presets, chosen from the monitor's scaling and width
// or set by the user (kept in ui-scale.txt). `uiScale` is the page's physical pixels per CSS
// pixel; the window is the 1200 x 760 base size times `uiScale` in physical pixels.
// Pure state: the caller measures the screen and applies the zoom and the window size.

#include <QRect>
#include <QString>

#include <functional>

namespace kavo::shell {

inline constexpr double kUiScalePresets[] = {1.0, 1.25, 1.5, 1.75, 2.0};
inline constexpr int kBaseWidth = 1200;
inline constexpr int kBaseHeight = 760;

// The nearest preset; on a tie the lower one.
double snapUiScale(double x);

// <LOCALAPPDATA>/KavoStudio/ui-scale.txt (the folder is made when missing).
QString uiScaleFilePath();

// The manual scale in the file, or 0 when it is missing, not a number or outside 0.5..4.
double readManualUiScale(const QString& path);
// x <= 0 deletes the file; otherwise writes x ("1.25", "2"), no line end.
void writeManualUiScale(const QString& path, double x);

// The window size for a scale ratio, kept within the work area.
QSize scaledWindowSize(double ratio, const QRect& workArea);
// `bounds` resized to the scale ratio around its centre, then moved into the work area.
QRect scaledWindowBounds(const QRect& bounds, double ratio, const QRect& workArea);

class UiScale {
public:
    using Log = std::function<void(const QString&)>;
    UiScale(QString manualFile, Log log);

    // First computation from the monitor's DPI (96 = no scaling) and physical width; returns the
    // window-size ratio uiScale / realScale.
    double init(unsigned dpi, int physicalWidth);
    // A later measurement; true when the zoom and the window size must be applied again.
    bool follow(unsigned dpi, int physicalWidth);
    // Ctrl+plus (+1) and Ctrl+minus (-1); true when the scale changed.
    bool step(int step);
    // Ctrl+0: back to the automatic scale (always applied again).
    void resetToAuto();

    double uiScale() const { return uiScale_; }
    double realScale() const { return realScale_; }
    double autoScale() const { return autoScale_; }
    // CSS pixel to device-independent pixel: the browser zoom and the window-size ratio.
    double ratio() const { return realScale_ > 0 ? uiScale_ / realScale_ : 1.0; }

private:
    double automaticFor(int physicalWidth) const;

    QString manualFile_;
    Log log_;
    double realScale_ = 1.0;
    double uiScale_ = 1.0;
    double autoScale_ = 1.0;
    unsigned lastDpi_ = 0;
    int lastPhysicalWidth_ = 0;
};

}  // namespace kavo::shell
