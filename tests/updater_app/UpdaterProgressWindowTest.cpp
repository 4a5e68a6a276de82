/*
 * Drives the updater's progress card and reads the result back from its child widgets. The bar
 * joins finished steps and the progress of the current download into one value out of 1000, while
 * a maximum of 0 stands for the busy state. Calls may come from a worker thread, so the tests run
 * the event loop before they read the bar or the status line. The last test renders the card in
 * four languages and saves the pictures.
 */
#include "UpdaterProgressWindow.h"

#include "TempRoots.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QThread>

#include <gmock/gmock.h>

using namespace kavo::updaterapp;

namespace {

// Finds the widgets by type or object name on every call, with no access to the window's members.
// Renaming the "status" or "title" object would make findChild return null and the tests crash.
struct Card {
    UpdaterProgressWindow window{UiLanguage::English};
    QProgressBar* bar() { return window.findChild<QProgressBar*>(); }
    QLabel* status() { return window.findChild<QLabel*>("status"); }
    QLabel* title() { return window.findChild<QLabel*>("title"); }
    // Runs the queued updates; checks made before it could still see the old state.
    void settle() { QCoreApplication::processEvents(); }
};

}  // namespace

TEST(UpdaterProgressWindow, BarAndStatusLine) {
    Card card;
    EXPECT_EQ(card.window.width(), 360);
    EXPECT_TRUE(card.window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Without a name, findChild returns the first label it meets, so the logo has to come before
    // the title and status labels.
    EXPECT_FALSE(card.window.findChild<QLabel*>()->pixmap().isNull());  // the logo from the resources
    // With minimum and maximum both 0, Qt draws a moving busy bar with no value.
    EXPECT_EQ(card.bar()->maximum(), 0);
    EXPECT_EQ(card.status()->text(), QStringLiteral("Preparing update…"));

    // 0 or 1 steps count as one.
    card.window.setTotalSteps(0);
    card.window.setDownloadProgress(0.5, {});
    card.settle();
    EXPECT_EQ(card.bar()->value(), 500);

    card.window.setTotalSteps(4);
    card.window.completeStep("Downloaded a");
    card.settle();
    EXPECT_EQ(card.bar()->maximum(), 0);  // completing a step does not move the bar
    EXPECT_EQ(card.status()->text(), "Downloaded a");
    card.window.setDownloadProgress(0.5, "Downloading b... 1.0 / 2.0 MB");
    card.settle();
    EXPECT_EQ(card.bar()->maximum(), 1000);
    // One of 4 steps is done and the next is half way: (1 + 0.5) / 4 * 1000 = 375.
    EXPECT_EQ(card.bar()->value(), 375);
    EXPECT_EQ(card.status()->text(), "Downloading b... 1.0 / 2.0 MB");

    card.window.setDownloadProgress(7.0, {});  // limited, and an empty text keeps the line
    card.settle();
    // 7.0 is cut to 1.0, which gives (1 + 1) / 4 * 1000 = 500; below, -1.0 is raised to 0 and
    // leaves 250 for the finished step.
    EXPECT_EQ(card.bar()->value(), 500);
    EXPECT_EQ(card.status()->text(), "Downloading b... 1.0 / 2.0 MB");
    card.window.setDownloadProgress(-1.0, {});
    card.settle();
    EXPECT_EQ(card.bar()->value(), 250);

    // An error after a busy phase shows an empty bar and a red line.
    card.window.showBusy("Installing update files...");
    card.window.showError("Install failed");
    card.settle();
    // The range has to come back as well as the value, since a maximum of 0 would keep the bar in
    // its busy state.
    EXPECT_EQ(card.bar()->maximum(), 1000);
    EXPECT_EQ(card.bar()->value(), 0);
    EXPECT_EQ(card.status()->text(), "Install failed");
    EXPECT_EQ(card.status()->styleSheet(), "color:#f87171;");

    card.window.showSuccess("Update completed successfully.");
    card.settle();
    EXPECT_EQ(card.bar()->value(), 1000);
    EXPECT_EQ(card.status()->styleSheet(), "color:#4ade80;");
}

TEST(UpdaterProgressWindow, CallsFromTheWorkerArriveInOrder) {
    Card card;
    QThread* worker = QThread::create([&card] {
        card.window.setTotalSteps(10);
        for (int i = 0; i < 9; ++i) card.window.completeStep(QString("step %1").arg(i));
        card.window.setDownloadProgress(0.0, "last");
    });
    worker->start();
    // The GUI thread is blocked here, so a window method that waited for it would deadlock. The
    // calls have to be queued and are carried out in settle(). Waiting also keeps card alive for
    // as long as the worker refers to it.
    worker->wait();
    delete worker;
    card.settle();
    // Nine of 10 steps and no download progress: (9 + 0) / 10 * 1000 = 900. A lost step, or
    // progress handled ahead of the steps, would give less.
    EXPECT_EQ(card.bar()->value(), 900);
    EXPECT_EQ(card.status()->text(), "last");
}

// The card in each language, saved for a person to look at (KAVO_SCREENSHOT_DIR, else a
// temporary folder).
TEST(UpdaterProgressWindow, ScreenshotsInEachLanguage) {
    kavo::test::TempDir temp;
    // A variable that is set but empty counts as unset.
    const QString folder = qEnvironmentVariableIsEmpty("KAVO_SCREENSHOT_DIR") ? QString::fromStdString(temp.str())
                                                                                 : qEnvironmentVariable("KAVO_SCREENSHOT_DIR");
    QDir().mkpath(folder);
    const std::pair<UiLanguage, const char*> languages[] = {{UiLanguage::English, "en"},
                                                            {UiLanguage::Spanish, "es"},
                                                            {UiLanguage::SimplifiedChinese, "zh-Hans"},
                                                            {UiLanguage::TraditionalChinese, "zh-Hant"}};
    // Kept in the order of languages, because i walks through both together.
    const QString titles[] = {QStringLiteral("Updating KavoStudio…"), QStringLiteral("Actualizando KavoStudio…"),
                              QStringLiteral("正在更新 KavoStudio…"), QStringLiteral("正在更新 KavoStudio…")};
    int i = 0;
    for (const auto& [language, name] : languages) {
        UpdaterProgressWindow window(language);
        EXPECT_EQ(window.findChild<QLabel*>("title")->text(), titles[i++]);
        window.show();
        window.setTotalSteps(6);
        window.completeStep({});
        window.setDownloadProgress(0.6, {});
        QCoreApplication::processEvents();
        const QImage shot = window.grab().toImage();
        // grab() returns device pixels, so this equals the window's width at a display scale of 1.
        EXPECT_EQ(shot.width(), 360);
        EXPECT_TRUE(shot.save(folder + QStringLiteral("/updater-progress-%1.png").arg(name)));
    }
}
