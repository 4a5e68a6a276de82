/*
 * Covers the record an audio-driver install leaves while it is under way. The first test writes
 * different documents to the record's path and asks whether they count as pending; the second runs
 * the recovery script of the installed package and checks how success, failure and a path outside
 * the install are reported.
 */
#include "PendingApoTransaction.h"

#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>

using namespace kavo::updaterapp;
using kavo::test::readTestFile;
using kavo::test::writeTestFile;

TEST(PendingApoTransaction, StatusTable) {
    kavo::test::TempRoots roots;
    EXPECT_EQ(apoTransactionPath(),
              QString::fromStdString(roots.programData().string()) + "/KavoStudio/apo-updater/apo-transaction.json");
    // A marker value: without a file the function must leave the caller's status alone.
    QString status = "untouched";
    EXPECT_FALSE(hasPendingApoTransaction(&status));  // no file
    EXPECT_EQ(status, "untouched");

    struct Case {
        QByteArray document;
        bool pending;
        QString status;
    };
    // Statuses are compared without case but handed back as written. A status that is not a
    // string, is missing, or sits in broken JSON gives an empty one and is not pending.
    const Case cases[] = {
        {R"({"status": "Pending"})", true, "Pending"},
        {R"({"status": "installing"})", true, "installing"},
        {R"({"status": "ROLLBACK-FAILED"})", true, "ROLLBACK-FAILED"},
        {R"({"status": "committed"})", false, "committed"},
        {R"({"status": 3})", false, ""},
        {R"({"status": )", false, ""},
        {R"({})", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document.toStdString());
        writeTestFile(apoTransactionPath(), c.document);
        status = "untouched";
        EXPECT_EQ(hasPendingApoTransaction(&status), c.pending);
        EXPECT_EQ(status, c.status);
    }

    // One that cannot be read may record an install that never ended: it counts as open.
    QFile::remove(apoTransactionPath());
    // A folder at the file's path exists but cannot be read as a file.
    QDir().mkpath(apoTransactionPath());
    EXPECT_TRUE(hasPendingApoTransaction(&status));
    EXPECT_EQ(status, "unreadable");
}

TEST(PendingApoTransaction, RecoveryRunsTheInstalledPackagesScript) {
    kavo::test::TempRoots roots;
    const QString install = QString::fromStdString(roots.base().string()) + "/install";
    QDir().mkpath(install);
    // Both start with the opposite of what is expected, which proves that the call overwrites
    // them.
    QString error = "stale";
    bool ran = true;
    EXPECT_TRUE(runPendingApoRecovery(install, &error, &ran));  // no package script: nothing to run
    EXPECT_FALSE(ran);
    EXPECT_TRUE(error.isEmpty());

    const QString script = install + "/driver/KavoAPO/package/install_apo.sh";
    // The script is given no execute permission and no interpreter line, so it has to be run
    // through a shell. Its relative output shows that it runs in the install folder.
    writeTestFile(script, "printf '%s' \"$*\" > recovered.txt\n");
    EXPECT_TRUE(runPendingApoRecovery(install, &error, &ran)) << error.toStdString();
    EXPECT_TRUE(ran);
    EXPECT_EQ(readTestFile(install + "/recovered.txt"), "-RecoverOnly");

    writeTestFile(script, "echo cannot recover; exit 4\n");
    // The last argument is optional, and the script's output becomes part of the error.
    EXPECT_FALSE(runPendingApoRecovery(install, &error));
    EXPECT_THAT(error.toStdString(), ::testing::StartsWith("Script component failed: KavoApo.recovery (scriptLog="));
    EXPECT_THAT(error.toStdString(), ::testing::HasSubstr("cannot recover"));

    // A script path that leads out of the install folder through a link is not run.
    QFile::remove(script);
    writeTestFile(QString::fromStdString(roots.base().string()) + "/elsewhere/install_apo.sh", "touch ran-outside\n");
    QDir(install + "/driver/KavoAPO").removeRecursively();
    QDir().mkpath(install + "/driver/KavoAPO");
    QFile::link(QString::fromStdString(roots.base().string()) + "/elsewhere", install + "/driver/KavoAPO/package");
    EXPECT_FALSE(runPendingApoRecovery(install, &error));
    EXPECT_THAT(error.toStdString(), ::testing::StartsWith("Script path leaves the install folder: "));
    // The script would have left its file here, since recovery runs in the install folder.
    EXPECT_FALSE(QFile::exists(install + "/ran-outside"));
}
