/*
 * Checks how the updater hands its own replacement to a separate bootstrapper program. The
 * argument list is tested by itself first; then a small script takes the bootstrapper's place and
 * writes down its folder and arguments, which are compared with that same list.
 */
#include "BootstrapperHandOver.h"

#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gmock/gmock.h>

using namespace kavo::updaterapp;
using kavo::test::readTestFile;
using kavo::test::writeTestFile;

TEST(BootstrapperHandOver, Arguments) {
    EXPECT_EQ(bootstrapperArguments("/opt/kavo/", 4242, false),
              (QStringList{"--wait-pid", "4242", "--source", "/opt/kavo/updater-bootstrap/KavoUpdater.new", "--target",
                           "/opt/kavo/KavoUpdater", "--working-dir", "/opt/kavo", "--log", "/opt/kavo/log/bootstrapper.log"}));
    // Five option and value pairs fill the first ten entries, so mid(10) leaves only what the
    // restart flag adds.
    EXPECT_EQ(bootstrapperArguments("/opt/kavo", 1, true).mid(10), (QStringList{"--restart-app", "/opt/kavo/KavoStudio"}));
}

TEST(BootstrapperHandOver, StartsTheStagedBootstrapperInTheInstallFolder) {
    kavo::test::TempDir dir;
    const QString install = QString::fromStdString(dir.str()) + "/install";
    QDir().mkpath(install);
    QString error;
    EXPECT_FALSE(launchUpdaterBootstrapper(install, false, &error));
    EXPECT_EQ(error, "bootstrapper not found: " + install + "/updater-bootstrap/KavoUpdateBootstrapper");

    const QString bootstrapper = install + "/updater-bootstrap/KavoUpdateBootstrapper";
    // Writes to a temporary name and renames it, so the waiting loop never finds a half-written
    // seen.txt.
    writeTestFile(bootstrapper, "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > seen.tmp && mv seen.tmp seen.txt\n");
    QFile::setPermissions(bootstrapper, QFile::permissions(bootstrapper) | QFile::ExeOwner);
    // The bootstrapper is there now, so the check moves on to the payload it would install.
    EXPECT_FALSE(launchUpdaterBootstrapper(install, false, &error));
    EXPECT_EQ(error, "new updater payload not found: " + install + "/updater-bootstrap/KavoUpdater.new");

    writeTestFile(install + "/updater-bootstrap/KavoUpdater.new", "new");
    ASSERT_TRUE(launchUpdaterBootstrapper(install, false, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    const QDeadlineTimer deadline(20000);
    while (!QFileInfo::exists(install + "/seen.txt") && !deadline.hasExpired()) QThread::msleep(20);
    const QStringList seen = QString::fromUtf8(readTestFile(install + "/seen.txt")).split('\n', Qt::SkipEmptyParts);
    // One line from pwd and ten arguments.
    ASSERT_EQ(seen.size(), 11);
    EXPECT_EQ(seen[0], QFileInfo(install).canonicalFilePath());  // whatever this process's folder is
    EXPECT_EQ(seen.mid(1), bootstrapperArguments(install, QCoreApplication::applicationPid(), false));
}
