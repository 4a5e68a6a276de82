// The staged picker and shell page in a real browser engine, talking to a stand-in for the
// agent's WebSocket: it connects with the token from its fragment, confirms its navigation,
// shows what the agent sends, and sends the user's choices back.

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "BrowserTestSupport.h"

#include <gmock/gmock.h>

namespace {

using kavo::test::evaluate;
using kavo::test::waitFor;
using FakeAgent = kavo::test::FakeAgentSocket;

// One continuous session: each step relies on the page state left by the one before, from the
// connection through the shown data to the three user actions at the end.
TEST(ShellPage, ConnectsShowsDevicesAndSettingsAndSendsTheUsersChoices) {
    // If the variable is unset the path starts at the file system root, and the existence check
    // below ends the test before a browser view is made.
    const QString page = qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/plugins/devices/Shell/ui/index.html";
    ASSERT_TRUE(QFile::exists(page));
    FakeAgent agent("tok-123");
    ASSERT_NE(agent.port(), 0);

    QUrl url = QUrl::fromLocalFile(page);
    // The page learns the port and token from the fragment alone. The token must equal the one
    // given to FakeAgent above.
    url.setFragment(QStringLiteral("kavoWsPort=%1&kavoToken=tok-123").arg(agent.port()));
    QWebEngineView view;
    view.resize(900, 700);
    view.load(url);
    view.show();

    EXPECT_EQ(agent.waitForOp("uiReady"), QJsonObject({{"op", "uiReady"}, {"page", "shell"}}));

    // The replayed navigation names this page: the page confirms instead of reloading.
    agent.send({{"op", "__navigate"}, {"page", "shell"}, {"deviceId", "__shell__"},
                {"url", QUrl::fromLocalFile(page).toString()}});
    EXPECT_EQ(agent.waitForOp("__navigated"),
              QJsonObject({{"op", "__navigated"}, {"page", "shell"}, {"deviceId", "__shell__"}, {"ok", true}}));

    agent.send({{"op", "shellState"}, {"page", "shell"}, {"deviceId", "__shell__"},
                {"state", QJsonObject{{"appVersion", "1.4.0"},
                                      {"languages", QJsonArray{"English", "Español"}},
                                      {"global", QJsonObject{{"language", "English"}, {"launchOnStart", true},
                                                             {"logLevel", 3}, {"enableQtLog", false}}}}}});
    agent.send({{"op", "deviceList"}, {"page", "shell"},
                {"devices", QJsonArray{QJsonObject{{"deviceId", "{EP-1}"}, {"model", "Taluma M1"},
                                                   {"friendlyName", "Microphone (Taluma M1)"},
                                                   {"comPort", "/dev/ttyACM0"}}}}});
    // Messages reach the page asynchronously, so the test polls. The device list is sent last and
    // a WebSocket keeps message order, so once its entry shows, the settings sent before it have
    // arrived too.
    ASSERT_TRUE(waitFor([&] {
        return evaluate(view, "document.querySelectorAll('#devices li').length").toInt() == 1;
    }));
    // The entry shows the friendly name, not the shorter model name that is sent with it.
    EXPECT_EQ(evaluate(view, "document.querySelector('#devices .name').textContent").toString(),
              "Microphone (Taluma M1)");
    EXPECT_EQ(evaluate(view, "document.getElementById('language').value").toString(), "English");
    // A form control's value is text in the DOM, so the number 3 comes back as "3".
    EXPECT_EQ(evaluate(view, "document.getElementById('logLevel').value").toString(), "3");
    EXPECT_TRUE(evaluate(view, "document.getElementById('launchOnStart').checked").toBool());
    EXPECT_EQ(evaluate(view, "document.getElementById('version').textContent").toString(), "Version 1.4.0");

    // The trailing "true" gives the script a plain result, since click() itself returns undefined.
    evaluate(view, "document.querySelector('#devices button.open').click(); true");
    EXPECT_EQ(agent.waitForOp("openDevice"),
              QJsonObject({{"op", "openDevice"}, {"page", "shell"}, {"args", QJsonObject{{"deviceId", "{EP-1}"}}}}));

    // Setting a value from script fires no event in a browser, so the change event is dispatched
    // by hand; without it the page would not notice the choice.
    evaluate(view, "var s = document.getElementById('language'); s.value = 'Español';"
                   "s.dispatchEvent(new Event('change')); true");
    // Checked member by member, so additional members in the message do not fail the test.
    const QJsonObject set = agent.waitForOp("set");
    EXPECT_EQ(set.value("path"), "/global/language");
    EXPECT_EQ(set.value("value"), "Español");
    EXPECT_EQ(set.value("page"), "shell");

    evaluate(view, "document.getElementById('check-updates').click(); true");
    const QJsonObject update = agent.waitForOp("runUpdater");
    EXPECT_EQ(update.value("mode"), "check");
}

}  // namespace
