/*
 * Exercises the swap of a new updater file into place at two levels: by calling the replacement
 * and run functions inside the test process, and by running the built KavoUpdateBootstrapper and
 * judging its exit code, standard output and log. Both levels work on small text files and shell
 * scripts in a temporary folder, with /bin/sleep standing for the process to wait for. The tests
 * that run the program need KAVO_PROGRAM_DIR to name the folder that holds it. An application
 * restarted by the bootstrapper proves its start by leaving a file, which the tests poll for.
 */
#include "UpdateBootstrapper.h"

#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gmock/gmock.h>

using namespace kavo::bootstrapper;
using kavo::test::readTestFile;
using kavo::test::writeTestFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class Bootstrapper : public ::testing::Test {
protected:
    QString path(const QString& rel) const { return QString::fromStdString(dir.str()) + "/" + rel; }
    // Reads the file anew at each call, so a count or search covers everything logged in the test
    // so far.
    QString log() const { return QString::fromUtf8(readTestFile(path("log/bootstrapper.log"))); }

    struct Result {
        int exitCode = -1;
        QString out;
    };
    // Blocks until the program ends. A run longer than 60 seconds is recorded as a failure, but
    // the test goes on with whatever the process holds by then. Standard error is not part of the
    // result.
    Result runProgram(const QStringList& arguments) {
        QProcess process;
        process.start(qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/KavoUpdateBootstrapper", arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
    }
    // Looks every 20 ms for up to 20 seconds. The closing check asks once more, so a file that
    // appears just as the deadline passes still counts.
    static bool waitFor(const QString& file) {
        const QDeadlineTimer deadline(20000);
        while (!QFileInfo::exists(file) && !deadline.hasExpired()) QThread::msleep(20);
        return QFileInfo::exists(file);
    }
    // The caller keeps the QProcess, whose destructor kills a sleeper still running, so it must
    // outlive the wait under test. The result is 0 when the sleeper could not be started.
    static qint64 startSleeper(QProcess& sleeper, const char* seconds) {
        sleeper.start("/bin/sleep", {seconds});
        return sleeper.waitForStarted() ? sleeper.processId() : 0;
    }

    kavo::test::TempDir dir;
};

}  // namespace

TEST_F(Bootstrapper, OneReplacement) {
    QString error;
    EXPECT_FALSE(replaceExecutableOnce(path("missing.new"), path("bin/KavoUpdater"), &error));
    EXPECT_EQ(error, "source does not exist: " + path("missing.new"));

    // A target not there yet is created, with no backup.
    writeTestFile(path("stage/KavoUpdater.new"), "new updater");
    // Nothing in the test creates the bin folder, so success here also needs the target's folder
    // to be made.
    ASSERT_TRUE(replaceExecutableOnce(path("stage/KavoUpdater.new"), path("bin/KavoUpdater"), &error)) << error.toStdString();
    EXPECT_EQ(readTestFile(path("bin/KavoUpdater")), "new updater");

    // Side files an earlier run left behind are cleared; none is left; the source stays.
    writeTestFile(path("stage/KavoUpdater.new"), "newer updater");
    writeTestFile(path("bin/KavoUpdater.bootstrap.new"), "stale prepared");
    writeTestFile(path("bin/KavoUpdater.bootstrap.bak"), "stale backup");
    ASSERT_TRUE(replaceExecutableOnce(path("stage/KavoUpdater.new"), path("bin/KavoUpdater"), &error)) << error.toStdString();
    EXPECT_EQ(readTestFile(path("bin/KavoUpdater")), "newer updater");
    // Hidden files are listed too, so a leftover side file fails the comparison whatever its name.
    EXPECT_EQ(QDir(path("bin")).entryList(QDir::Files | QDir::Hidden), QStringList{"KavoUpdater"});
    EXPECT_TRUE(QFileInfo::exists(path("stage/KavoUpdater.new")));

    // Every attempt is logged with its reason; the last reason is the answer.
    QDir().mkpath(path("log"));
    EXPECT_FALSE(replaceWithRetries(path("missing.new"), path("bin/KavoUpdater"), 3, 1, path("log/bootstrapper.log"), &error));
    EXPECT_EQ(error, "source does not exist: " + path("missing.new"));
    // The trailing blank ties the count to lines that number an attempt, here 1/3 to 3/3, one for
    // each try.
    EXPECT_EQ(log().count("replacement attempt "), 3);
    EXPECT_THAT(log().toStdString(), HasSubstr("replacement attempt 3/3 failed: source does not exist: "));
    EXPECT_EQ(readTestFile(path("bin/KavoUpdater")), "newer updater");
}

// The updater had closed the application before it handed over: a wait that times out keeps the
// file the live process may still run from, but still starts the application again.
TEST_F(Bootstrapper, AWaitThatTimesOutKeepsTheOldFileAndStillRestartsTheApplication) {
    writeTestFile(path("KavoUpdater"), "old updater");
    writeTestFile(path("updater-bootstrap/KavoUpdater.new"), "new updater");
    // The note is written under another name and then renamed, so waitFor cannot find started.txt
    // while it is still empty. The relative name puts it in the directory the application was
    // started in, which must be its own folder although the options set no working directory.
    writeTestFile(path("KavoStudio"), "#!/bin/sh\necho started > started.tmp && mv started.tmp started.txt\n");
    QFile::setPermissions(path("KavoStudio"), QFile::permissions(path("KavoStudio")) | QFile::ExeOwner);
    QProcess sleeper;
    BootstrapperOptions options;
    // Thirty seconds keeps the process alive well past the short wait allowed below.
    options.waitPid = startSleeper(sleeper, "30");
    options.source = path("updater-bootstrap/KavoUpdater.new");
    options.target = path("KavoUpdater");
    options.restartApp = path("KavoStudio");
    options.log = path("log/bootstrapper.log");
    EXPECT_EQ(runBootstrapper(options, BootstrapperLimits{200, 3, 1}), kUpdaterStillRunning);
    sleeper.kill();
    sleeper.waitForFinished();
    EXPECT_EQ(readTestFile(path("KavoUpdater")), "old updater");
    ASSERT_TRUE(waitFor(path("started.txt")));
    EXPECT_EQ(readTestFile(path("started.txt")), "started\n");
    const std::string logged = log().toStdString();
    EXPECT_THAT(logged, HasSubstr(QStringLiteral("wait for process timed out pid=%1").arg(options.waitPid).toStdString()));
    EXPECT_THAT(logged, HasSubstr("updater still running; the installed updater is kept: " + path("KavoUpdater").toStdString()));
    EXPECT_THAT(logged, HasSubstr("restarting app: " + path("KavoStudio").toStdString()));
    // No attempt may be made at all: one that was tried and failed would also leave the old file,
    // but would show in the log.
    EXPECT_THAT(logged, Not(HasSubstr("replacement")));
    EXPECT_THAT(logged, Not(HasSubstr("failed to restart app")));
}

TEST_F(Bootstrapper, ReplacesTheUpdaterOnceItHasEndedAndRestartsTheApplication) {
    writeTestFile(path("install/KavoUpdater"), "old updater");
    writeTestFile(path("install/updater-bootstrap/KavoUpdater.new"), "new updater");
    writeTestFile(path("install/KavoStudio"), "#!/bin/sh\npwd > started.tmp && mv started.tmp started.txt\n");
    QFile::setPermissions(path("install/KavoStudio"), QFile::permissions(path("install/KavoStudio")) | QFile::ExeOwner);
    QProcess updater;  // stands for KavoUpdater, which has a moment left to run
    // One second leaves the process alive when the bootstrapper first looks, so the log must show
    // both the wait and the exit.
    const qint64 pid = startSleeper(updater, "1");
    const Result result = runProgram({"--wait-pid", QString::number(pid), "--source", path("install/updater-bootstrap/KavoUpdater.new"),
                                      "--target", path("install/KavoUpdater"), "--working-dir", path("install"), "--log",
                                      path("log/bootstrapper.log"), "--restart-app", path("install/KavoStudio")});
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString();
    updater.waitForFinished();
    EXPECT_EQ(readTestFile(path("install/KavoUpdater")), "new updater");
    ASSERT_TRUE(waitFor(path("install/started.txt")));
    // The script notes its own working directory, which has to be the folder given as
    // --working-dir.
    EXPECT_EQ(QString::fromUtf8(readTestFile(path("install/started.txt"))).trimmed(), path("install"));

    const QStringList lines = log().split('\n', Qt::SkipEmptyParts);
    const QRegularExpression stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] )");
    QStringList messages;
    for (const QString& line : lines) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        // Removing the time stamp leaves text that can be compared exactly; the copy is needed
        // because remove() edits the string in place.
        messages.append(QString(line).remove(stamp));
    }
    // Comparing whole lists fixes the order of the steps and rules out extra lines. The two paths
    // fill %1 and %2 in one call, then the pid fills the remaining %3.
    EXPECT_EQ(messages, (QStringList{QStringLiteral("bootstrapper started source=%1 target=%2 waitPid=%3")
                                         .arg(path("install/updater-bootstrap/KavoUpdater.new"), path("install/KavoUpdater"))
                                         .arg(pid),
                                     QStringLiteral("waiting for process pid=%1").arg(pid),
                                     QStringLiteral("process exited pid=%1").arg(pid), "replacement succeeded on attempt 1",
                                     "restarting app: " + path("install/KavoStudio"), "bootstrapper completed"}));
    EXPECT_EQ(result.out, log());  // the same lines on standard output
}

TEST_F(Bootstrapper, CommandLineCases) {
    writeTestFile(path("KavoUpdater.new"), "new");
    QProcess gone;
    // The pid is kept from before the end, since QProcess reports 0 afterwards. Waiting for the
    // end also collects the child, so no zombie still holds that pid.
    const qint64 deadPid = startSleeper(gone, "0");
    gone.waitForFinished();
    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        // Both texts are looked for in standard output, as no case passes --log.
        const char* logged;
        const char* notLogged;
    };
    // Each case that replaces has a target folder of its own, a to d, so none finds a file left by
    // an earlier one.
    const Case cases[] = {
        {"no target", {"--source", path("KavoUpdater.new")}, 2, "missing required --source or --target", "replacement"},
        {"no wait pid", {"--source", path("KavoUpdater.new"), "--target", path("a/KavoUpdater")}, 0, "waitPid=0", "wait"},
        {"wait pid not a number", {"--wait-pid", "abc", "--source", path("KavoUpdater.new"), "--target", path("b/KavoUpdater")},
         0, "replacement succeeded on attempt 1", "waiting"},
        {"a process that has ended",
         {"--wait-pid", QString::number(deadPid), "--source", path("KavoUpdater.new"), "--target", path("c/KavoUpdater")}, 0,
         "is not running or cannot be opened", "waiting"},
        {"an application that cannot start",
         {"--source", path("KavoUpdater.new"), "--target", path("d/KavoUpdater"), "--restart-app", path("missing/KavoStudio")}, 4,
         "failed to restart app", "bootstrapper completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_THAT(result.out.toStdString(), HasSubstr(c.logged));
        // The start line itself contains "waitPid=", which would match the forbidden "wait" in the
        // second case. With it removed, "waitPid=0" becomes "0" and only a real message about
        // waiting can match.
        EXPECT_THAT(QString(result.out).remove("waitPid=").toStdString(), Not(HasSubstr(c.notLogged)));
    }
    EXPECT_EQ(readTestFile(path("d/KavoUpdater")), "new");  // the replacement stays done
}
