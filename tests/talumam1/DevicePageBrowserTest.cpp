// The staged "Taluma M1" device page in a real browser engine, against the staged plug-in: page
// messages go to the plug-in's runtime and its replies and state messages go back to the page.
#include "plugins/DevicePluginContract.h"

#include "BrowserTestSupport.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QPluginLoader>

using namespace kavo;

namespace {

using kavo::test::evaluate;
using kavo::test::waitFor;

// A file that cannot be opened gives an empty object, the same as text that is not a JSON object.
QJsonObject readJson(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

TEST(DevicePage, ShowsTheActiveProfileAndSendsEditsToTheEffect) {
    const QString pluginDir = qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/plugins/devices/talumam1";
    QPluginLoader loader(pluginDir + "/talumam1.so");
    // The cast gives null both when the library fails to load and when it does not offer the
    // interface, so one assertion covers both.
    auto* plugin = qobject_cast<IDevicePlugin*>(loader.instance());
    ASSERT_NE(plugin, nullptr) << loader.errorString().toStdString();
    std::unique_ptr<IDeviceRuntime> runtime(plugin->createRuntime());

    LogicalDevice device;
    device.deviceId = "{0.0.1.00000000}.{7A1C0E52-0C5E-5B51-9D1E-2F5B3C1A9E01}";
    device.endpointId = device.deviceId;
    device.model = "Taluma M1";
    device.friendlyName = "Taluma M1";
    device.deviceKey = "TalumaM1";
    device.pluginId = "TalumaM1";
    device.defaultConfigPath = pluginDir + "/default-config.json";

    RecordingHost host;
    QJsonObject document;
    // The starting document is the one the runtime itself builds from the staged
    // default-config.json, so the counts and values below follow that file.
    ASSERT_TRUE(runtime->normalizeCacheRoot(device, {}, readJson(device.defaultConfigPath), &document));
    host.documents.insert(device.deviceId, document);
    host.documents.insert("__shell__", QJsonObject{{"global", QJsonObject{{"language", "English"}}}});
    runtime->attachHost(&host);

    // The token must equal the kavoToken put in the URL fragment, and the socket has to exist
    // before the URL because its port goes there too.
    kavo::test::FakeAgentSocket agent("page-token");
    host.onPushToWeb = [&](const QJsonObject& message) { agent.send(message); };
    // The payload is built from the document the host holds at that moment, so a state message
    // shows edits stored since the start.
    host.onPushDeviceState = [&](const QString& id, const QString& source) {
        agent.send({{"op", "state"}, {"page", "device"}, {"deviceId", id}, {"source", source},
                    {"payload", runtime->buildStatePayload(device, host.documents.value(id))}});
    };
    agent.onMessage = [&](const QJsonObject& message) {
        // Ops that begin with two underscores stop here and never reach the runtime.
        if (!message.value("op").toString().startsWith("__")) runtime->handleMessage(device, message);
    };

    QUrl url = QUrl::fromLocalFile(pluginDir + "/ui/index.html");
    url.setFragment(QStringLiteral("kavoWsPort=%1&kavoToken=page-token").arg(agent.port()));
    QWebEngineView view;
    view.resize(1000, 900);
    view.load(url);
    view.show();

    // The profile list is filled only after messages have gone both ways, so the test polls until
    // all three options are there before it reads anything else.
    ASSERT_TRUE(waitFor([&] {
        return evaluate(view, "document.getElementById('profile').options.length").toInt() == 3;
    }));
    const QString active = document.value("activeProfile").toString();
    EXPECT_EQ(evaluate(view, "document.getElementById('profile').value").toString(), active);
    EXPECT_EQ(evaluate(view, "document.getElementById('profile').selectedOptions[0].textContent").toString(),
              "Default (preset)");
    EXPECT_EQ(evaluate(view, "document.querySelectorAll('#bands tr').length").toInt(), 7);
    EXPECT_EQ(evaluate(view, "document.querySelectorAll('.unit').length").toInt(), 10);
    EXPECT_EQ(evaluate(view, "document.querySelector('[data-module=compressor] [data-key=threshold_db]').value").toString(),
              "-40");

    // Moving the compressor's threshold reaches the effect as a live value.
    host.calls.clear();
    // Setting a value from script raises no event in a browser, so the input event is dispatched
    // by hand to run the page's handler.
    evaluate(view, "var r = document.querySelector('[data-module=compressor] [data-key=threshold_db]');"
                   "r.value = -25; r.dispatchEvent(new Event('input')); true");
    ASSERT_TRUE(waitFor([&] { return host.slotNames().contains("forwardRouteSet"); }));
    // The wait above has already seen a forwardRouteSet call, and the log was cleared before the
    // edit, so this finds the first forward the edit caused.
    const auto forward = std::find_if(host.calls.begin(), host.calls.end(),
                                      [](const RecordingHost::Call& c) { return c.slot == "forwardRouteSet"; });
    EXPECT_EQ(forward->args["path"].toString(), "compressor/threshold_db");
    EXPECT_EQ(forward->args["value"].toDouble(), -25);
    EXPECT_EQ(forward->args["target"].toString(), "apo");

    // Choosing another profile applies it, and the page follows the plug-in's state.
    const QString podcast = document["profileOrder"].toArray().at(1).toString();
    evaluate(view, QStringLiteral("var s = document.getElementById('profile'); s.value = '%1';"
                                  "s.dispatchEvent(new Event('change')); true").arg(podcast));
    // Both ends must settle: the host's document names the new profile, and the page shows that
    // profile's threshold. The control held -25 after the edit, so -30 can only come from a newer
    // state.
    ASSERT_TRUE(waitFor([&] {
        return host.documents.value(device.deviceId).value("activeProfile").toString() == podcast &&
               evaluate(view, "document.querySelector('[data-module=compressor] [data-key=threshold_db]').value")
                       .toString() == "-30";
    }));
    EXPECT_EQ(evaluate(view, "document.getElementById('profile').value").toString(), podcast);
}

}  // namespace
