// The agent's side of updates, driven as the Shell page drives it: checks, their replay, the
// upgrade marker, the boot check, and the start of KavoUpdater (recorded, and once for real).

#include "FakeTransport.h"
#include "ModuleConfig.h"
#include "RecordingLauncher.h"
#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"

#include "device/DeviceUiModule.h"
#include "plugins/DevicePluginManager.h"
#include "updater/UpdaterFolders.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <gmock/gmock.h>

using namespace kavo;
using namespace kavo::device;
using kavo::test::readTestFile;
using kavo::test::writeTestFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using kavo::test::Launch;
using kavo::test::RecordingLauncher;

// Each test begins with a temporary install at 1.0.0 and a signed manifest offering 1.1.0, then
// changes only the part it is about. The module is declared after the plugins and the transport it
// holds pointers to, so it is destroyed before them.
class AgentUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        // KAVO_PROGRAM_DIR has to be set for the test run. A failed assertion here skips the test
        // body, so no test runs with a null module.
        const QString programDir = qEnvironmentVariable("KAVO_PROGRAM_DIR");
        ASSERT_TRUE(plugins.initialize(programDir + "/plugins/devices", programDir, QUrl("http://127.0.0.1:8123/")));
        // The install carries the public half of the key that publish() signs with, so a published
        // manifest can be checked against it. The test for the real updater needs the same key in
        // the Manifest.json it ships.
        writeTestFile(install("Manifest.json"),
                      QJsonDocument(QJsonObject{{"manifestVersion", "1.0.0"},
                                                {"components", QJsonObject{{"KavoStudio.exe", "1.0.0"}}},
                                                {"updatePublicKey", key.publicKeyBase64()},
                                                {"runtime", QJsonObject{{"updaterExecutable", "KavoUpdater.exe"}}}})
                          .toJson());
        module = std::make_unique<DeviceUiModule>(&plugins, nullptr, nullptr);
        // The first clock stands still at 0. The second reads wall on every call, so a test moves
        // time forward by adding to that field.
        module->setClocks([] { return qint64(0); }, [this] { return wall; });
        module->setTransport(&transport);
        // The launcher gets pointers to the fixture's own fields. A test can therefore read the
        // starts and flip launchSucceeds long after the launcher was handed over.
        module->setUpdaterLauncher(std::make_unique<RecordingLauncher>(&launches, &launchSucceeds));
        config = kavo::test::moduleConfig(plugins, programDir, QUrl("http://127.0.0.1:8123/"), 24 * 3600 * 1000);
        // Plugins still come from the program folder; only the install that is checked and updated
        // is the temporary one.
        config.appDir = install();
        module->start(config);
        // Drops what start() sent, so that lastAck() and lastUpdateState() see only messages
        // caused by the test's own calls.
        transport.clear();
        // The source is looked up at each request, not once at start: tests unset or change this
        // variable on a running module and expect the next answer to follow it.
        qputenv("KAVO_UPDATE_MANIFEST_URL", publish("manifest.json", "1.1.0").toUtf8());
    }
    // The environment belongs to the whole process, so a value left here would become the update
    // source of the next test.
    void TearDown() override { qunsetenv("KAVO_UPDATE_MANIFEST_URL"); }

    QString base() const { return QString::fromStdString(roots.base().string()); }
    QString install(const QString& rel = {}) const { return rel.isEmpty() ? base() + "/install" : base() + "/install/" + rel; }
    QString marker() const { return updater::updaterRoot() + "/upgrade-result.json"; }

    // Writes a manifest and, beside it, a signature over exactly the bytes written. With sign
    // false it removes an older .sig, because otherwise the signature of the previous manifest
    // would stay beside the new one and the case would be a wrong signature instead of a missing
    // one.
    QString publish(const QString& name, const QByteArray& bundle, bool sign = true) {
        // The version is spliced into the JSON as it stands, once for the bundle and once for the
        // component, so it must need no escaping. The entry has no url or sha256: that is enough
        // for a check, but not for an install.
        const QByteArray bytes = R"({"schemaVersion": 1, "bundleVersion": ")" + bundle +
                                 R"(", "platforms": {"linux-x64": {"components": {"KavoStudio.exe": {"version": ")" + bundle +
                                 R"(", "installStrategy": "replace"}}}}})";
        writeTestFile(base() + "/" + name, bytes);
        if (sign) writeTestFile(base() + "/" + name + ".sig", key.signBase64(bytes));
        else QFile::remove(base() + "/" + name + ".sig");
        return base() + "/" + name;
    }
    // An empty object stands for "nothing sent", so a missing answer fails on the compared value
    // instead of calling last() on an empty list.
    QJsonObject lastAck() const {
        const auto acks = transport.sentWithOp("updaterAck");
        return acks.isEmpty() ? QJsonObject() : acks.last();
    }
    QJsonObject lastUpdateState() const {
        const auto states = transport.sentWithOp("updateState");
        return states.isEmpty() ? QJsonObject() : states.last().value("update").toObject();
    }

    test::TempRoots roots;
    test::SigningKey key;
    DevicePluginManager plugins;
    test::FakeTransport transport;
    DeviceUiConfig config;
    std::unique_ptr<DeviceUiModule> module;
    QList<Launch> launches;
    bool launchSucceeds = true;
    qint64 wall = 5'000'000;
};

}  // namespace

TEST_F(AgentUpdates, ARequestedCheckIsPublishedAnsweredAndReplayedInTheBackground) {
    // The blanks and the capital are deliberate: the mode is trimmed and compared without case,
    // and the answer names it as plain "check".
    module->runUpdaterFromUi("", " Check ", "r1", "shell", false);
    QJsonObject ack = lastAck();
    EXPECT_EQ(ack["ok"], QJsonValue(true)) << QJsonDocument(ack).toJson().toStdString();
    EXPECT_EQ(ack["mode"].toString(), "check");
    EXPECT_EQ(ack["requestId"].toString(), "r1");
    EXPECT_EQ(ack["manifestPath"].toString(), base() + "/manifest.json");
    EXPECT_EQ(ack["hasUpdate"], QJsonValue(true));
    EXPECT_EQ(ack["availableVersion"].toString(), "1.1.0");
    EXPECT_EQ(ack["localBundleVersion"].toString(), "1.0.0");
    EXPECT_EQ(lastUpdateState()["availableVersion"].toString(), "1.1.0");
    EXPECT_EQ(transport.sentWithOp("shellState").last()["source"].toString(), "updater/check");
    // The same offer must also be in the shell's stored state, where the version is kept under
    // "version" as well.
    EXPECT_EQ(module->cacheRoot("__shell__").value("global").toObject().value("update").toObject().value("version").toString(), "1.1.0");

    // Within five minutes a background check replays; a foreground one asks the source again.
    publish("manifest.json", "1.2.0", false);
    // Ten seconds in milliseconds, well inside the five-minute window. The source now holds an
    // unsigned 1.2.0, so a successful answer that still says 1.1.0 can only be the earlier result.
    wall += 10000;
    module->runUpdaterFromUi("", "check", "r2", "shell", true);
    ack = lastAck();
    EXPECT_EQ(ack["ok"], QJsonValue(true));
    // The first answer named the manifest it had read; a replay reads none, and the missing path
    // is how the two can be told apart.
    EXPECT_FALSE(ack.contains("manifestPath"));
    EXPECT_EQ(ack["availableVersion"].toString(), "1.1.0");
    // Only the last argument, the background flag, differs in kind from the request before. It
    // makes this one read the source again and meet the missing signature.
    module->runUpdaterFromUi("", "check", "r3", "shell", false);
    ack = lastAck();
    EXPECT_EQ(ack["ok"], QJsonValue(false));
    EXPECT_THAT(ack["error"].toString().toStdString(), StartsWith("Manifest signature not found: "));
    EXPECT_EQ(lastUpdateState()["hasUpdate"], QJsonValue(false));  // an unsigned manifest offers nothing
    EXPECT_EQ(lastUpdateState()["checked"], QJsonValue(false));
    EXPECT_THAT(lastUpdateState()["message"].toString().toStdString(),
                StartsWith("The update check could not read a signed update manifest: Manifest signature not found: "));
}

// "checked" (the page's "up to date") only after a check that read a signed manifest.
TEST_F(AgentUpdates, OnlyACheckThatReadASignedManifestCountsAsChecked) {
    module->runUpdaterFromUi("", "check", "", "shell", false);
    EXPECT_EQ(lastUpdateState()["checked"], QJsonValue(true));
    EXPECT_FALSE(lastUpdateState().contains("message"));
    // The boot check publishes a state too, so it has to keep to the same rule as a requested
    // check.
    module->checkUpdateOnBoot();
    EXPECT_EQ(lastUpdateState()["checked"], QJsonValue(true));

    // The module stays the same from here on, which shows that an earlier successful check does
    // not keep "checked" true once the source is gone.
    qunsetenv("KAVO_UPDATE_MANIFEST_URL");
    const QString noSource = "There is nothing to check: no update source is configured.";
    module->runUpdaterFromUi("", "check", "", "shell", false);
    // The answer and the published state word the same failure differently: the answer carries the
    // short error, the state a full sentence for the page.
    EXPECT_EQ(lastAck()["error"].toString(), "No update manifest source configured.");
    EXPECT_EQ(lastUpdateState()["checked"], QJsonValue(false));
    EXPECT_EQ(lastUpdateState()["message"].toString(), noSource);
    module->checkUpdateOnBoot();
    EXPECT_EQ(lastUpdateState()["checked"], QJsonValue(false));
    EXPECT_EQ(lastUpdateState()["message"].toString(), noSource);
    // The stored state a later page draws from says the same.
    EXPECT_EQ(module->cacheRoot("__shell__").value("global").toObject().value("update").toObject().value("message").toString(), noSource);
}

TEST_F(AgentUpdates, TheUpgradeMarkerIsReportedOnceByARequestedCheck) {
    // The marker also holds a time, but the published upgradeCompleted is compared as a whole
    // object and has only "from" and "to".
    writeTestFile(marker(), R"({"from": "1.0.0", "to": "1.1.0", "at": "2026-01-01T00:00:00Z"})");
    module->runUpdaterFromUi("", "check", "", "shell", false);
    EXPECT_EQ(lastUpdateState()["upgradeCompleted"].toObject(), (QJsonObject{{"from", "1.0.0"}, {"to", "1.1.0"}}));
    // Reporting uses the marker up: the file is gone after the first requested check, so the
    // second has nothing to report.
    EXPECT_FALSE(QFileInfo::exists(marker()));
    module->runUpdaterFromUi("", "check", "", "shell", false);
    EXPECT_FALSE(lastUpdateState().contains("upgradeCompleted"));
}

TEST_F(AgentUpdates, TheBootCheckNoticesAnUpgrade) {
    // The last published state knew 0.9.0; now 1.0.0 is installed and no marker says so.
    module->publishUpdateState(QJsonObject{{"localBundleVersion", "0.9.0"}}, {});
    // With no marker to read, the boot check compares the last published version, 0.9.0, with the
    // installed 1.0.0, reports the difference and writes the marker itself.
    module->checkUpdateOnBoot();
    EXPECT_EQ(lastUpdateState()["upgradeCompleted"].toObject(), (QJsonObject{{"from", "0.9.0"}, {"to", "1.0.0"}}));
    // Noticing an upgrade does not hide the next one: 1.1.0 is still on offer to the installed
    // 1.0.0.
    EXPECT_EQ(lastUpdateState()["hasUpdate"], QJsonValue(true));
    EXPECT_EQ(QJsonDocument::fromJson(readTestFile(marker())).object(), (QJsonObject{{"from", "0.9.0"}, {"to", "1.0.0"}}));
    module->checkUpdateOnBoot();  // the marker stays until a requested check
    EXPECT_EQ(lastUpdateState()["upgradeCompleted"].toObject()["to"].toString(), "1.0.0");
}

TEST_F(AgentUpdates, OnlyAnApplyStartsTheUpdater) {
    // The file only has to exist. The recording launcher never runs it, so its content does not
    // matter.
    writeTestFile(install("KavoUpdater"), "updater");
    struct Case {
        const char* name;
        QString componentId;
        QString mode;
        QStringList arguments;  // empty: nothing started
        bool ok;
        const char* error;
    };
    const QString manifest = base() + "/manifest.json";
    const Case cases[] = {
        {"apply", "", "apply", {"--apply", "--manifest", manifest, "--restart-app"}, true, ""},
        {"apply one component", " KavoStudio.exe ", " APPLY ",
         {"--apply", "--manifest", manifest, "--component", "KavoStudio.exe", "--restart-app"}, true, ""},
        {"another word checks", "", "install", {}, true, ""},
        {"no mode checks", "", "", {}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list grows over the whole test, so it is emptied to let the size of 1 below count
        // this case alone.
        launches.clear();
        module->runUpdaterFromUi(c.componentId, c.mode, "", "talumam1", false);
        EXPECT_EQ(lastAck()["ok"].toBool(), c.ok);
        EXPECT_EQ(lastAck()["page"].toString(), "talumam1");
        if (c.arguments.isEmpty()) {
            EXPECT_TRUE(launches.isEmpty());
            EXPECT_TRUE(lastAck().contains("hasUpdate"));  // answered as a check
        } else {
            ASSERT_EQ(launches.size(), 1);
            // The install's manifest names KavoUpdater.exe, yet the program started here is the
            // file without the extension.
            EXPECT_EQ(launches[0].program, install("KavoUpdater"));
            EXPECT_EQ(launches[0].arguments, c.arguments);
            EXPECT_EQ(launches[0].workingDir, install());
        }
    }

    // The launcher's own text must reach the answer unchanged, and a request that names no page is
    // answered as "shell".
    launchSucceeds = false;
    module->runUpdaterFromUi("", "apply", "", "", false);
    EXPECT_EQ(lastAck()["page"].toString(), "shell");
    EXPECT_EQ(lastAck()["error"].toString(), "Failed to start elevated updater: declined");

    // launchSucceeds is still false, so this error instead of "declined" shows that the missing
    // file is noticed before the launcher is asked.
    QFile::remove(install("KavoUpdater"));
    module->runUpdaterFromUi("", "apply", "", "shell", false);
    EXPECT_EQ(lastAck()["error"].toString(), "KavoUpdater.exe not found.");

    // The updater is still missing as well, but the source is reported: an apply looks for the
    // manifest first, then for the updater, and starts it last.
    qputenv("KAVO_UPDATE_MANIFEST_URL", base().toUtf8() + "/nowhere.json");
    module->runUpdaterFromUi("", "apply", "", "shell", false);
    EXPECT_EQ(lastAck()["error"].toString(), "Manifest source not found.");
    // Comparing the whole object also proves that no version or upgrade field is left over from
    // the earlier requests.
    EXPECT_EQ(lastUpdateState(), (QJsonObject{{"hasUpdate", false}, {"version", ""}, {"updateAvailable", false}, {"checked", false},
                                              {"message", "There is nothing to check: the update source was not found."}}));
}

// The whole road once: the page's apply starts the real KavoUpdater on a temporary install, which
// installs the package and starts the new application; the next check finds nothing newer.
TEST_F(AgentUpdates, AnApplyFromThePageInstallsTheUpdateWithTheRealUpdater) {
    module->setUpdaterLauncher(createUpdaterLauncher());
    ASSERT_TRUE(QFile::copy(qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/KavoUpdater", install("KavoUpdater")));
    writeTestFile(install("KavoStudio"), "#!/bin/sh\necho old\n");
    // This file replaces the installed Manifest.json, so it must state the new version for the
    // later check to find nothing newer, and it carries the public key over to the updated
    // install.
    const QByteArray newManifest = QJsonDocument(QJsonObject{{"manifestVersion", "1.1.0"},
                                                             {"components", QJsonObject{{"KavoStudio.exe", "1.1.0"}}},
                                                             {"updatePublicKey", key.publicKeyBase64()}})
                                       .toJson();
    const QString package = base() + "/app.zip";
    // The new program writes to its current folder, so started.txt in the install shows both that
    // it ran and that it was started there.
    test::writeArchive(package, {test::ArchiveMember::program("KavoStudio", "#!/bin/sh\necho new > started.txt\n"),
                                 {"Manifest.json", newManifest}});
    // The order is fixed: the archive must be finished before it is hashed, the manifest quotes
    // that hash, and the signature covers the finished manifest.
    const QByteArray digest = QCryptographicHash::hash(readTestFile(package), QCryptographicHash::Sha256).toHex();
    const QByteArray manifest = R"({"schemaVersion": 1, "bundleVersion": "1.1.0", "platforms": {"linux-x64": {"components":
        {"KavoStudio.exe": {"version": "1.1.0", "installStrategy": "replace", "url": ")" + package.toUtf8() +
                                R"(", "sha256": ")" + digest + R"(", "targets": ["KavoStudio", "Manifest.json"]}}}}})";
    // Overwrites the manifest from SetUp, whose entry names no package to install.
    writeTestFile(base() + "/manifest.json", manifest);
    writeTestFile(base() + "/manifest.json.sig", key.signBase64(manifest));

    module->runUpdaterFromUi("", "apply", "a1", "shell", false);
    ASSERT_EQ(lastAck()["ok"], QJsonValue(true)) << QJsonDocument(lastAck()).toJson().toStdString();
    // Reads the file again on each call. A document caught half-written parses to an empty object,
    // so its status is an empty string and the loop goes on.
    const auto status = [this] { return QJsonDocument::fromJson(readTestFile(install("log/updater-status.json"))).object(); };
    const QDeadlineTimer deadline(60000);
    // Both conditions are needed, since the updater's status and the new program's file come from
    // different processes and may appear in either order. After 60 seconds the loop gives up and
    // the expectations below report what is missing.
    while ((status()["status"].toString() != "succeeded" || !QFileInfo::exists(install("started.txt"))) && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_EQ(status()["stage"].toString(), "complete");
    EXPECT_EQ(readTestFile(install("started.txt")), "new\n");

    // The module was never restarted, yet it must see the install at 1.1.0 and report the step
    // from 1.0.0.
    module->runUpdaterFromUi("", "check", "c1", "shell", false);
    EXPECT_EQ(lastAck()["hasUpdate"], QJsonValue(false));
    EXPECT_EQ(lastUpdateState()["upgradeCompleted"].toObject(), (QJsonObject{{"from", "1.0.0"}, {"to", "1.1.0"}}));
}
