// The Shell page's update road in a real browser: "Check for updates" shows the version a signed
// manifest offers, and "Install update" starts KavoUpdater with the apply arguments (recorded).

#include "BrowserTestSupport.h"
#include "ModuleConfig.h"
#include "RecordingLauncher.h"
#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"

#include "device/DeviceUiModule.h"
#include "http/StaticHttpServer.h"
#include "plugins/DevicePluginManager.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEngineProfile>
#include <QWebEngineView>

using namespace kavo;
using kavo::test::evaluate;
using kavo::test::waitFor;
using kavo::test::writeTestFile;

namespace {

// Runs the real page against a real agent module over HTTP and a web socket; only the start of the
// updater is recorded instead of done. When SetUp returns, the browser has already reached the
// Shell page, so a test can click at once.
class ShellUpdatesInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // The install the agent checks against: version 1.0.0, the release key, an updater to start.
        writeTestFile(install("Manifest.json"),
                      QJsonDocument(QJsonObject{{"manifestVersion", "1.0.0"},
                                                {"components", QJsonObject{{"KavoStudio.exe", "1.0.0"}}},
                                                {"updatePublicKey", key.publicKeyBase64()},
                                                {"runtime", QJsonObject{{"updaterExecutable", "KavoUpdater.exe"}}}})
                          .toJson());
        writeTestFile(install("KavoUpdater"), "updater");
        const QByteArray manifest =
            R"({"schemaVersion": 1, "bundleVersion": "1.1.0", "platforms": {"linux-x64": {"components": )"
            R"({"KavoStudio.exe": {"version": "1.1.0", "installStrategy": "replace"}}}}})";
        writeTestFile(manifestPath(), manifest);
        writeTestFile(manifestPath() + ".sig", key.signBase64(manifest));
        qputenv("KAVO_UPDATE_MANIFEST_URL", manifestPath().toUtf8());

        // Port 0 lets the system choose a free port, so the server must be running before
        // baseUrl() is passed to the plugins and the module.
        ASSERT_TRUE(http.start(0));
        ASSERT_TRUE(plugins.initialize(programDir + "/plugins/devices", programDir, http.baseUrl()));
        module = std::make_unique<device::DeviceUiModule>(&plugins, nullptr, nullptr);
        module->setUpdaterLauncher(std::make_unique<test::RecordingLauncher>(&launches, &launchSucceeds));
        // The transport also listens on port 0 and must do so before its port is put into the
        // page's address below.
        ASSERT_TRUE(transport.listen());
        module->setTransport(&transport);
        device::DeviceUiConfig config = test::moduleConfig(plugins, programDir, http.baseUrl(), 800);
        config.appDir = install();
        module->start(config);

        view.setPage(new QWebEnginePage(&profile, &view));
        view.resize(1100, 800);
        view.show();
        QUrl start = config.loadingUrl;
        // The page learns the socket's port and the session token from the fragment, which a
        // browser does not send to the HTTP server.
        start.setFragment(QString("kavoWsPort=%1&kavoToken=%2").arg(transport.port()).arg(token));
        view.load(start);
        // The view loads the loading page first and is moved on to the Shell page from there; the
        // long limit leaves room for a slow browser start.
        ASSERT_TRUE(waitFor([&] { return view.url().path() == "/plugins/devices/Shell/ui/index.html"; }, 60000));
    }
    void TearDown() override { qunsetenv("KAVO_UPDATE_MANIFEST_URL"); }

    QString base() const { return QString::fromStdString(roots.base().string()); }
    QString install(const QString& rel = {}) const { return rel.isEmpty() ? base() + "/install" : base() + "/install/" + rel; }
    QString manifestPath() const { return base() + "/manifest.json"; }
    QString text(const QString& script) { return evaluate(view, script).toString(); }
    QString status() { return text("document.getElementById('update-status').textContent"); }

    test::TempRoots roots;
    test::SigningKey key;
    // Declared before the server and the transport, whose initializers use programDir and token:
    // members are built in the order of declaration.
    QString programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
    QString token = web::makeSessionToken();
    http::StaticHttpServer http{programDir};
    DevicePluginManager plugins;
    web::WsServerTransport transport{0, token};
    std::unique_ptr<device::DeviceUiModule> module;
    QList<test::Launch> launches;
    bool launchSucceeds = true;
    // Must stay above the view. The page is a child of the view and uses this profile, so the view
    // has to be destroyed first.
    QWebEngineProfile profile;
    QWebEngineView view;
};

TEST_F(ShellUpdatesInBrowser, ACheckShowsTheOfferedVersionAndInstallStartsTheUpdater) {
    // The button is hidden until a check has found something, so its appearance further down is
    // the work of the click.
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('install-update').hidden)") == "true"; }));
    evaluate(view, "document.getElementById('check-updates').click()");
    // Waits for the version and not for any text, because the status passes through a "Checking"
    // message first.
    ASSERT_TRUE(waitFor([&] { return status().contains("1.1.0"); }, 30000)) << status().toStdString();
    EXPECT_EQ(status(), "Version 1.1.0 is available.");
    EXPECT_EQ(text("String(document.getElementById('install-update').hidden)"), "false");
    EXPECT_TRUE(launches.isEmpty()) << "a check starts nothing";

    // A launch that fails says why beside the button, which can be used again.
    launchSucceeds = false;
    evaluate(view, "document.getElementById('install-update').click()");
    ASSERT_TRUE(waitFor([&] { return status().contains("declined"); }, 30000)) << status().toStdString();
    EXPECT_EQ(text("String(document.getElementById('install-update').disabled)"), "false");

    launchSucceeds = true;
    // The declined start was recorded too, so without this the wait below would end at once on the
    // old entry.
    launches.clear();
    evaluate(view, "document.getElementById('install-update').click()");
    ASSERT_TRUE(waitFor([&] { return !launches.isEmpty(); }, 30000));
    EXPECT_EQ(launches[0].program, install("KavoUpdater"));
    EXPECT_EQ(launches[0].arguments, (QStringList{"--apply", "--manifest", manifestPath(), "--restart-app"}));
    ASSERT_TRUE(waitFor([&] { return status().startsWith("Installing"); }, 30000)) << status().toStdString();
}

TEST_F(ShellUpdatesInBrowser, WithoutAnUpdateSourceThePageSaysWhyAndNeverUpToDate) {
    // The page is already loaded at this point; the agent reads the variable again when the check
    // is asked for.
    qunsetenv("KAVO_UPDATE_MANIFEST_URL");
    ASSERT_TRUE(waitFor([&] { return text("String(document.getElementById('install-update').hidden)") == "true"; }));
    evaluate(view, "document.getElementById('check-updates').click()");
    // The check's refusal, or the boot check's state drawn after it: both say why, neither "up to date".
    const QString noSource = "There is nothing to check: no update source is configured.";
    // An empty status and the "Checking" text are passing states, so the wait goes on until a real
    // answer is drawn.
    ASSERT_TRUE(waitFor([&] { return !status().isEmpty() && status() != "Checking\u2026"; }, 30000));
    EXPECT_TRUE(status() == "No update manifest source configured." || status() == noSource) << status().toStdString();

    // A language change draws the page again from the stored update state.
    const QString other = text("Array.from(document.getElementById('language').options).map(o => o.value)"
                               ".find(v => v !== document.getElementById('language').value) || ''");
    // The script above gives an empty string if the page offers no second language, and the test
    // could then not cause a redraw.
    ASSERT_FALSE(other.isEmpty());
    // Setting the value from a script fires no event, so the change event is sent by hand. The
    // language becomes a quoted script literal by way of a JSON array: ["xx"] loses its brackets
    // and leaves "xx".
    evaluate(view, QString("(() => { const s = document.getElementById('language'); s.value = %1;"
                           " s.dispatchEvent(new Event('change', {bubbles: true})); })()")
                       .arg(QString::fromUtf8(QJsonDocument(QJsonArray{other}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
    // Only the stored sentence is accepted now. If the short refusal was shown before, the redraw
    // must have replaced it.
    ASSERT_TRUE(waitFor([&] { return status() == noSource; }, 30000)) << status().toStdString();
    // The choice must also have reached the agent's stored state, not just the page.
    EXPECT_EQ(module->cacheRoot("__shell__").value("global").toObject().value("language").toString(), other);
    EXPECT_FALSE(status().contains("up to date"));
}

}  // namespace
