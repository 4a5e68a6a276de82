// The mic test end to end through the assembled agent in a real browser (QtWebEngine,
// offscreen): Record on the device page -> module -> facade -> router -> control pipe ->
// the effect of the engine stand-in records -> a.wav and b1.wav under the agent's mic-test
// folder, played by the page from "/mictest/" and read by sox with the right format.

#include "AgentAssembly.h"
#include "BrowserTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

using namespace kavo;
using kavo::test::evaluate;
using kavo::test::waitFor;

QString soxi(const QString& path, const char* what) {
    QProcess p;
    p.start("soxi", {what, path});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(MicTestThroughTheAgent, RecordOnTheDevicePageGivesBothTakes) {
    kavo::test::AgentAssembly agent;
    const QString failed = agent.start();
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString() << " did not start";
    QWebEngineProfile profile;
    QWebEngineView view;
    view.setPage(new QWebEnginePage(&profile, &view));
    view.resize(1100, 900);
    view.show();
    view.load(agent.startUrl());
    const auto text = [&](const QString& script) { return evaluate(view, script).toString(); };
    const auto showing = [&](const QString& path) { return view.url().path() == path; };

    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/Shell/ui/index.html"); }, 60000));
    ASSERT_TRUE(waitFor([&] { return text("String(document.querySelectorAll('#devices li').length)") == "1"; }, 30000));
    agent.routeDevice(agent.module->devices().at(0));
    evaluate(view, "document.querySelector('#devices li button').click()");
    ASSERT_TRUE(waitFor([&] { return showing("/plugins/devices/talumam1/ui/index.html"); }, 30000));
    ASSERT_TRUE(waitFor([&] { return agent.apoLoaded(); }, 60000))
        << QJsonDocument(agent.services->healthSnapshot()).toJson().toStdString();

    // Record until the device is ready (its health follows the effect's heartbeats).
    const QString ready = "String(document.getElementById('mictest-a').readyState >= 1 && "
                          "document.getElementById('mictest-b').readyState >= 1)";
    const QString record = "var d = document.getElementById('mictest-duration');"
                           "if (!d.querySelector('option[value=\"1000\"]')) d.add(new Option('1 s', '1000'));"
                           "d.value = '1000'; document.getElementById('mictest-record').click()";
    bool recorded = false;
    for (int attempt = 0; attempt < 8 && !recorded; ++attempt) {
        evaluate(view, record);
        recorded = waitFor([&] { return text(ready) == "true"; }, 8000);
    }
    ASSERT_TRUE(recorded) << text("document.getElementById('mictest-status').textContent").toStdString();
    const QString aUrl = text("document.getElementById('mictest-a').src");
    const QString dir = agent.config.mictestDir + "/" + aUrl.section('/', -2, -2);
    for (const char* name : {"a.wav", "b1.wav"}) {
        EXPECT_EQ(soxi(dir + "/" + name, "-r"), "48000") << name;
        EXPECT_EQ(soxi(dir + "/" + name, "-c"), "2") << name;
        EXPECT_EQ(soxi(dir + "/" + name, "-s"), "48000") << name;
    }
    EXPECT_NEAR(evaluate(view, "document.getElementById('mictest-b').duration").toDouble(), 1.0, 0.05);
}

}  // namespace
