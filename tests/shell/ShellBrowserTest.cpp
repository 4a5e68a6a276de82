// The window and its browser client in this process, offscreen, against the real staged
// KavoAgent: the start page with the agent's port and token and the pages the agent opens after
// it, the page bridge, the log and its masking, the window's origin, the scale keys, the
// draggable regions and the reload after a crashed renderer.
#include "UiClient.h"
#include "UiWindow.h"

#include "BrowserTestSupport.h"
#include "StagedProgram.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <csignal>

namespace {

using namespace kavo::shell;
using kavo::test::evaluate;
using kavo::test::q;
using kavo::test::StagedProgram;
using kavo::test::readText;
using kavo::test::waitFor;

// Fixture that leaves the client knowing a running agent but with no page loaded, so a test can
// still install hooks such as setTrayAvailable or setStartMove before it calls
// startAndWaitUntilShown.
class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        program.start("KavoAgent");
        agent = program.waitForEndpoint();
        // Without an endpoint there is nothing to load. A failed ASSERT in SetUp skips the test
        // body but still runs TearDown, which therefore has to cope with a null client and window.
        ASSERT_GT(agent.wsPort, 0);
        client = std::make_unique<UiClient>(logPath, &profile);
        // Links meant for the desktop browser are recorded in `opened` instead of being launched,
        // so the origin test can check which ones came and in what order.
        client->page()->setOpenExternal([this](const QUrl& url) { opened << url; });
        window = std::make_unique<UiWindow>(client.get());
        client->setAgent(QString::fromStdString(agent.httpBase), QString::fromStdString(agent.token));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "shell log:\n" << shellLog().toStdString() << "agent log:\n" << program.log("agent").toStdString();
        // The window was built on a raw pointer to the client, so it goes first.
        window.reset();
        client.reset();
    }

    // Starts the page and returns once the picker has finished loading. The ASSERTs end only this
    // helper, not the calling test, which carries on with its own checks after a timeout.
    void startAndWaitUntilShown() {
        client->start(agent.startUrl());
        ASSERT_TRUE(waitFor([&] { return client->isShown(); }, 60000));
        // The agent opens its picker only for a page that connected with the right token.
        ASSERT_TRUE(waitFor([&] { return showing(StagedProgram::kPickerPath); }, 60000)) << shellLog().toStdString();
    }
    // Compares the path alone, so the port and token in the fragment do not matter, and waits out
    // a running load so that scripts do not meet a half-loaded document.
    bool showing(const char* path) const { return client->page()->url().path() == path && !client->page()->isLoading(); }
    // Successful loads since the log began, the start page and the picker included. Tests
    // therefore remember the count before an action and wait for it to grow.
    int loads() const { return shellLog().count("loadEnd status=200"); }
    // Results are compared as text: a list length of 1 comes back as "1".
    QString text(const QString& script) { return evaluate(view(), script).toString(); }
    // Reads the whole file afresh on each call, which lets waitFor poll for lines still to be
    // written.
    QString shellLog() const { return readText(logPath); }
    QWebEngineView& view() { return *window->view(); }

    // Runs a cefQuery in the page and waits for its answer: "ok:<response>" or "fail:<code>:<message>".
    QString query(const QString& request) {
        // The answer is cleared first so that an earlier query's result cannot pass for this one.
        // The request is pasted between single quotes and must not contain any itself.
        evaluate(view(), QStringLiteral("window.__answer = null; cefQuery({request: '%1',"
                                        " onSuccess: function (r) { window.__answer = 'ok:' + r; },"
                                        " onFailure: function (c, m) { window.__answer = 'fail:' + c + ':' + m; }});")
                             .arg(request));
        // The null set above turns into an empty string, so polling goes on until a callback has
        // stored its "ok:" or "fail:" text. After a timeout the empty string is returned and
        // matches no expected answer.
        QString answer;
        waitFor([&] {
            answer = evaluate(view(), "window.__answer").toString();
            return !answer.isEmpty();
        });
        return answer;
    }

    void saveScreenshot(const QString& name) {
        waitFor([] { return false; }, 800);  // let the page finish drawing
        const QString folder = qEnvironmentVariable("KAVO_SCREENSHOT_DIR", QDir::tempPath());
        const QImage image = window->grab().toImage();
        EXPECT_FALSE(image.isNull());
        image.save(folder + "/" + name + ".png");
    }

    // Declared first because logPath is built from its folder roots. Members are destroyed in
    // reverse order, so the temporary folders and the agent outlast the client and the window.
    kavo::test::StagedProgram program;
    kavo::test::EndpointValues agent;
    QString logPath = q(program.roots.base() / "cefui.log");
    // The client is given a pointer to this profile, so it must stay declared before `client` and
    // be destroyed after it.
    QWebEngineProfile profile;  // off the record: nothing of this test stays on disk
    std::unique_ptr<UiClient> client;
    std::unique_ptr<UiWindow> window;
    QList<QUrl> opened;
};

TEST_F(ShellWindow, ShowsTheAgentsStartPageWithItsPortAndToken) {
    EXPECT_FALSE(window->isVisible());  // hidden until the page has loaded
    EXPECT_EQ(window->windowTitle(), "KAVO Studio");
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window->windowIcon().availableSizes().isEmpty());
    // The base size within the work area, centred on it.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->size(), scaledWindowSize(1.0, area));
    // One pixel of slack for integer rounding. In an area 801 wide the centre is 400, while a
    // window 700 wide placed at 50 ends at 749 and has its centre at 399.
    EXPECT_LE((window->geometry().center() - area.center()).manhattanLength(), 1);
    startAndWaitUntilShown();
    EXPECT_TRUE(window->isVisible());

    // The picker carries the start page's port and token on.
    const QString fragment = QStringLiteral("kavoWsPort=%1&kavoToken=%2").arg(agent.wsPort).arg(QString::fromStdString(agent.token));
    // An exact match: port first, then token, and nothing else in the fragment.
    EXPECT_EQ(client->page()->url().fragment(), fragment);

    const QString log = shellLog();
    EXPECT_TRUE(log.contains("] === CefUiClient start ===\n")) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("loadEnd status=200 url=%1ui/loading.html#kavoWsPort=%2&kavoToken=***")
                                 .arg(QString::fromStdString(agent.httpBase))
                                 .arg(agent.wsPort)));
    EXPECT_TRUE(log.contains(QStringLiteral("loadEnd status=200 url=%1plugins/devices/Shell/ui/index.html#kavoWsPort=%2&kavoToken=***")
                                 .arg(QString::fromStdString(agent.httpBase))
                                 .arg(agent.wsPort)));
    // The picker is a second page load after the start page, yet the window is reported as shown
    // just once.
    EXPECT_EQ(log.count("window shown (first frame ready)"), 1);
    EXPECT_TRUE(log.contains("uiScale init real=1.000 device=1.000 physW="));
    // Covers the whole log, not only the two load lines checked above.
    EXPECT_FALSE(log.contains(QString::fromStdString(agent.token)));
}

TEST_F(ShellWindow, AStartPageThatFailsIsShownAtTheLatestAfterFiveSeconds) {
    // The token here is not the agent's, so the masked line expected below shows that masking goes
    // by the key kavoToken and not by a known value.
    client->start(QUrl(QString::fromStdString(agent.httpBase) + "ui/missing.html#kavoWsPort=1&kavoToken=secret"));
    ASSERT_TRUE(waitFor([&] { return shellLog().contains("loadEnd status="); }, 60000));
    EXPECT_TRUE(shellLog().contains("loadEnd status=404 url=" + QString::fromStdString(agent.httpBase) +
                                    "ui/missing.html#kavoWsPort=1&kavoToken=***"))
        << shellLog().toStdString();
    // The 404 is already logged at this point, so the end of a failed load does not by itself show
    // the window.
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(waitFor([&] { return window->isVisible(); }, 30000));
    EXPECT_EQ(shellLog().count("window shown (first frame ready)"), 1);
}

TEST_F(ShellWindow, ShowsThePickerAndTheDevicePage) {
    startAndWaitUntilShown();
    // The rows are filled in by script after the page has loaded, so the picker being in place is
    // not enough. The one row is the simulated microphone that StagedProgram sets through
    // KAVO_DEVICE_FIXTURE.
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#devices li').length") == "1"; }, 30000));
    // The row names the device by its registered name and its model.
    EXPECT_EQ(text("document.querySelector('#devices li .name').textContent"), "TALUMAM1-001");
    EXPECT_TRUE(text("document.querySelector('#devices li .detail').textContent").contains("Taluma M1"));
    saveScreenshot("shell-picker");

    evaluate(view(), "document.querySelector('#devices li button.open').click()");
    ASSERT_TRUE(waitFor([&] { return showing(StagedProgram::kDevicePath); }, 30000)) << client->page()->url().toString().toStdString();
    // The units are built after the load too. Any element inside #units shows that the page has
    // received something to draw.
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#units *').length") != "0"; }, 30000));
    EXPECT_TRUE(client->page()->url().fragment().contains("kavoToken=" + QString::fromStdString(agent.token)));
    EXPECT_TRUE(window->isVisible());
    saveScreenshot("shell-device-page");
}

TEST_F(ShellWindow, PageBridgeCommandsTheWindow) {
    // Before the window exists, every request is refused the same way.
    UiClient windowless(q(program.roots.base() / "other.log"), &profile);
    // Called directly, without a page. The request counts as handled but not ok, with code 1,
    // which differs from an unknown request: that one reaches the page as code -1, as
    // "window:Close" does below.
    const QueryReply early = windowless.onQuery("window:maximize");
    EXPECT_TRUE(early.handled);
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.code, 1);
    EXPECT_EQ(early.message, "window not ready");

    client->setTrayAvailable([] { return true; });  // as on a desktop with a tray
    startAndWaitUntilShown();
    EXPECT_EQ(query("window:maximize"), "ok:ok");
    EXPECT_TRUE(waitFor([&] { return window->isMaximized(); }));
    // The same command toggles: the first call maximises and the second restores.
    EXPECT_EQ(query("window:maximize"), "ok:ok");
    EXPECT_TRUE(waitFor([&] { return !window->isMaximized(); }));
    EXPECT_EQ(query("window:minimize"), "ok:ok");
    EXPECT_TRUE(waitFor([&] { return window->isMinimized(); }));
    EXPECT_EQ(query("window:Close"), "fail:-1:The query has been canceled");  // compared exactly
    // The window is still minimised from the step before when it is hidden, so showFromTray
    // further down has to undo both states.
    EXPECT_EQ(query("window:close"), "ok:ok");
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(shellLog().contains("window hidden to tray"));

    // A later load of the page does not show the hidden window again; a second start does.
    const int before = loads();
    client->page()->triggerAction(QWebEnginePage::Reload);
    EXPECT_TRUE(waitFor([&] { return loads() > before; }));
    EXPECT_FALSE(window->isVisible());
    client->showFromTray();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(shellLog().contains("window shown from tray"));
}

// Where the desktop shows no tray (as on the offscreen platform), ✕ minimises the window: it
// stays on the task bar, and a second start brings it back.
TEST_F(ShellWindow, WithoutATrayCloseMinimisesTheWindow) {
    startAndWaitUntilShown();
    // Checks the premise of this test. No setTrayAvailable hook is installed here, unlike in the
    // tests that expect the window to hide.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(query("window:close"), "ok:ok");
    EXPECT_TRUE(waitFor([&] { return window->isMinimized(); }));
    // Qt counts a minimised window as visible, which tells this outcome apart from hiding to the
    // tray.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(shellLog().contains("window minimised (no system tray)"));
    EXPECT_FALSE(shellLog().contains("window hidden to tray"));
    client->showFromTray();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

// The pages' own title bar against the real window, and the away banner against the real agent:
// it goes when the agent is killed and the controls with it; once an agent runs again and the
// window is pointed at it (as its endpoint watchdog does), the page is back without the banner.
TEST_F(ShellWindow, TheTitleBarCommandsTheWindowAndThePageFollowsTheAgent) {
    client->setTrayAvailable([] { return true; });
    startAndWaitUntilShown();
    ASSERT_TRUE(waitFor([&] { return text("document.querySelectorAll('#devices li').length") == "1"; }, 30000));
    // Clicks the page's own button, so the command travels through the page's script and the
    // bridge instead of being sent by query().
    const auto press = [&](const char* command) {
        evaluate(view(), QStringLiteral("document.querySelector('.kavo-titlebar [data-window=%1]').click(); true").arg(command));
    };
    press("maximize");
    EXPECT_TRUE(waitFor([&] { return window->isMaximized(); }));
    press("maximize");
    EXPECT_TRUE(waitFor([&] { return !window->isMaximized(); }));
    press("minimize");
    EXPECT_TRUE(waitFor([&] { return window->isMinimized(); }));
    window->showNormal();
    EXPECT_EQ(text("String(document.getElementById('kavo-banner').hidden)"), "true");
    EXPECT_EQ(text("String(document.getElementById('page').disabled)"), "false");

    // SIGKILL gives the agent no chance to say goodbye: the page has to notice the lost connection
    // by itself.
    ASSERT_EQ(::kill(agent.pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('kavo-banner').hidden)") == "false"; }, 15000));
    EXPECT_TRUE(text("document.getElementById('kavo-banner').textContent").contains("not running"));
    EXPECT_EQ(text("String(document.getElementById('page').disabled)"), "true");
    // Asked through the :disabled selector because a button inside a disabled fieldset matches it
    // while its own disabled property stays false.
    EXPECT_EQ(text("String(document.querySelector('#devices button.open').matches(':disabled'))"), "true");
    saveScreenshot("shell-picker-agent-gone");

    program.start("KavoAgent");
    // The killed agent's endpoint file may still be there, so the old pid is passed to skip it
    // until the new agent has written its own.
    const kavo::test::EndpointValues next = program.waitForEndpoint(agent.pid);
    ASSERT_GT(next.wsPort, 0);
    // The same order as in SetUp and start: the client learns the agent's address and token before
    // a page of that agent is loaded.
    client->setAgent(QString::fromStdString(next.httpBase), QString::fromStdString(next.token));
    client->page()->load(next.startUrl());
    // Both agents serve the picker under the same path, so the path alone could be met by the page
    // still on screen. That page shows its banner, so a hidden banner together with a filled list
    // means the new one.
    ASSERT_TRUE(waitFor([&] {
        return showing(StagedProgram::kPickerPath) && text("String(document.getElementById('kavo-banner').hidden)") == "true" &&
               text("document.querySelectorAll('#devices li').length") == "1";
    }, 60000)) << shellLog().toStdString();
    EXPECT_EQ(text("String(document.getElementById('page').disabled)"), "false");

    // The device page of the agent that came back shows its settings, and the banner when it goes too.
    evaluate(view(), "document.querySelector('#devices li button.open').click()");
    ASSERT_TRUE(waitFor([&] { return showing(StagedProgram::kDevicePath); }, 30000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('page').hidden)") == "false"; }, 30000));
    EXPECT_EQ(text("String(document.getElementById('master').disabled)"), "false");
    ASSERT_EQ(::kill(next.pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('kavo-banner').hidden)") == "false"; }, 15000));
    EXPECT_EQ(text("String(document.getElementById('page').disabled)"), "true");
    // This reads the control's own property, which a disabled ancestor would not change, so the
    // page must have set it on the control itself.
    EXPECT_EQ(text("String(document.getElementById('master').disabled)"), "true");
    saveScreenshot("shell-device-page-agent-gone");

    // The title bar still works with the agent gone, since window commands go from the page to the
    // client. With a tray reported as available, close hides the window.
    press("close");
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }));
}

TEST_F(ShellWindow, CrashedRendererIsReloaded) {
    startAndWaitUntilShown();
    const qint64 renderer = client->page()->renderProcessPid();
    ASSERT_GT(renderer, 0);
    // The crashed page's address may still read as the picker, so only a higher load count proves
    // that the reload took place.
    const int before = loads();
    ::kill(pid_t(renderer), SIGKILL);
    EXPECT_TRUE(waitFor([&] { return shellLog().contains("renderProcessTerminated status="); }));
    EXPECT_TRUE(waitFor([&] { return loads() > before && showing(StagedProgram::kPickerPath); }, 60000)) << shellLog().toStdString();
    EXPECT_NE(client->page()->renderProcessPid(), renderer);
    EXPECT_EQ(query("window:maximize"), "ok:ok");  // the new renderer has the bridge too
}

TEST_F(ShellWindow, ConsoleLinesAreLoggedWithTheTokenMasked) {
    startAndWaitUntilShown();
    // kavoToken is the last key of the fragment, so everything after it is the token. The line
    // then carries the token twice: under the plain key `token` and inside the page's address.
    evaluate(view(), "var t = location.hash.split('kavoToken=')[1];"
                     "console.log('socket ws://127.0.0.1:1/?token=' + t + ' from ' + location.href);"
                     "console.error('plain error');");
    // This line is written second, so once it is in the log the first one is there as well.
    EXPECT_TRUE(waitFor([&] { return shellLog().contains("plain error"); }));
    const QString log = shellLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[jsConsole][2] socket ws://127.0.0.1:1/?token=*** from %1plugins/devices/Shell/ui/index.html#kavoWsPort=%2&kavoToken=*** (")
                                 .arg(QString::fromStdString(agent.httpBase))
                                 .arg(agent.wsPort)))
        << log.toStdString();
    // The number in the second brackets follows the console level: 2 for console.log above, 4 for
    // console.error.
    EXPECT_TRUE(log.contains("[jsConsole][4] plain error ("));
    EXPECT_FALSE(log.contains(QString::fromStdString(agent.token)));
}

TEST_F(ShellWindow, StaysOnTheAgentsOriginAndSendsWebLinksToTheDesktopBrowser) {
    startAndWaitUntilShown();
    const QUrl start = client->page()->url();
    // Each leaves the page where it is; only http and https reach the desktop browser.
    evaluate(view(), "location.href = 'https://example.invalid/help?x=1';");
    evaluate(view(), "location.href = 'file:///etc/passwd';");
    evaluate(view(), "window.open('http://example.invalid/popup');");
    evaluate(view(), QStringLiteral("location.href = 'http://127.0.0.1:%1/ui/loading.html';").arg(agent.wsPort));  // another port
    // Four attempts but three entries: the file address is dropped. The loopback address is passed
    // on because a different port makes a different origin, even on the same host.
    EXPECT_TRUE(waitFor([&] { return opened.size() == 3; }));
    // value() yields an empty QUrl for a missing entry, so a timeout above ends in failed
    // expectations and not in an out-of-range access.
    EXPECT_EQ(opened.value(0), QUrl("https://example.invalid/help?x=1"));
    EXPECT_EQ(opened.value(1), QUrl("http://example.invalid/popup"));
    EXPECT_EQ(opened.value(2), QUrl(QStringLiteral("http://127.0.0.1:%1/ui/loading.html").arg(agent.wsPort)));
    EXPECT_EQ(client->page()->url(), start);
    const int before = loads();

    // Its own origin is browsed as usual.
    evaluate(view(), "location.href = location.href.split('#')[0] + '?again#' + location.hash.substring(1);");
    EXPECT_TRUE(waitFor([&] { return loads() > before; }));
    EXPECT_EQ(opened.size(), 3);
}

TEST_F(ShellWindow, ControlKeysScaleThePage) {
    startAndWaitUntilShown();
    // The web view hands keyboard input to an inner widget, its focus proxy, so events sent to the
    // view itself could miss the place where keys arrive. The view is the fallback when there is
    // no proxy.
    QWidget* target = view().focusProxy() ? view().focusProxy() : &view();
    const auto press = [&](int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        // sendEvent delivers before it returns, so the scale can be read straight after each press
        // without waiting.
        QCoreApplication::sendEvent(target, &event);
    };
    // Steps are a quarter each: 1.0 to 1.25 here, 1.5 with the keypad plus, then back to 1.25 with
    // minus.
    press(Qt::Key_Equal);
    EXPECT_DOUBLE_EQ(client->uiScale().uiScale(), 1.25);
    EXPECT_DOUBLE_EQ(client->page()->zoomFactor(), 1.25);
    EXPECT_EQ(readText(uiScaleFilePath()), "1.25");
    press(Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_DOUBLE_EQ(client->uiScale().uiScale(), 1.5);
    press(Qt::Key_Minus);
    EXPECT_DOUBLE_EQ(client->uiScale().uiScale(), 1.25);
    press(Qt::Key_Equal, Qt::NoModifier);  // without Ctrl the page gets the key
    EXPECT_DOUBLE_EQ(client->uiScale().uiScale(), 1.25);
    press(Qt::Key_0);
    EXPECT_DOUBLE_EQ(client->uiScale().uiScale(), 1.0);
    EXPECT_DOUBLE_EQ(client->page()->zoomFactor(), 1.0);
    // Ctrl+0 returns to the automatic scale, so the file that kept the manual value must be gone
    // and not hold "1".
    EXPECT_FALSE(QFile::exists(uiScaleFilePath()));
    EXPECT_TRUE(shellLog().contains("uiScale -> 150% (manual)"));
    EXPECT_TRUE(shellLog().contains("uiScale -> auto 100%"));
}

}  // namespace

namespace {

TEST_F(ShellWindow, DraggableRegionsMoveTheWindow) {
    int moves = 0;
    // Counts the requested moves in place of a real window move, and checks that the handle passed
    // in belongs to this window.
    client->setStartMove([&](QWindow* handle) {
        EXPECT_EQ(handle, window->windowHandle());
        ++moves;
        return true;
    });
    startAndWaitUntilShown();
    // The bar is added after the page has loaded, so regions must also be found on later elements.
    // The events bubble and start at the innermost element, so the title has to inherit drag from
    // the bar and the icon no-drag from its button.
    evaluate(view(), "document.body.insertAdjacentHTML('afterbegin',"
                     " '<div id=bar style=\"-webkit-app-region: drag\"><span id=title>t</span>"
                     "<button id=max style=\"-webkit-app-region: no-drag\"><b id=icon>x</b></button></div>');"
                     "window.press = function (id, button) { document.getElementById(id).dispatchEvent("
                     " new MouseEvent('mousedown', {button: button, bubbles: true})); };");
    // `moves` is the running total after each press: the bar makes 1 and the title 2. The icon and
    // its button are no-drag, button 2 is not the left one, and "status" lies outside the bar, so
    // the total stays at 2.
    const struct {
        const char* target;
        int button;
        int moves;
    } presses[] = {{"bar", 0, 1}, {"title", 0, 2}, {"icon", 0, 2}, {"max", 0, 2}, {"title", 2, 2}, {"status", 0, 2}};
    for (const auto& press : presses) {
        evaluate(view(), QStringLiteral("press('%1', %2)").arg(press.target).arg(press.button));
        // Waits for one move more than expected, so it normally runs the full 300 ms. That gives
        // an unwanted move time to arrive and be caught by the check below.
        waitFor([&] { return moves == press.moves + 1; }, 300);  // the move arrives over the channel
        EXPECT_EQ(moves, press.moves) << press.target << " button " << press.button;
    }
}

TEST_F(ShellWindow, ClosingTheWindowClosesThePageFirst) {
    int closeRequests = 0;
    bool closed = false;
    QObject::connect(window.get(), &UiWindow::closeRequested, [&] { ++closeRequests; });
    QObject::connect(client.get(), &UiClient::browserClosed, [&] { closed = true; });
    startAndWaitUntilShown();
    // The handler's console line reaches the shell log, which is how the test later knows that the
    // page was really unloaded.
    evaluate(view(), "window.addEventListener('beforeunload', function () { console.log('unloading'); });");
    window->close();
    EXPECT_TRUE(window->isVisible());  // the page's unload handlers run first
    EXPECT_TRUE(waitFor([&] { return closed; }));
    EXPECT_FALSE(window->isVisible());
    // At least one, because closing takes more than one step and the signal may come again.
    EXPECT_GE(closeRequests, 1);
    EXPECT_TRUE(shellLog().contains("[jsConsole][2] unloading"));
    EXPECT_TRUE(shellLog().contains("browser closed -> quit message loop"));
}

// The agent's Quit also closes a window the page has hidden.
TEST_F(ShellWindow, AHiddenWindowClosesToo) {
    bool closed = false;
    QObject::connect(client.get(), &UiClient::browserClosed, [&] { closed = true; });
    client->setTrayAvailable([] { return true; });
    startAndWaitUntilShown();
    EXPECT_EQ(query("window:close"), "ok:ok");
    // The hidden state is the premise here: close() must still reach the client when there is no
    // visible window to close.
    ASSERT_FALSE(window->isVisible());
    window->close();
    EXPECT_TRUE(waitFor([&] { return closed; }));
}

}  // namespace
