/*
 * Checks what the updater reports and what it leaves on disk. One fixture, an install at 1.0 with
 * a plan leading to 2.0, is fed to the text report, the one-line JSON report and the status file,
 * so the three can be compared on the same data. The last test writes an upgrade result into the
 * updater's root and then clears that folder, to pin which entries outlive the cleanup.
 */
#include "UpdaterReports.h"

#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"
#include "updater/UpdaterFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>

using namespace kavo;
using namespace kavo::updaterapp;
using kavo::test::readTestFile;
using kavo::test::writeTestFile;

namespace {

// Fills the fields the reports are checked on; an empty device stands for a component that is not
// tied to one.
updater::ComponentSpec spec(const QString& id, const QString& version, const QString& strategy, const QString& device = {}) {
    updater::ComponentSpec c;
    c.id = id;
    c.version = version;
    c.installStrategy = strategy;
    c.kind = "app";
    c.deviceKey = device;
    return c;
}

// The plan is set by hand and the manifest's component list stays empty, which is why the text
// report shows 0 manifest components beside two planned ones. The installer and manual lists are
// left empty to show how a count of 0 is printed.
struct Fixture {
    test::TempRoots roots;
    updater::Manifest manifest;
    updater::VersionState state;
    updater::UpdatePlan plan;
    // Has to stay below roots: members are initialised in declaration order, and this one reads
    // the base folder.
    QString dir = QString::fromStdString(roots.base().string()) + "/install";
    Fixture() {
        manifest.bundleVersion = "2.0";
        state.bundleVersion = "1.0";
        state.installDir = dir;
        plan.replace = {spec("KavoStudio.exe", "2.0", "replace")};
        plan.script = {spec("talumam1.fw", "3.1", "script", "TalumaM1")};
    }
};

}  // namespace

TEST(UpdaterReports, TextAndJsonPlanReports) {
    Fixture f;
    QString text;
    QTextStream stream(&text);
    printTextPlanReport(stream, f.manifest, f.state, f.plan);
    EXPECT_THAT(text.toStdString(), ::testing::StartsWith("KavoUpdater MVP\nRoaming root: "));
    // The roaming path differs between runs, so the text is checked in two pieces around it. The
    // device is printed for the script entry and left out for the replace entry, which has none.
    EXPECT_THAT(text.toStdString(),
                ::testing::HasSubstr("Install dir: " + f.dir.toStdString() +
                                     "\nManifest bundle: 2.0\nLocal bundle: 1.0\nManifest components: 0\n"
                                     "Replace: 1\n  - KavoStudio.exe @ 2.0 [replace]\n"
                                     "Script: 1\n  - talumam1.fw @ 3.1 [script] device=TalumaM1\n"
                                     "NeedsInstaller: 0\nManual: 0\n"));

    const QByteArray json = buildCheckReportJson(f.manifest, f.state, f.plan);
    EXPECT_TRUE(json.endsWith("}\n"));
    // The single newline is the one at the end, so the report is compact JSON that a reader can
    // take as one line.
    EXPECT_EQ(json.count('\n'), 1);
    const QJsonObject report = QJsonDocument::fromJson(json).object();
    // QJsonObject returns its keys sorted, so a new key goes into its alphabetical place here, not
    // at the end.
    EXPECT_EQ(report.keys(), (QStringList{"hasUpdate", "installDir", "installer", "localBundleVersion", "manifestBundleVersion",
                                          "manifestComponentCount", "manual", "mode", "replace", "script"}));
    EXPECT_EQ(report["mode"].toString(), "check");
    EXPECT_TRUE(report["hasUpdate"].toBool());
    // An empty device key is omitted, not written as an empty string.
    EXPECT_FALSE(report["replace"][0].toObject().contains("deviceKey"));
    EXPECT_EQ(report["script"][0]["deviceKey"].toString(), "TalumaM1");
}

TEST(UpdaterReports, StatusFileIsWrittenWholeAndAFailureIsAnswered) {
    Fixture f;
    ASSERT_FALSE(QFileInfo::exists(f.dir + "/log"));  // created on the way
    // The last two values in the braces come back below as detail and exitCode.
    ASSERT_TRUE(writeUpdaterStatusFile(f.dir, "/src/manifest.json", f.manifest, f.state, f.plan,
                                       {"failed", "download", "Download failed for x: y", 5}));
    const QByteArray bytes = readTestFile(updaterStatusPath(f.dir));
    EXPECT_TRUE(bytes.contains("\n    \"detail\": \"Download failed for x: y\",\n"));  // four-blank indent
    const QJsonObject status = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(status.keys(), (QStringList{"detail", "exitCode", "installDir", "localBundleVersion", "manifestBundleVersion",
                                          "manifestSource", "plan", "schemaVersion", "scriptLogDir", "stage", "status",
                                          "updatedAt", "updaterLog", "updaterRoot"}));
    EXPECT_EQ(status["exitCode"].toInt(), 5);
    EXPECT_EQ(status["localBundleVersion"].toString(), "1.0");
    EXPECT_EQ(status["scriptLogDir"].toString(), f.dir + "/log/updater-scripts");
    EXPECT_EQ(status["updaterLog"].toString(), f.dir + "/log/updater.log");
    EXPECT_EQ(status["plan"]["script"][0]["id"].toString(), "talumam1.fw");
    // Hidden files are listed too, so a temporary file left over from the write would show up. It
    // also shows that updater.log is merely named in the status, not created by this call.
    EXPECT_EQ(QDir(f.dir + "/log").entryList(QDir::Files | QDir::Hidden), QStringList{"updater-status.json"});

    // A folder in the file's place: nothing is written, and the caller hears of it.
    QFile::remove(updaterStatusPath(f.dir));
    // The inner folder x keeps it from being empty, so a plain delete cannot clear the way for the
    // file.
    QDir().mkpath(updaterStatusPath(f.dir) + "/x");
    EXPECT_FALSE(writeUpdaterStatusFile(f.dir, "m", f.manifest, f.state, f.plan, {"running", "planned", "", 0}));
}

TEST(UpdaterReports, UpgradeResultAndWorkspaceCleanup) {
    test::TempRoots roots;
    // The root is created up front because the files below are placed straight into it.
    const QString root = updater::ensureDirectory(updater::updaterRoot());
    ASSERT_TRUE(writeUpgradeResult("1.0", "1.1"));
    const QJsonObject result = QJsonDocument::fromJson(readTestFile(upgradeResultPath())).object();
    EXPECT_EQ(result["from"].toString(), "1.0");
    EXPECT_EQ(result["to"].toString(), "1.1");
    EXPECT_TRUE(QDateTime::fromString(result["at"].toString(), Qt::ISODate).isValid());

    // These entries cover the cases of the cleanup: the lock, nested folders, a hidden file inside
    // a folder, a loose file, a hidden file at the top and a link leading out of the root.
    writeTestFile(root + "/APPLY.LOCK", "lock");
    writeTestFile(root + "/staging/a/pkg.zip", "z");
    writeTestFile(root + "/backup/current/.rollback.json", "{}");
    writeTestFile(root + "/loose.txt", "x");
    writeTestFile(root + "/.hidden", "h");
    writeTestFile(QString::fromStdString(roots.base().string()) + "/outside/kept.txt", "kept");
    QFile::link(QString::fromStdString(roots.base().string()) + "/outside", root + "/link");
    cleanupUpdaterWorkspace();
    // The lock, the upgrade result and the top-level hidden file stay. The folders go with all
    // they hold, .rollback.json included, and so do loose.txt and the link itself. Hidden and
    // System are in the filter so that leftovers of those kinds cannot go unseen.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{".hidden", "APPLY.LOCK", "upgrade-result.json"}));
    EXPECT_EQ(readTestFile(QString::fromStdString(roots.base().string()) + "/outside/kept.txt"), "kept");  // a link is not followed
}
