// The apply sequence in this process over a temporary install, with the progress it shows
// recorded: every road to success leaves exactly one step of its count for the success view.

#include "ApplySequence.h"

#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"
#include "updater/SystemOperations.h"
#include "updater/platform/Processes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>

#include <csignal>

using namespace kavo;
using namespace kavo::updaterapp;
using kavo::test::ArchiveMember;
using kavo::test::readTestFile;
using kavo::test::writeArchive;
using kavo::test::writeTestFile;

namespace {

// Keeps the calls that make up the step count, in order. Busy texts and download progress are
// dropped because they complete no step and may come in any number.
class RecordingProgress : public ApplyProgress {
public:
    void setTotalSteps(int steps) override {
        total = steps;
        calls.append("total");
    }
    void showBusy(const QString&) override {}
    void setDownloadProgress(double, const QString&) override {}
    // The status text is kept with the count so that a wrong total can be printed together with
    // the road that led to it.
    void completeStep(const QString& status) override {
        ++completed;
        calls.append("step: " + status);
    }
    void showSuccess(const QString&) override { calls.append("success"); }
    void showError(const QString& text) override { calls.append("error: " + text); }

    int total = 0;
    int completed = 0;
    QStringList calls;
};

// A component in short form, which apply() turns into an archive and a manifest entry. An empty
// scriptPath means the component brings no script to configure, so it adds nothing to S in the
// step formula.
struct Package {
    QString id;
    QString strategy;
    QList<ArchiveMember> members;
    QList<updater::ComponentTarget> targets;
    QString scriptPath;
};

class ApplySteps : public ::testing::Test {
protected:
    // The install starts at 1.0.0 and apply() offers everything as 1.1.0, so the application has
    // something newer to take.
    ApplySteps() {
        QDir().mkpath(install());
        writeTestFile(install("Manifest.json"), R"({"manifestVersion": "1.0.0", "components": {"KavoStudio.exe": "1.0.0"}})");
        writeTestFile(install("KavoStudio"), "#!/bin/sh\n");
    }
    // A holder of 0 must not reach kill(), which would then signal the test's own process group.
    // Without this an engine could outlive the test and keep its lock.
    ~ApplySteps() override {
        // An engine the sequence started again for a driver update.
        if (const pid_t engine = updater::platform::flockHolder(updater::audioEngineLockPath())) ::kill(engine, SIGTERM);
    }

    QString base() const { return QString::fromStdString(roots.base().string()); }
    QString install(const QString& rel = {}) const { return rel.isEmpty() ? base() + "/install" : base() + "/install/" + rel; }

    // Builds the manifest in memory, plans it against the install's recorded versions and runs the
    // sequence to its end before returning. No manifest file or signature is involved:
    // manifestSource names a path this method does not write.
    int apply(const QList<Package>& packages, RecordingProgress& progress) {
        updater::Manifest manifest;
        manifest.bundleVersion = "1.1.0";
        for (const Package& p : packages) {
            const QString file = base() + "/packages/" + p.id + ".zip";
            QDir().mkpath(base() + "/packages");
            writeArchive(file, p.members);
            updater::ComponentSpec c;
            c.id = p.id;
            c.version = "1.1.0";
            c.installStrategy = p.strategy;
            c.url = file;
            // Hashes the archive just written, so the entry always matches its package and a run
            // does not fail on the digest.
            c.sha256 = QString::fromLatin1(QCryptographicHash::hash(readTestFile(file), QCryptographicHash::Sha256).toHex());
            c.targets = p.targets;
            c.scriptPath = p.scriptPath;
            manifest.components.insert(c.id, c);
        }
        UpdaterRun run;
        run.manifestSource = base() + "/manifest.json";
        run.manifest = manifest;
        QString error;
        run.localState = updater::loadOrInitVersionState(install(), &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        run.plan = updater::buildUpdatePlan(run.manifest, run.localState);
        // The run keeps pointers to these streams, so they are declared outside the call; the
        // error text is printed if the result is not 0.
        QString outText, errText;
        QTextStream out(&outText), err(&errText);
        run.out = &out;
        run.err = &err;
        const int result = ApplySequence(run, progress).run();
        EXPECT_EQ(result, 0) << errText.toStdString();
        return result;
    }

    test::TempRoots roots;
};

ArchiveMember shellScript(const QByteArray& name) { return ArchiveMember::program(name, "#!/bin/sh\nexit 0\n"); }

}  // namespace

// S + 4 + 2 × (P + A): S configurable scripts, P packaged components, A 1 for an audio-driver update.
TEST_F(ApplySteps, EveryRoadToSuccessLeavesOneStepForTheSuccessView) {
    const Package application{"KavoStudio.exe", "replace", {{"KavoStudio", "#!/bin/sh\n"}}, {{"KavoStudio", "KavoStudio"}}, {}};
    const Package tools{"tools", "script", {shellScript("configure.sh")}, {{"configure.sh", "tools/configure.sh"}}, "tools/configure.sh"};
    const Package driver{"KavoApo", "script", {shellScript("register.sh"), {"KavoAPO.so", "effect"}},
                         {{"register.sh", "driver/register.sh"}, {"KavoAPO.so", "driver/KavoAPO.so"}}, "driver/register.sh"};
    // The bootstrapper the package brings here only has to start.
    const Package updater{"updater", "script", {shellScript("KavoUpdateBootstrapper"), {"KavoUpdater.new", "new"}},
                          {{"KavoUpdateBootstrapper", "updater-bootstrap/KavoUpdateBootstrapper"},
                           {"KavoUpdater.new", "updater-bootstrap/KavoUpdater.new"}},
                          {}};
    // The steps are written out as the formula. The driver case has one script, one package and
    // one audio-driver update: 1 + 4 + 2 × (1 + 1) = 9. The application alone gives 0 + 4 + 2 × 1
    // = 6.
    struct Case {
        const char* name;
        QList<Package> packages;
        int steps;
    };
    const Case cases[] = {
        {"one replace component", {application}, 0 + 4 + 2 * (1 + 0)},
        {"a replace and a script component", {application, tools}, 1 + 4 + 2 * (2 + 0)},
        {"an audio-driver update", {driver}, 1 + 4 + 2 * (1 + 1)},
        {"a new updater, handed over", {application, updater}, 0 + 4 + 2 * (2 + 0)},
    };
    // Stands in for the audio engine, which the driver case may start again. The execute
    // permission is added by hand, as writing the bytes alone does not give it.
    writeTestFile(install("KavoAudioEngine"), readTestFile(KAVO_FAKE_ENGINE));
    QFile::setPermissions(install("KavoAudioEngine"), QFile::permissions(install("KavoAudioEngine")) | QFile::ExeOwner);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case stored under the roaming folder, so that the application
        // can be offered again as an update. The install folder itself is kept from case to case.
        QDir(QString::fromStdString(roots.roaming().string())).removeRecursively();
        RecordingProgress progress;
        apply(c.packages, progress);
        EXPECT_EQ(progress.total, c.steps);
        // One step short of the total on purpose: with 6 steps the sequence completes 5 and leaves
        // the last to the success view.
        EXPECT_EQ(progress.completed, c.steps - 1) << progress.calls.join("\n").toStdString();
        // Guards first() and last(), which must not be called on an empty list.
        ASSERT_FALSE(progress.calls.isEmpty());
        EXPECT_EQ(progress.calls.first(), "total");
        EXPECT_EQ(progress.calls.last(), "success") << progress.calls.join("\n").toStdString();
    }
}
