/*
 * Drives the updater's system operations against real processes and files: stopping and restarting
 * the application, starting and stopping the audio engine, and running script components. The
 * fixture gives each test its own install folder, filled with copies of small system programs or a
 * fake engine under the product's names. Operations answer with a bool and an error text, and
 * tests then look at the processes, the engine's lock or the files left behind. The audio tests
 * share one lock path that does not depend on the install folder. Cases about a second user need
 * root and are skipped without it.
 */
#include "updater/SystemOperations.h"
#include "updater/platform/Processes.h"

#include "EventLoopWait.h"
#include "TempRoots.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gmock/gmock.h>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kavo::updater;
using kavo::test::readTestFile;
using kavo::test::waitFor;
using kavo::test::writeTestFile;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Needs an entry in the user database, because the elevated restart test reads this user's home
// folder through getpwuid.
constexpr uid_t kNobody = 65534;

// Member order matters at teardown: the destructor body runs first, then members go in reverse
// order, so the QProcess objects end their children before roots is destroyed.
class SystemOps : public ::testing::Test {
protected:
    SystemOps() {
        // The tests act for this process's own user unless they say otherwise.
        for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
            // qgetenv gives an empty value for an unset and for an empty variable alike, so
            // whether it was set is kept separately.
            saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            qunsetenv(name);
        }
        // Members are built before the constructor body runs, so roots can already be asked for
        // the base folder here.
        QDir().mkpath(install());
    }
    // Kills the detached processes noted in started, which no QProcess owns, and puts the
    // environment back so that later tests see what this one found.
    ~SystemOps() override {
        for (pid_t pid : started) ::kill(pid, SIGKILL);
        for (const auto& s : saved) {
            if (s.set) qputenv(s.name, s.value);
            else qunsetenv(s.name);
        }
    }

    QString base() const { return QString::fromStdString(roots.base().string()); }
    QString install(const QString& rel = {}) const { return rel.isEmpty() ? base() + "/install" : base() + "/install/" + rel; }

    // Copies rather than links, so the running process has an executable of its own inside the
    // install folder. QFile::copy does not overwrite, so a path can be installed once per test. A
    // failed ASSERT leaves this helper only, not the calling test.
    void installProgram(const QString& source, const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(QFile::copy(source, path));
        ASSERT_TRUE(QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    }
    // The fixture keeps ownership, so the pointer stays valid until the test ends. Waiting for the
    // start means the process exists before the caller tries to stop it.
    QProcess* run(const QString& program, const QStringList& args) {
        auto* p = new QProcess;
        processes.emplace_back(p);
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }
    // Lets another user reach the install folder (for the tests that start programs as nobody).
    void openFolders() {
        // Walks upwards from the install folder, since a user needs search permission on each
        // parent as well. For /tmp/x/install it changes /tmp/x/install and /tmp/x, then stops
        // before /tmp, whose own mode must stay as it is.
        for (QString dir = install(); dir != QDir::rootPath() && dir != "/tmp"; dir = QFileInfo(dir).path()) ::chmod(QFile::encodeName(dir).constData(), 0755);
    }

    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    QList<Saved> saved;
    kavo::test::TempRoots roots;
    std::vector<std::unique_ptr<QProcess>> processes;
    // Processes started detached; a test adds them here so that they do not outlive it when a
    // check fails.
    QList<pid_t> started;
};

}  // namespace

// The third program has the same file name as the first but lies outside the install folder, so a
// match by name alone would wrongly stop it.
TEST_F(SystemOps, StopsOnlyThisInstallsProgramsOfThisUser) {
    installProgram("/usr/bin/sleep", install("KavoStudio"));
    installProgram("/usr/bin/sleep", install("KavoAgent"));
    installProgram("/usr/bin/sleep", base() + "/other/KavoStudio");
    QProcess* app = run(install("KavoStudio"), {"300"});
    QProcess* agent = run(install("KavoAgent"), {"300"});
    QProcess* other = run(base() + "/other/KavoStudio", {"300"});

    // Starts with text in it to show that a successful stop clears the error.
    QString error = "stale";
    EXPECT_TRUE(stopRunningApp(install(), &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // The stopped programs are children of this process, so QProcess has to wait for them before
    // their end is noticed here.
    EXPECT_TRUE(app->waitForFinished(5000));
    EXPECT_TRUE(agent->waitForFinished(5000));
    EXPECT_EQ(other->state(), QProcess::Running);

    // Nothing left running is a success too.
    EXPECT_TRUE(stopRunningApp(install(), &error));
}

// The install's own manifest chooses the main program. It names Studio.exe, and the file looked
// for on this platform is Studio, without the suffix.
TEST_F(SystemOps, TheMainProgramIsTheOneTheInstallFolderNames) {
    writeTestFile(install("Manifest.json"), R"({"runtime": {"mainExecutable": "Studio.exe"}})");
    installProgram("/usr/bin/sleep", install("Studio"));
    QProcess* app = run(install("Studio"), {"300"});
    EXPECT_TRUE(stopRunningApp(install()));
    EXPECT_TRUE(app->waitForFinished(5000));
}

// The program is started under the real path and stopped through the link, so the two paths must
// be resolved before they are compared.
TEST_F(SystemOps, AnInstallFolderReachedThroughALinkIsTheSameInstall) {
    installProgram("/usr/bin/sleep", install("KavoStudio"));
    ASSERT_TRUE(QFile::link(install(), base() + "/linked"));
    QProcess* app = run(install("KavoStudio"), {"300"});
    EXPECT_TRUE(stopRunningApp(base() + "/linked"));
    EXPECT_TRUE(app->waitForFinished(5000));
}

TEST_F(SystemOps, AProgramThatIgnoresTheRequestIsKilled) {
    // A copy of the shell is used because a script's process would have its interpreter as the
    // executable, not the file in the install folder.
    installProgram("/bin/sh", install("KavoAgent"));
    // The empty trap makes the shell ignore SIGTERM. The loop uses builtins only, so no child
    // process is left when the shell is killed.
    QProcess* agent = run(install("KavoAgent"), {"-c", "trap '' TERM; while :; do :; done"});
    SystemLimits limits;
    // Shortens the wait between the polite request and the kill, which would otherwise slow the
    // test down.
    limits.stopWaitMs = 200;
    EXPECT_TRUE(stopRunningApp(install(), nullptr, limits));
    EXPECT_TRUE(agent->waitForFinished(5000));
    // CrashExit means that a signal ended the process; a shell that had left by itself would
    // report NormalExit.
    EXPECT_EQ(agent->exitStatus(), QProcess::CrashExit);
}

// Root may signal any process, so what spares this one is the stop's own choice by user and not a
// missing permission.
TEST_F(SystemOps, AnotherUsersProcessOfThisInstallIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    installProgram("/usr/bin/sleep", install("KavoStudio"));
    openFolders();
    QString why;
    ASSERT_TRUE(platform::startDetachedAs(install("KavoStudio"), {"300"}, install(), kNobody, &why)) << why.toStdString();
    // A detached start hands back no QProcess to wait on, so the process list is polled until the
    // program shows up under its new user.
    ASSERT_TRUE(waitFor([&] { return !platform::processesOf(install("KavoStudio"), kNobody).isEmpty(); }, 10000));
    started = platform::processesOf(install("KavoStudio"), kNobody);

    EXPECT_TRUE(stopRunningApp(install()));
    // Comparing process ids, not just counts, shows that the same process lived on.
    EXPECT_EQ(platform::processesOf(install("KavoStudio"), kNobody), started);
}

TEST_F(SystemOps, RestartsTheApplicationInTheInstallFolder) {
    QString error;
    EXPECT_FALSE(restartApp(install(), &error));
    EXPECT_EQ(error, "Application executable not found: " + install("KavoStudio"));

    // The script writes to a temporary name and renames it at the end, so the poll below can never
    // read a half-written file. Its relative paths land in the install folder only if the
    // application is started with that as its working directory.
    writeTestFile(install("KavoStudio"), "#!/bin/sh\npwd > started.tmp\nid -u >> started.tmp\nmv started.tmp started\n");
    QFile::setPermissions(install("KavoStudio"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    EXPECT_TRUE(restartApp(install(), &error)) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(install("started")); }, 10000));
    EXPECT_EQ(readTestFile(install("started")), (install() + "\n" + QString::number(::getuid()) + "\n").toUtf8());
}

// PKEXEC_UID names the user who asked for elevation. The application must run under that uid and
// with that user's HOME, not with root's.
TEST_F(SystemOps, AnElevatedUpdaterRestartsTheApplicationAsTheUserWhoAskedForIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    writeTestFile(install("KavoStudio"), "#!/bin/sh\nid -u > started.tmp\necho \"$HOME\" >> started.tmp\nmv started.tmp started\n");
    // The other user has to read the script as well as execute it, because the interpreter opens
    // the file under that user's rights.
    QFile::setPermissions(install("KavoStudio"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // This must come before the next chmod: it sets the install folder to 0755, and the script
    // needs 0777 there to create its files as another user.
    openFolders();
    ::chmod(QFile::encodeName(install()).constData(), 0777);
    // Set after the fixture has saved the variable, so its destructor undoes this.
    qputenv("PKEXEC_UID", QByteArray::number(kNobody));
    QString error;
    EXPECT_TRUE(restartApp(install(), &error)) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(install("started")); }, 10000));
    EXPECT_EQ(readTestFile(install("started")), QByteArray::number(kNobody) + "\n" + QByteArray(getpwuid(kNobody)->pw_dir) + "\n");
}

// The process holding the lock counts as the running engine; flockHolder gives its process id, or
// 0 when nobody holds it.
TEST_F(SystemOps, StartsAndStopsThisInstallsAudioEngine) {
    QString error;
    EXPECT_FALSE(startAudioServices(install(), &error));
    EXPECT_EQ(error, "Start audio services failed: audio engine not found: " + install("KavoAudioEngine"));

    installProgram(KAVO_FAKE_ENGINE, install("KavoAudioEngine"));
    EXPECT_EQ(platform::flockHolder(audioEngineLockPath()), 0);
    EXPECT_TRUE(startAudioServices(install(), &error)) << error.toStdString();
    // Read without polling, so a successful start has to return only once the engine holds the
    // lock.
    const pid_t engine = platform::flockHolder(audioEngineLockPath());
    ASSERT_NE(engine, 0);
    started.append(engine);
    EXPECT_TRUE(startAudioServices(install(), &error));  // already running: nothing to do
    // An unchanged holder shows that the second start did not replace the engine.
    EXPECT_EQ(platform::flockHolder(audioEngineLockPath()), engine);

    EXPECT_TRUE(stopAudioServices(install(), &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // Also read at once: a successful stop returns only after the lock has been released.
    EXPECT_EQ(platform::flockHolder(audioEngineLockPath()), 0);
    EXPECT_TRUE(stopAudioServices(install(), &error));  // nothing runs
}

// The lock is common to all installs, so its holder must be checked against the install folder
// before it is stopped. A foreign holder makes the stop fail instead of counting as nothing to do.
TEST_F(SystemOps, AnEngineOfAnotherInstallIsNotStopped) {
    installProgram(KAVO_FAKE_ENGINE, base() + "/other/KavoAudioEngine");
    QProcess* other = run(base() + "/other/KavoAudioEngine", {});
    // The process exists before it has taken the lock, so the test waits for the lock itself.
    ASSERT_TRUE(waitFor([&] { return platform::flockHolder(audioEngineLockPath()) != 0; }, 10000));
    QString error;
    EXPECT_FALSE(stopAudioServices(install(), &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Stop audio services failed: the audio engine holding "));
    EXPECT_THAT(error.toStdString(), HasSubstr("is not this install's"));
    EXPECT_EQ(other->state(), QProcess::Running);
}

// A stop that fails tries to start the services again, so an update that gives up does not leave
// the machine without audio. Unlike an application program, an engine that ignores the request is
// not killed.
TEST_F(SystemOps, AStopThatTimesOutIsFollowedByAStart) {
    installProgram(KAVO_FAKE_ENGINE, install("KavoAudioEngine"));
    QProcess* engine = run(install("KavoAudioEngine"), {"--ignore-term"});
    ASSERT_TRUE(waitFor([&] { return platform::flockHolder(audioEngineLockPath()) != 0; }, 10000));
    SystemLimits limits;
    // Keeps the test short; the engine ignores SIGTERM, so the whole deadline is used up.
    limits.audioDeadlineMs = 300;
    QString error;
    EXPECT_FALSE(stopAudioServices(install(), &error, limits));
    // The recovery start found the engine running, so the stop's text stands alone.
    EXPECT_EQ(error, "Stop audio services failed: [ERROR] audio service stop timed out: KavoAudioEngine: running");
    EXPECT_EQ(engine->state(), QProcess::Running);
}

namespace {

// Fills in what a script component needs; the tests vary only the id, the path and the arguments.
ComponentSpec scriptComponent(const QString& id, const QString& scriptPath, const QStringList& args = {}) {
    ComponentSpec c;
    c.id = id;
    c.version = "1";
    c.installStrategy = "script";
    c.scriptPath = scriptPath;
    c.scriptArgs = args;
    return c;
}

}  // namespace

TEST_F(SystemOps, AnInstalledScriptRunsWithItsArgumentsAsTheyAre) {
    // Writes one argument per line into the working directory and prints to standard output, which
    // goes into the log. The file needs no execute bit because a name ending in .sh is handed to
    // /bin/sh.
    writeTestFile(install("scripts/install.sh"), "printf '%s\\n' \"$@\" > \"$PWD/args\"\necho \"PATH=$PATH\"\necho done\n");
    // Each argument would change its meaning if a shell parsed it again: a space would split it,
    // $( ) would run a command and a semicolon would start one.
    const ComponentSpec c = scriptComponent("KavoApo", "scripts/install.sh", {"a b", "$(touch pwned)", "; rm -rf x"});
    QString error = "stale";
    // The list names what the update installed; a folder in it covers the files inside.
    ASSERT_TRUE(runScriptComponent(install(), c, {install("scripts")}, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(readTestFile(install("args")), "a b\n$(touch pwned)\n; rm -rf x\n");
    // The script runs in the install folder, so this is where an evaluated touch would have left
    // its file.
    EXPECT_FALSE(QFileInfo::exists(install("pwned")));

    // The log's name has a part after the id that differs between runs, so it is found by pattern.
    const QStringList logs = QDir(install("log/updater-scripts")).entryList({"KavoApo-*.log"});
    ASSERT_EQ(logs.size(), 1);
    const QByteArray log = readTestFile(install("log/updater-scripts/" + logs.first()));
    EXPECT_THAT(log.toStdString(), HasSubstr("[INFO] updater script component: KavoApo\n"));
    EXPECT_THAT(log.toStdString(), HasSubstr("[INFO] executable: /bin/sh\n"));
    // The script gets a fixed search path, not the one the updater inherited.
    EXPECT_THAT(log.toStdString(), HasSubstr("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"));
    EXPECT_THAT(log.toStdString(), EndsWith("done\n[OK] script component completed.\n"));
}

// A name without a shell suffix is a program of its own: it runs as itself, with its own
// interpreter line, never through /bin/sh.
TEST_F(SystemOps, AScriptWithoutAShellNameRunsAsTheProgramItself) {
    // BASH_VERSION is set by bash alone, so another shell would leave the part before the bar
    // empty and write "|x".
    writeTestFile(install("bin/configure"), "#!/usr/bin/env bash\nprintf '%s|%s' \"$BASH_VERSION\" \"$1\" > configured.txt\n");
    QFile::setPermissions(install("bin/configure"), QFile::permissions(install("bin/configure")) | QFile::ExeOwner);
    QString error;
    // Here the installed list names the file itself instead of its folder.
    ASSERT_TRUE(runScriptComponent(install(), scriptComponent("tool", "bin/configure", {"x"}), {install("bin/configure")}, &error))
        << error.toStdString();
    const QString configured = QString::fromUtf8(readTestFile(install("configured.txt")));
    EXPECT_THAT(configured.toStdString(), EndsWith("|x"));
    EXPECT_FALSE(configured.startsWith('|'));  // bash ran it, as its first line asks
    const QStringList logs = QDir(install("log/updater-scripts")).entryList({"tool-*.log"});
    ASSERT_EQ(logs.size(), 1);
    EXPECT_THAT(readTestFile(install("log/updater-scripts/" + logs.first())).toStdString(),
                HasSubstr("[INFO] executable: " + install("bin/configure").toStdString() + "\n"));

    // One that cannot be run as a program says why.
    writeTestFile(install("bin/plain"), "exit 0\n");
    // This file has no interpreter line and was not given the execute bit that configure got, so
    // it cannot be started. The error has the same form as that of a script that ran and failed.
    EXPECT_FALSE(runScriptComponent(install(), scriptComponent("plain", "bin/plain"), {install("bin")}, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Script component failed: plain (scriptLog="));
}

// Both output streams go into one log in the order written, and the end of that log is carried in
// the error text.
TEST_F(SystemOps, AFailingScriptIsReportedWithItsLogTail) {
    writeTestFile(install("fail.sh"), "echo \"about to fail\"\necho \"on stderr\" >&2\nexit 3\n");
    QString error;
    EXPECT_FALSE(runScriptComponent(install(), scriptComponent("drv", "fail.sh"), {install("fail.sh")}, &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Script component failed: drv (scriptLog=" + install("log/updater-scripts/drv-").toStdString()));
    EXPECT_THAT(error.toStdString(), HasSubstr("about to fail\non stderr\n[ERROR] child process exit code: 3)"));
}

// Only a file inside the install folder that this update's copy put there runs.
TEST_F(SystemOps, ScriptsTheUpdateDidNotInstallAreRefused) {
    writeTestFile(install("new/s.sh"), "touch ran\n");
    writeTestFile(install("old.sh"), "touch ran\n");
    writeTestFile(base() + "/outside/evil.sh", "touch ran\n");
    // Both links lie in an installed folder, yet one leads outside the install folder and the
    // other to a file the update did not bring. Links must be followed before either check is
    // made.
    QFile::link(base() + "/outside/evil.sh", install("new/link.sh"));
    QFile::link(install("old.sh"), install("new/old-link.sh"));
    // new.sh is listed but never created, so it passes the other checks and reaches the one for
    // existence.
    const QStringList installed{install("new"), install("new.sh")};
    struct Case {
        QString scriptPath;
        std::string error;
    };
    // Paths that leave the install folder are quoted as given, the others as full paths. For
    // new/old-link.sh the text names the link, although its target caused the refusal. The folder
    // new exists, but only a regular file counts as found.
    const Case cases[] = {
        {"", "Script component is missing scriptPath: x"},
        {"/bin/true", "Script path leaves the install folder: /bin/true"},
        {"../outside/evil.sh", "Script path leaves the install folder: ../outside/evil.sh"},
        {"new/link.sh", "Script path leaves the install folder: new/link.sh"},
        {"old.sh", "Script path was not installed by this update: " + install("old.sh").toStdString()},
        {"new/old-link.sh", "Script path was not installed by this update: " + install("new/old-link.sh").toStdString()},
        {"new.sh", "Script path not found: " + install("new.sh").toStdString()},
        {"new", "Script path not found: " + install("new").toStdString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scriptPath.toStdString());
        QString error;
        EXPECT_FALSE(runScriptComponent(install(), scriptComponent("x", c.scriptPath), installed, &error));
        EXPECT_EQ(error.toStdString(), c.error);
    }
    EXPECT_FALSE(QFileInfo::exists(install("ran")));
    // The counter-check: an accepted script does create the marker in this folder, so its absence
    // above shows that none of the refused ones ran.
    EXPECT_TRUE(runScriptComponent(install(), scriptComponent("x", "new/s.sh"), installed));
    EXPECT_TRUE(QFileInfo::exists(install("ran")));
}

TEST_F(SystemOps, AScriptThatRunsTooLongIsEnded) {
    // exec turns the shell into sleep, so ending the one process leaves no sleeping child behind.
    writeTestFile(install("slow.sh"), "exec sleep 30\n");
    SystemLimits limits;
    limits.scriptTimeoutMs = 200;
    QString error;
    EXPECT_FALSE(runScriptComponent(install(), scriptComponent("slow", "slow.sh"), {install("slow.sh")}, &error, limits));
    EXPECT_EQ(error, "Timed out waiting for script component to finish: slow");
}

// Each space, slash or backslash becomes one underscore, while dots, underscores and hyphens stay.
// A blank id becomes "script" and not "__", so it is recognised before any character is replaced.
TEST(ScriptSafeId, Table) {
    EXPECT_EQ(scriptSafeId("Kavo Apo/x\\y"), "Kavo_Apo_x_y");
    EXPECT_EQ(scriptSafeId("a.b_c-d"), "a.b_c-d");
    EXPECT_EQ(scriptSafeId("  "), "script");
}
