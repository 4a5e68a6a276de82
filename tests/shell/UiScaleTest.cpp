// The scale presets, the automatic choice from the monitor, the manual file and the keys'
// steps, and the window sizes they give.
#include "UiScale.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include <cmath>

namespace {

using namespace kavo::shell;
using kavo::test::TempDir;

class Scale : public ::testing::Test {
protected:
    QString readFile() {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<none>");
    }
    void writeFile(const QByteArray& text) {
        QFile f(file);
        // A failed ASSERT returns only from this helper; the calling test carries on with whatever
        // the file held before.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    TempDir dir;
    // The member order matters: dir must exist before this path is built from it, and scale,
    // declared last, is built from file and ends before the lines its callback appends to.
    QString file = QString::fromStdString(dir.str()) + "/ui-scale.txt";
    QStringList lines;
    UiScale scale{file, [this](const QString& line) { lines << line; }};
};

TEST(SnapUiScale, TakesTheNearestPresetAndTheLowerOneOnATie) {
    // 1.125, 1.375 and 1.875 lie exactly halfway between two presets and have exact binary values,
    // so they are true ties: 1.125 gives 1.0, while 1.13 is already nearer to 1.25. Values outside
    // 1.0 to 2.0 take the preset at that end.
    const double cases[][2] = {{0.2, 1.0},  {1.0, 1.0},   {1.125, 1.0}, {1.13, 1.25}, {1.375, 1.25},
                               {1.5, 1.5},  {1.875, 1.75}, {1.9, 2.0},   {3.0, 2.0},   {-1, 1.0}};
    for (const auto& c : cases) EXPECT_EQ(snapUiScale(c[0]), c[1]) << c[0];
}

TEST_F(Scale, AutomaticScaleFollowsTheMonitorsScalingAndWidth) {
    // real is dpi / 96, ratio is ui / real, and the window is 1200 x 760 times ratio. For 240 DPI,
    // real is 2.5 and ui stops at the top preset 2.0, so ratio is 0.8 and the window 960 x 608.
    struct Case {
        unsigned dpi;
        int width;
        double real, ui, ratio;
        int w, h;
    } cases[] = {
        {96, 1920, 1.0, 1.0, 1.0, 1200, 760},
        {96, 3840, 1.0, 1.5, 1.5, 1800, 1140},
        {144, 3840, 1.5, 1.5, 1.0, 1200, 760},
        {120, 2560, 1.25, 1.25, 1.0, 1200, 760},
        {0, 1920, 1.0, 1.0, 1.0, 1200, 760},  // no DPI: unscaled
        {240, 2999, 2.5, 2.0, 0.8, 960, 608},
    };
    // One UiScale goes through all the rows, so each init must replace what the row before left
    // behind.
    for (const Case& c : cases) {
        lines.clear();
        EXPECT_DOUBLE_EQ(scale.init(c.dpi, c.width), c.ratio) << c.dpi << " " << c.width;
        EXPECT_DOUBLE_EQ(scale.realScale(), c.real);
        EXPECT_DOUBLE_EQ(scale.uiScale(), c.ui);
        EXPECT_DOUBLE_EQ(scale.autoScale(), c.ui);
        // The work area is far larger than any expected window, so the size comes from the ratio
        // alone and is not clipped.
        EXPECT_EQ(scaledWindowSize(scale.ratio(), QRect(0, 0, 10000, 10000)), QSize(c.w, c.h));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0], QString::asprintf("uiScale init real=%.3f device=%.3f physW=%d auto=%.0f%% use=%.0f%%", c.real,
                                              c.real, c.width, c.ui * 100, c.ui * 100));
    }
    // The zoom level of a 4K monitor without scaling: 1.2 to the power ln 1.5 / ln 1.2.
    scale.init(96, 3840);
    EXPECT_NEAR(std::log(scale.ratio()) / std::log(1.2), 2.2239, 1e-4);
}

TEST_F(Scale, ManualFileWinsWhenItHoldsAScaleInRange) {
    // 0.5 and 3 are accepted and then snapped to the end presets, whereas 0.4 and 4.5 are ignored.
    // Both 0.5 and 0.4 end at 1.0, so only the manual flag tells a used file from an ignored one.
    struct Case {
        QByteArray text;
        double ui;
        bool manual;
    } cases[] = {{"3", 2.0, true},     {"1.3", 1.25, true}, {"0.5", 1.0, true},  {"0.4", 1.0, false},
                 {"4.5", 1.0, false}, {"big", 1.0, false}, {"1.75\n", 1.75, true}, {"", 1.0, false}};
    for (const Case& c : cases) {
        writeFile(c.text);
        lines.clear();
        // This monitor gives an automatic scale of 1.0, which an ignored file must fall back to.
        scale.init(96, 1920);
        EXPECT_DOUBLE_EQ(scale.uiScale(), c.ui) << c.text.toStdString();
        EXPECT_DOUBLE_EQ(scale.autoScale(), 1.0);
        // value(0) yields an empty string when nothing was logged, where indexing would be out of
        // range.
        EXPECT_EQ(lines.value(0).endsWith(" (manual)"), c.manual) << lines.value(0).toStdString();
    }
    EXPECT_EQ(readFile(), "");  // read, never rewritten
}

TEST_F(Scale, KeysStepThroughThePresetsAndRememberTheChoice) {
    scale.init(96, 1920);
    lines.clear();
    EXPECT_FALSE(scale.step(-1));  // already the smallest: no file, no log
    EXPECT_EQ(readFile(), "<none>");
    EXPECT_TRUE(lines.isEmpty());

    // Every accepted step saves at once, as the shortest number: "1.5" and "2", with no trailing
    // zeros or newline.
    for (const char* expected : {"1.25", "1.5", "1.75", "2"}) {
        EXPECT_TRUE(scale.step(+1));
        EXPECT_EQ(readFile(), expected);
    }
    EXPECT_FALSE(scale.step(+1));
    // Four lines for five steps up: the refused one at the largest preset logs nothing.
    EXPECT_EQ(lines, (QStringList{"uiScale -> 125% (manual)", "uiScale -> 150% (manual)", "uiScale -> 175% (manual)",
                                  "uiScale -> 200% (manual)"}));
    // This step down also saves, which is why the second UiScale below starts at 1.75 and not at
    // 2.
    EXPECT_TRUE(scale.step(-1));
    EXPECT_DOUBLE_EQ(scale.uiScale(), 1.75);

    // A new start reads the choice back; Ctrl+0 deletes it and goes back to the automatic scale.
    UiScale again(file, [this](const QString& line) { lines << line; });
    again.init(96, 1920);
    EXPECT_DOUBLE_EQ(again.uiScale(), 1.75);
    lines.clear();
    again.resetToAuto();
    EXPECT_DOUBLE_EQ(again.uiScale(), 1.0);
    EXPECT_EQ(readFile(), "<none>");
    again.resetToAuto();  // without a file: still applied and logged
    EXPECT_EQ(lines, (QStringList{"uiScale -> auto 100%", "uiScale -> auto 100%"}));
}

TEST_F(Scale, FollowsAMonitorChangeKeepingAManualChoice) {
    scale.init(96, 1920);
    lines.clear();
    EXPECT_FALSE(scale.follow(96, 1920));  // unchanged
    EXPECT_FALSE(scale.follow(0, 3840));   // no DPI: this run ends
    // The DPI is the same as before; the wider monitor alone raises the automatic scale from 1.0
    // to 1.5.
    EXPECT_TRUE(scale.follow(96, 3840));
    EXPECT_DOUBLE_EQ(scale.uiScale(), 1.5);
    EXPECT_EQ(lines, QStringList{"uiScale follow: real 100% physW=3840 -> ui 150%"});

    EXPECT_TRUE(scale.step(+1));  // manual 1.75
    lines.clear();
    // 192 DPI makes the real scale 2.0, so the ratio drops to 1.75 / 2.0 = 0.875. The call returns
    // true although the UI scale stays, because the ratio has changed.
    EXPECT_TRUE(scale.follow(192, 3840));
    EXPECT_DOUBLE_EQ(scale.uiScale(), 1.75);  // kept; only the ratio follows the new scaling
    EXPECT_DOUBLE_EQ(scale.ratio(), 1.75 / 2.0);
    EXPECT_DOUBLE_EQ(scale.autoScale(), 1.5);  // not recomputed
    EXPECT_TRUE(lines.isEmpty());
}

TEST(ScaledWindow, KeepsItsCentreWithinTheWorkArea) {
    const QRect area(0, 0, 1280, 720);
    // 760 does not fit into a height of 720, so only the height is cut; the ratio is not reduced
    // to keep the proportions.
    EXPECT_EQ(scaledWindowSize(1.0, area), QSize(1200, 720));
    EXPECT_EQ(scaledWindowSize(1.25, QRect(0, 0, 4000, 3000)), QSize(1500, 950));
    // In the first row the centre is (700, 480), so a 1500 x 950 window would start at (-50, 5),
    // and x is moved to 0. In the second, centring gives (2700, 1610), but the last start that
    // fits is (3840 - 1200, 2100 - 760) = (2640, 1340).
    struct Case {
        QRect bounds;
        double ratio;
        QRect area, expected;
    } cases[] = {
        {{100, 100, 1200, 760}, 1.25, {0, 0, 3840, 2100}, {0, 5, 1500, 950}},      // around its centre, not past the start
        {{3000, 1800, 600, 380}, 1.0, {0, 0, 3840, 2100}, {2640, 1340, 1200, 760}}, // nor past the end
        {{10, 10, 1200, 760}, 1.0, {1920, 0, 1280, 720}, {1920, 0, 1200, 720}},    // another monitor's area
        {{0, 0, 1199, 759}, 1.0, {-100, -100, 4000, 4000}, {0, 0, 1200, 760}},    // half pixels truncate toward 0
    };
    for (const Case& c : cases) EXPECT_EQ(scaledWindowBounds(c.bounds, c.ratio, c.area), c.expected);
}

}  // namespace
