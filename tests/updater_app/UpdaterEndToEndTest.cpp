// KavoUpdater as a user runs it: the staged program copied into a temporary install folder, a
// signed manifest and its packages published in a folder, and every stage's failure injected.

#include "TempRoots.h"
#include "tests/updater/UpdaterTestSupport.h"
#include "updater/SystemOperations.h"
#include "updater/platform/Processes.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

using kavo::test::ArchiveMember;
using kavo::test::readTestFile;
using kavo::test::snapshotTree;
using kavo::test::writeArchive;
using kavo::test::writeTestFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct Component {
    QString id;
    QString version = "1.1.0";
    QString strategy = "replace";
    QList<ArchiveMember> members;
    QJsonArray targets;
    QString scriptPath;
    QStringList scriptArgs;
    QByteArray rawPackage;     // bytes that are no archive, when set
    bool unpublished = false;  // the url names a file that is not there
    QString sha256;            // the package's own digest unless set
};

struct UpdaterOutcome {
    int exitCode = -1;
    QString out;
    QString err;
};

ArchiveMember script(const QByteArray& name, const QByteArray& body) {
    return ArchiveMember::program(name, "#!/bin/sh\n" + body + "\n");
}

// Appends, so that a second start would show.
const QByteArray kNewApplication = "echo new >> \"$(dirname \"$0\")/started-new.txt\"";

QJsonObject target(const QString& from, const QString& to) { return {{"from", from}, {"to", to}}; }

constexpr uid_t kNobody = 65534;

// Keeps `program` (a real executable, so its processes carry its path) running however often it
// is ended: three small shells each start a new copy every 20 ms, each copy ignoring SIGTERM (the
// shells ignore it, and an ignored signal stays ignored across exec) and living half a second, so
// there is always a copy that no earlier kill reached, even when one shell is held up. A machine
// busy with other tests can hold all three up past the updater's next look, which then finds none
// and takes the stop for done, so where it may the shells run at a real-time priority (they sleep
// nearly all the time). Ends the shells and every copy when destroyed.
class Respawner {
public:
    explicit Respawner(const QString& program) : program_(program) {
        const bool realTime = QProcess::execute("chrt", {"-f", "10", "true"}) == 0;
        // The copies themselves run at the normal priority: a killed real-time copy would be gone
        // before the updater's first look after the kill, which could then find none.
        const QString copy = realTime ? "chrt -o 0 \"$0\" 0.5" : "\"$0\" 0.5";
        const QStringList loop{"/bin/sh", "-c", "trap '' TERM; while :; do " + copy + " & sleep 0.02; done", program};
        for (auto& shell : shells_) {
            shell = std::make_unique<QProcess>();
            if (realTime) shell->start("chrt", QStringList{"-f", "10"} + loop);
            else shell->start(loop.front(), loop.mid(1));
            shell->waitForStarted();
        }
        const QDeadlineTimer deadline(10000);
        while (running().isEmpty() && !deadline.hasExpired()) QThread::msleep(20);
    }
    ~Respawner() {
        for (auto& shell : shells_) {
            shell->kill();
            shell->waitForFinished();
        }
        for (pid_t pid : running()) ::kill(pid, SIGKILL);
    }
    QList<pid_t> running() const { return kavo::updater::platform::processesOf(program_, ::getuid()); }

private:
    QString program_;
    std::unique_ptr<QProcess> shells_[3];
};

// Hands every file under `folder` (the folder too) to `user`, links as themselves.
bool handTreeTo(const QString& folder, uid_t user) {
    const std::filesystem::path root = folder.toStdString();
    if (::lchown(root.c_str(), user, user) != 0) return false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it); it.increment(ec)) {
        if (::lchown(it->path().c_str(), user, user) != 0) return false;
    }
    return !ec;
}

class UpdaterEndToEnd : public ::testing::Test {
protected:
    UpdaterEndToEnd() { makeInstall(); }

    // The installed release: updater, application (which notes each start), data.
    void makeInstall() {
        QDir(install()).removeRecursively();
        QDir().mkpath(install());
        const QString program = qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/KavoUpdater";
        if (!QFile::copy(program, install("KavoUpdater"))) throw std::runtime_error("KavoUpdater is not staged");
        writeInstallManifest("1.0.0");
        writeExecutable(install("KavoStudio"), "#!/bin/sh\necho started >> \"$(dirname \"$0\")/started.txt\"\n");
        writeTestFile(install("data/settings.txt"), "old settings");
        writeTestFile(install("data/profile.txt"), "old profile");
        before = installedFiles();
    }

    QString base() const { return QString::fromStdString(roots.base().string()); }
    QString install(const QString& rel = {}) const { return rel.isEmpty() ? base() + "/install" : base() + "/install/" + rel; }
    QString served(const QString& rel) const { return base() + "/served/" + rel; }
    QString roaming(const QString& rel) const { return QString::fromStdString(roots.roaming().string()) + "/KavoStudio/" + rel; }

    static void writeExecutable(const QString& path, const QByteArray& bytes) {
        writeTestFile(path, bytes);
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeUser);
    }

    QByteArray installManifest(const QString& version) const {
        const QJsonObject manifest{{"manifestVersion", version},
                                   {"components", QJsonObject{{"KavoStudio.exe", version}}},
                                   {"updatePublicKey", key.publicKeyBase64()},
                                   {"runtime", QJsonObject{{"mainExecutable", "KavoStudio.exe"}}}};
        return QJsonDocument(manifest).toJson();
    }
    void writeInstallManifest(const QString& version) { writeTestFile(install("Manifest.json"), installManifest(version)); }

    // Everything in the install folder but the updater's own logs and status file.
    QMap<QString, QByteArray> installedFiles() const {
        QMap<QString, QByteArray> files = snapshotTree(install());
        for (auto it = files.begin(); it != files.end();) {
            if (it.key() == "log" || it.key().startsWith("log/")) it = files.erase(it);
            else ++it;
        }
        return files;
    }

    // The signed manifest with one package per component; returns the manifest's path.
    QString publish(const QString& bundle, const QList<Component>& components) {
        QJsonObject list;
        for (const Component& c : components) {
            const QString package = served("packages/" + c.id + ".zip");
            QDir().mkpath(QFileInfo(package).absolutePath());
            if (!c.unpublished) {
                if (!c.rawPackage.isEmpty()) writeTestFile(package, c.rawPackage);
                else writeArchive(package, c.members);
            }
            const QString digest = !c.sha256.isEmpty() ? c.sha256
                                   : c.unpublished     ? QString(64, QLatin1Char('0'))
                                                       : QString::fromLatin1(QCryptographicHash::hash(readTestFile(package),
                                                                                                      QCryptographicHash::Sha256).toHex());
            QJsonObject spec{{"version", c.version}, {"installStrategy", c.strategy}, {"url", package},
                             {"sha256", digest}, {"targets", c.targets}};
            if (!c.scriptPath.isEmpty()) spec.insert("scriptPath", c.scriptPath);
            if (!c.scriptArgs.isEmpty()) spec.insert("scriptArgs", QJsonArray::fromStringList(c.scriptArgs));
            list.insert(c.id, spec);
        }
        const QJsonObject manifest{{"schemaVersion", 1}, {"bundleVersion", bundle},
                                   {"platforms", QJsonObject{{"linux-x64", QJsonObject{{"components", list}}}}}};
        const QByteArray bytes = QJsonDocument(manifest).toJson();
        writeTestFile(served("manifest.json"), bytes);
        writeTestFile(served("manifest.json.sig"), key.signBase64(bytes));
        return served("manifest.json");
    }

    UpdaterOutcome runUpdater(const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // The updater acts for the user it runs as.
        environment.remove("PKEXEC_UID");
        environment.remove("SUDO_UID");
        if (runAs != 0) {
            // Root's own home is no place for another user's caches.
            environment.insert("HOME", base());
            const uid_t user = runAs;
            process.setChildProcessModifier([user] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
            });
        }
        process.setProcessEnvironment(environment);
        process.start(install("KavoUpdater"), arguments);
        UpdaterOutcome run;
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "KavoUpdater did not end";
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }
    UpdaterOutcome apply(const QString& manifest, const QStringList& extra = {}) {
        return runUpdater(QStringList{"--apply", "--manifest", manifest} + extra);
    }

    QJsonObject status() const { return QJsonDocument::fromJson(readTestFile(install("log/updater-status.json"))).object(); }
    QJsonObject savedState() const { return QJsonDocument::fromJson(readTestFile(roaming("manifest.json"))).object(); }

    // The new application and a data folder, as a release would ship them.
    Component application() const {
        Component app;
        app.id = "KavoStudio.exe";
        app.members = {script("KavoStudio", kNewApplication), {"Manifest.json", installManifest("1.1.0")},
                       {"data/settings.txt", "new settings"}, {"data/added.txt", "added"}};
        app.targets = {target("KavoStudio", "KavoStudio"), target("Manifest.json", "Manifest.json"), target("data", "data")};
        return app;
    }

    // Waits for the application's first start, then a moment for a second one that should not come.
    QByteArray startsOf(const QString& noteFile) const {
        const QDeadlineTimer deadline(20000);
        while (!QFileInfo::exists(noteFile) && !deadline.hasExpired()) QThread::msleep(20);
        QThread::msleep(500);
        return readTestFile(noteFile);
    }

    kavo::test::TempRoots roots;
    kavo::test::SigningKey key;
    QMap<QString, QByteArray> before;
    uid_t runAs = 0;  // 0: the test's own user
};

}  // namespace

TEST_F(UpdaterEndToEnd, AppliesASignedUpdateAndRecordsIt) {
    Component tools;
    tools.id = "tools";
    tools.strategy = "script";
    tools.members = {script("configure.sh", "printf '%s' \"$1\" > configured.txt"), {"tool.txt", "tool"}};
    tools.targets = {target("tool.txt", "tools/tool.txt"), target("configure.sh", "tools/configure.sh")};
    tools.scriptPath = "tools/configure.sh";  // where its target installed it
    tools.scriptArgs = {"with blanks; $(no expansion)"};
    const UpdaterOutcome run = apply(publish("1.1.0", {application(), tools}));

    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_THAT(run.out.toStdString(), HasSubstr("Replace: 1\n  - KavoStudio.exe @ 1.1.0 [replace]\n"));
    EXPECT_THAT(run.out.toStdString(), HasSubstr("Apply completed successfully.\n"));
    const QJsonObject s = status();
    EXPECT_EQ(s["status"].toString(), "succeeded");
    EXPECT_EQ(s["stage"].toString(), "complete");
    EXPECT_EQ(s["exitCode"].toInt(-1), 0);
    EXPECT_EQ(s["localBundleVersion"].toString(), "1.0.0");  // as it was when the run started
    EXPECT_EQ(s["plan"]["script"][0]["id"].toString(), "tools");

    EXPECT_EQ(readTestFile(install("KavoStudio")), "#!/bin/sh\n" + kNewApplication + "\n");
    EXPECT_EQ(readTestFile(install("data/settings.txt")), "new settings");
    EXPECT_EQ(readTestFile(install("data/added.txt")), "added");
    EXPECT_EQ(readTestFile(install("data/profile.txt")), "old profile");
    EXPECT_EQ(readTestFile(install("tools/tool.txt")), "tool");
    EXPECT_EQ(readTestFile(install("configured.txt")), "with blanks; $(no expansion)");

    const QJsonObject state = savedState();
    EXPECT_EQ(state["manifestVersion"].toString(), "1.1.0");
    EXPECT_EQ(state["KavoStudio.exe"].toString(), "1.1.0");
    EXPECT_EQ(state["tools"].toString(), "1.1.0");
    const QJsonObject result = QJsonDocument::fromJson(readTestFile(roaming("updater/upgrade-result.json"))).object();
    EXPECT_EQ(result["from"].toString(), "1.0.0");
    EXPECT_EQ(result["to"].toString(), "1.1.0");
    EXPECT_FALSE(result["at"].toString().isEmpty());
    // The workspace keeps only what KavoAgent has yet to read.
    EXPECT_EQ(QDir(roaming("updater")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"upgrade-result.json"});

    // Installed now: a second look finds nothing to do.
    const UpdaterOutcome check = runUpdater({"--check", "--json", "--manifest", served("manifest.json")});
    ASSERT_EQ(check.exitCode, 0);
    EXPECT_EQ(QJsonDocument::fromJson(check.out.toUtf8()).object()["hasUpdate"], QJsonValue(false)) << check.out.toStdString();
}

// Each stage's failure leaves the install folder as it was (a restart that fails after a complete
// installation leaves the update in place), with the stage's exit code and a status file that
// says why.
TEST_F(UpdaterEndToEnd, AFailureAtAnyStageLeavesTheInstallAsItWas) {
    // What a case sets up beyond the published packages; what it returns lives for the run.
    using Setup = std::function<std::shared_ptr<void>()>;
    const Setup nothing = [] { return std::shared_ptr<void>(); };
    // An application that comes back however often it is ended.
    const Setup unstoppable = [this] {
        QFile::remove(install("KavoStudio"));
        QFile::copy("/bin/sleep", install("KavoStudio"));
        return std::shared_ptr<void>(std::make_shared<Respawner>(install("KavoStudio")));
    };
    struct Case {
        const char* name;
        std::function<QList<Component>(Component app)> components;
        int exitCode;
        const char* stage;
        const char* detail;
        Setup setup;
        QStringList extra = {};
        bool installed = false;  // the update stays in place
    };
    const auto justTheApplication = [](Component app) { return QList<Component>{app}; };
    const Case cases[] = {
        {"download", [](Component app) { app.unpublished = true; return QList<Component>{app}; }, 5, "download",
         "Download failed for KavoStudio.exe: Local package does not exist: ", nothing},
        {"verification", [](Component app) { app.sha256 = QString(64, QLatin1Char('a')); return QList<Component>{app}; }, 6,
         "verify", "Verify failed for KavoStudio.exe: SHA256 mismatch for ", nothing},
        {"stop before recovery", justTheApplication, 13, "apo-recovery-stop-app",
         "Failed to stop app before APO recovery: Failed to stop ",
         [this, unstoppable] {
             const QString transaction = QString::fromStdString(roots.programData().string()) +
                                         "/KavoStudio/apo-updater/apo-transaction.json";
             writeTestFile(transaction, R"({"status": "installing"})");
             const std::shared_ptr<void> application = unstoppable();
             return std::shared_ptr<void>(nullptr, [application, transaction](void*) { QFile::remove(transaction); });
         }},
        {"stop", justTheApplication, 7, "stop-app", "Failed to stop app: Failed to stop ", unstoppable},
        {"extraction", [](Component app) { app.rawPackage = "this is no archive"; return QList<Component>{app}; }, 8,
         "apply-payload", "Apply failed: Failed to extract archive ", nothing},
        {"copy",
         [](Component app) {
             Component broken;
             broken.id = "zz.broken";
             broken.members = {{"x.txt", "x"}};
             broken.targets = {target("x.txt", "data/settings.txt/x.txt")};  // under a file: the copy fails
             return QList<Component>{app, broken};
         },
         8, "apply-payload", "Apply failed: ", nothing},
        {"script",
         [](Component app) {
             Component tools;
             tools.id = "tools";
             tools.strategy = "script";
             tools.members = {script("configure.sh", "echo configuring; exit 3"), {"tool.txt", "tool"}};
             tools.targets = {target("tool.txt", "tools/tool.txt"), target("configure.sh", "tools/configure.sh")};
             tools.scriptPath = "tools/configure.sh";
             return QList<Component>{app, tools};
         },
         11, "script", "Script execution failed for tools: Script component failed: tools (scriptLog=", nothing},
        {"audio restart",
         [](Component app) {
             // The driver installs, but this install has no audio engine to start again.
             Component driver;
             driver.id = "KavoApo";
             driver.strategy = "script";
             driver.members = {script("register.sh", "exit 0"), {"KavoAPO.so", "new effect"}};
             driver.targets = {target("KavoAPO.so", "driver/KavoAPO.so"), target("register.sh", "driver/register.sh")};
             driver.scriptPath = "driver/register.sh";
             return QList<Component>{app, driver};
         },
         13, "start-audio-services", "Failed to restart audio services: Start audio services failed: audio engine not found: ",
         nothing},
        {"save state", justTheApplication, 9, "save-state", "Failed to update local manifest: Failed to write manifest.json: ",
         [this] {
             // The state is there to be read, but its lock cannot be taken for the rewrite.
             EXPECT_EQ(runUpdater({"--check", "--manifest", served("manifest.json")}).exitCode, 0);
             QFile::remove(roaming("manifest.json.lock"));
             QDir().mkpath(roaming("manifest.json.lock"));
             return std::shared_ptr<void>();
         }},
        {"bootstrapper",
         [](Component app) {
             // A new updater without the bootstrapper that would swap it in.
             Component updater;
             updater.id = "updater";
             updater.strategy = "script";
             updater.members = {{"KavoUpdater.new", "new updater"}};
             updater.targets = {target("KavoUpdater.new", "updater-bootstrap/KavoUpdater.new")};
             return QList<Component>{app, updater};
         },
         12, "updater-bootstrapper", "Updater bootstrapper launch failed: bootstrapper not found: ", nothing},
        {"restart",
         [](Component app) {
             // The new application cannot be started: it is no program.
             app.members[0] = ArchiveMember("KavoStudio", "#!/bin/sh\n" + kNewApplication + "\n");
             return QList<Component>{app};
         },
         10, "restart-app", "Update succeeded but restart failed: Failed to restart application: ", nothing, {"--restart-app"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(roaming("")).removeRecursively();
        QDir(base() + "/served").removeRecursively();
        makeInstall();
        const QString manifest = publish("1.1.0", c.components(application()));
        const std::shared_ptr<void> setUp = c.setup();
        before = installedFiles();
        const UpdaterOutcome run = apply(manifest, c.extra);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString() << readTestFile(install("log/updater.log")).toStdString();
        const QJsonObject s = status();
        EXPECT_EQ(s["status"].toString(), "failed");
        EXPECT_EQ(s["stage"].toString(), c.stage);
        EXPECT_EQ(s["exitCode"].toInt(), c.exitCode);
        EXPECT_THAT(s["detail"].toString().toStdString(), HasSubstr(c.detail));
        // The message and where to look, on standard error.
        EXPECT_THAT(run.err.toStdString(), HasSubstr(c.detail));
        EXPECT_THAT(run.err.toStdString(), HasSubstr(("Status file: " + install("log/updater-status.json")).toStdString()));
        if (c.exitCode == 13 && QString(c.stage) == "start-audio-services") {
            EXPECT_THAT(readTestFile(install("log/updater.log")).toStdString(), HasSubstr("audio services did not start, trying once more"));
        }
        if (c.installed) {
            // Installed and recorded; only the start failed, and the workspace is cleaned.
            EXPECT_EQ(readTestFile(install("data/settings.txt")), "new settings");
            EXPECT_EQ(readTestFile(install("Manifest.json")), installManifest("1.1.0"));
            EXPECT_EQ(savedState()["KavoStudio.exe"].toString(), "1.1.0");
            EXPECT_EQ(QDir(roaming("updater")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"upgrade-result.json"});
            continue;
        }
        EXPECT_EQ(installedFiles(), before);
        // The saved state still names the installed versions, so the update is offered again.
        EXPECT_EQ(savedState()["KavoStudio.exe"].toString(), "1.0.0");
        EXPECT_FALSE(QFileInfo::exists(roaming("updater/upgrade-result.json")));
    }
}

TEST_F(UpdaterEndToEnd, AFailedApplyWithRestartStartsTheInstalledApplicationAgain) {
    Component app = application();
    app.unpublished = true;
    const UpdaterOutcome run = apply(publish("1.1.0", {app}), {"--restart-app"});
    EXPECT_EQ(run.exitCode, 5);
    const QDeadlineTimer deadline(20000);
    while (!QFileInfo::exists(install("started.txt")) && !deadline.hasExpired()) QThread::msleep(20);
    EXPECT_EQ(readTestFile(install("started.txt")), "started\n");
    EXPECT_THAT(readTestFile(install("log/updater.log")).toStdString(), HasSubstr("no display for the failure dialog; exit code 5"));
}

TEST_F(UpdaterEndToEnd, RunsThatEndBeforeInstallingAnything) {
    Component manual = application();
    manual.id = "Driver.pkg";
    manual.strategy = "installer";
    const QString blocked = served("blocked.json");
    publish("1.1.0", {application(), manual});
    QFile::copy(served("manifest.json"), blocked);
    QFile::copy(served("manifest.json.sig"), blocked + ".sig");
    const QString normal = publish("1.1.0", {application()});

    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        const char* stage;  // empty: no status file
        const char* message;
    };
    const Case cases[] = {
        {"no mode", {"--manifest", normal}, 1, "", "Use --check or --apply."},
        {"no manifest", {"--apply"}, 1, "", "--manifest is required."},
        {"unsigned manifest", {"--apply", "--manifest", served("packages/KavoStudio.exe.zip")}, 2, "", "Failed to load manifest: "},
        {"blocked", {"--apply", "--manifest", blocked}, 4, "blocked", "Apply blocked: installer/manual components are pending"},
        {"check with apply", {"--check", "--apply", "--json", "--manifest", normal}, 0, "", R"("hasUpdate":true)"},
        {"component of another case", {"--apply", "--manifest", normal, "--component", "kavostudio.exe"}, 0, "no-op",
         "No replace/script-type updates to apply."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(install("log/updater-status.json"));
        const UpdaterOutcome run = runUpdater(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_THAT((run.out + run.err).toStdString(), HasSubstr(c.message));
        EXPECT_EQ(installedFiles(), before);
        if (*c.stage) {
            EXPECT_EQ(status()["stage"].toString(), c.stage);
        } else {
            EXPECT_FALSE(QFileInfo::exists(install("log/updater-status.json")));
        }
    }
}

TEST_F(UpdaterEndToEnd, ASecondApplyWaitsForNoOneAndTouchesNothing) {
    const QString manifest = publish("1.1.0", {application()});
    QDir().mkpath(roaming("updater"));
    QLockFile held(roaming("updater/apply.lock"));
    ASSERT_TRUE(held.tryLock(0));
    const UpdaterOutcome run = apply(manifest);
    EXPECT_EQ(run.exitCode, 12);
    EXPECT_THAT(run.err.toStdString(), HasSubstr("Another updater --apply is already running."));
    EXPECT_FALSE(QFileInfo::exists(install("log/updater-status.json")));
    EXPECT_EQ(installedFiles(), before);
}

TEST_F(UpdaterEndToEnd, APendingAudioDriverTransactionIsRecoveredFirst) {
    writeExecutable(install("driver/KavoAPO/package/install_apo.sh"), "#!/bin/sh\nprintf '%s' \"$*\" > recovered.txt\n");
    const QString transaction = QString::fromStdString(roots.programData().string()) + "/KavoStudio/apo-updater/apo-transaction.json";
    writeTestFile(transaction, R"({"status": "Pending"})");
    const QString nothingNew = publish("1.0.0", {});

    UpdaterOutcome run = apply(nothingNew, {"--restart-app"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_THAT(run.out.toStdString(), HasSubstr("Pending APO recovery completed."));
    EXPECT_EQ(status()["stage"].toString(), "apo-recovery");
    EXPECT_EQ(readTestFile(install("recovered.txt")), "-RecoverOnly");
    EXPECT_FALSE(QFileInfo::exists(install("started.txt")));  // the application stays closed

    writeExecutable(install("driver/KavoAPO/package/install_apo.sh"), "#!/bin/sh\nexit 2\n");
    run = apply(nothingNew);
    EXPECT_EQ(run.exitCode, 14);
    EXPECT_EQ(status()["stage"].toString(), "apo-recovery");
    EXPECT_THAT(status()["detail"].toString().toStdString(), HasSubstr("Pending APO recovery failed: Script component failed: KavoApo.recovery"));

    // A file that cannot be read may record an install that never ended: the recovery runs.
    writeExecutable(install("driver/KavoAPO/package/install_apo.sh"), "#!/bin/sh\nprintf '%s' \"$*\" > recovered.txt\n");
    QFile::remove(install("recovered.txt"));
    QFile::remove(transaction);
    QDir().mkpath(transaction);
    run = apply(nothingNew);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(status()["stage"].toString(), "apo-recovery");
    EXPECT_EQ(readTestFile(install("recovered.txt")), "-RecoverOnly");
    EXPECT_THAT(readTestFile(install("log/updater.log")).toStdString(), HasSubstr("pending APO transaction detected status=unreadable"));
}

// An update that brings a new updater: KavoUpdater installs it beside itself, hands over to the
// bootstrapper the package brought and ends; the bootstrapper swaps the file in and starts the
// new application.
TEST_F(UpdaterEndToEnd, ANewUpdaterIsSwappedInByTheBootstrapper) {
    Component updater;
    updater.id = "updater";
    updater.strategy = "script";
    updater.members = {ArchiveMember::program("KavoUpdateBootstrapper",
                                              readTestFile(qEnvironmentVariable("KAVO_PROGRAM_DIR") + "/KavoUpdateBootstrapper")),
                       script("KavoUpdater.new", "echo new updater")};
    updater.targets = {target("KavoUpdateBootstrapper", "updater-bootstrap/KavoUpdateBootstrapper"),
                       target("KavoUpdater.new", "updater-bootstrap/KavoUpdater.new")};
    const UpdaterOutcome run = apply(publish("1.1.0", {application(), updater}), {"--restart-app"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(status()["stage"].toString(), "updater-bootstrapper");
    EXPECT_EQ(savedState()["updater"].toString(), "1.1.0");

    const QDeadlineTimer deadline(60000);
    while (!readTestFile(install("log/bootstrapper.log")).contains("bootstrapper completed") && !deadline.hasExpired())
        QThread::msleep(50);
    const QString log = QString::fromUtf8(readTestFile(install("log/bootstrapper.log")));
    // The bootstrapper waits for the updater to end; on a busy machine it may already have ended.
    EXPECT_TRUE(log.contains("process exited pid=") || log.contains(" is not running or cannot be opened"))
        << log.toStdString();
    EXPECT_THAT(log.toStdString(), HasSubstr("replacement succeeded on attempt 1"));
    EXPECT_EQ(readTestFile(install("KavoUpdater")), "#!/bin/sh\necho new updater\n");
    while (!QFileInfo::exists(install("started-new.txt")) && !deadline.hasExpired()) QThread::msleep(20);
    EXPECT_EQ(readTestFile(install("started-new.txt")), "new\n");  // the new application, started by the bootstrapper
}

TEST_F(UpdaterEndToEnd, AnAudioDriverUpdatePausesAndRestartsTheEngine) {
    const QString engineProgram = install("KavoAudioEngine");
    writeExecutable(engineProgram, readTestFile(KAVO_FAKE_ENGINE));
    QProcess engine;
    engine.start(engineProgram);
    const QString lock = kavo::updater::audioEngineLockPath();
    QDeadlineTimer deadline(20000);
    while (kavo::updater::platform::flockHolder(lock) == 0 && !deadline.hasExpired()) QThread::msleep(20);
    ASSERT_EQ(kavo::updater::platform::flockHolder(lock), engine.processId());

    Component driver;
    driver.id = "KavoApo";
    driver.strategy = "script";
    driver.members = {script("register.sh", "echo registered > driver/registered.txt"), {"KavoAPO.so", "new effect"}};
    driver.targets = {target("KavoAPO.so", "driver/KavoAPO.so"), target("register.sh", "driver/register.sh")};
    driver.scriptPath = "driver/register.sh";
    const UpdaterOutcome run = apply(publish("1.1.0", {driver}));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(status()["stage"].toString(), "complete");
    EXPECT_EQ(readTestFile(install("driver/KavoAPO.so")), "new effect");
    EXPECT_EQ(readTestFile(install("driver/registered.txt")), "registered\n");
    // The engine that held the old effect was ended and a new one runs the new effect.
    EXPECT_TRUE(engine.waitForFinished(10000));
    const pid_t restarted = kavo::updater::platform::flockHolder(lock);
    EXPECT_NE(restarted, 0);
    EXPECT_NE(restarted, engine.processId());
    if (restarted != 0) ::kill(restarted, SIGTERM);
    const QString log = QString::fromUtf8(readTestFile(install("log/updater.log")));
    EXPECT_THAT(log.toStdString(), HasSubstr("audio services stop step completed"));
    EXPECT_THAT(log.toStdString(), HasSubstr("audio services restart completed"));
}

// A status file or upgrade result that cannot be written costs a warning and nothing else: the
// run succeeds, shows no failure and starts the new application once.
TEST_F(UpdaterEndToEnd, ATraceThatCannotBeWrittenLeavesASuccessfulRunSuccessful) {
    struct Case {
        const char* name;
        QString inTheWay;
        std::string warning;
    };
    const Case cases[] = {
        {"status file", install("log/updater-status.json"),
         "[Updater] failed to write status file: " + install("log/updater-status.json").toStdString()},
        {"upgrade result", roaming("updater/upgrade-result.json"), "[Updater] failed to write upgrade-result: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(roaming("")).removeRecursively();
        makeInstall();
        QDir().mkpath(c.inTheWay + "/in-the-way");
        const UpdaterOutcome run = apply(publish("1.1.0", {application()}), {"--restart-app"});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_THAT(run.out.toStdString(), HasSubstr("Apply completed successfully."));
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        EXPECT_EQ(readTestFile(install("data/settings.txt")), "new settings");
        EXPECT_EQ(savedState()["manifestVersion"].toString(), "1.1.0");
        EXPECT_EQ(startsOf(install("started-new.txt")), "new\n");
        EXPECT_FALSE(QFileInfo::exists(install("started.txt")));
        const std::string log = readTestFile(install("log/updater.log")).toStdString();
        EXPECT_THAT(log, HasSubstr(c.warning));
        EXPECT_THAT(log, Not(HasSubstr("failure dialog")));
        EXPECT_THAT(log, Not(HasSubstr("relaunch previous app")));
    }
}

TEST_F(UpdaterEndToEnd, ASuccessfulApplyWithRestartStartsTheNewApplicationOnce) {
    const UpdaterOutcome run = apply(publish("1.1.0", {application()}), {"--restart-app"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(status()["stage"].toString(), "complete");
    EXPECT_EQ(startsOf(install("started-new.txt")), "new\n");
    EXPECT_FALSE(QFileInfo::exists(install("started.txt")));
    EXPECT_THAT(readTestFile(install("log/updater.log")).toStdString(), HasSubstr("[Updater] restart requested and launched"));
}

// Scripts are named by where their targets installed them, whatever the package's layout.
TEST_F(UpdaterEndToEnd, AScriptRunsFromWhereItsTargetInstalledIt) {
    struct Case {
        const char* name;
        QList<ArchiveMember> members;
        QJsonArray targets;
        QString scriptPath;
    };
    const ArchiveMember configure = script("configure.sh", "printf '%s' \"$1\" > configured.txt");
    const Case cases[] = {
        {"a file target", {configure}, {target("configure.sh", "tools/configure.sh")}, "tools/configure.sh"},
        {"a package wrapped in one folder",
         {ArchiveMember("tools-1.1/", {}, ArchiveMember::Folder),
          script("tools-1.1/configure.sh", "printf '%s' \"$1\" > configured.txt"), {"tools-1.1/tool.txt", "tool"}},
         {target("configure.sh", "tools/configure.sh"), target("tool.txt", "tools/tool.txt")}, "tools/configure.sh"},
        {"a folder target", {ArchiveMember("bin/", {}, ArchiveMember::Folder), script("bin/configure.sh", "printf '%s' \"$1\" > configured.txt")},
         {target("bin", "tools/bin")}, "tools/bin/configure.sh"},
        {"a program of its own",
         {ArchiveMember::program("configure", "#!/usr/bin/env bash\nprintf '%s:%s' \"${BASH_VERSION:+bash}\" \"$1\" > configured.txt\n")},
         {target("configure", "tools/configure")}, "tools/configure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(roaming("")).removeRecursively();
        makeInstall();
        Component tools;
        tools.id = "tools";
        tools.strategy = "script";
        tools.members = c.members;
        tools.targets = c.targets;
        tools.scriptPath = c.scriptPath;
        tools.scriptArgs = {"configured"};
        const UpdaterOutcome run = apply(publish("1.1.0", {tools}));
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QByteArray configured = readTestFile(install("configured.txt"));
        EXPECT_TRUE(configured == "configured" || configured == "bash:configured") << configured.toStdString();
    }
    // The program of its own ran as itself, through the interpreter its first line names.
    EXPECT_EQ(readTestFile(install("configured.txt")), "bash:configured");
}

// A later component that cannot be copied (its folder is read-only) rolls back everything: the
// rollback goes on past the entry it never changed, and the first component's files are back.
// Folder permissions bind only users without root's override, so a root test runs the updater
// as nobody over a tree handed to nobody.
TEST_F(UpdaterEndToEnd, ASecondComponentThatCannotBeCopiedLeavesTheFirstAsItWas) {
    writeTestFile(install("locked/x.txt"), "old x");
    Component locked;
    locked.id = "zz.locked";
    locked.members = {{"x.txt", "new x"}};
    locked.targets = {target("x.txt", "locked/x.txt")};
    const QString manifest = publish("1.1.0", {application(), locked});
    if (::geteuid() == 0) {
        if (!::getpwuid(kNobody)) GTEST_SKIP() << "no unprivileged account (uid " << kNobody << ") to run the updater as";
        if (!handTreeTo(base(), kNobody)) GTEST_SKIP() << "the test folder cannot be handed to uid " << kNobody;
        runAs = kNobody;
    }
    const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                        QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(install("locked"), readOnly));
    before = installedFiles();

    const UpdaterOutcome run = apply(manifest);
    QFile::setPermissions(install("locked"), readOnly | QFile::WriteOwner);
    EXPECT_EQ(run.exitCode, 8) << run.err.toStdString();
    EXPECT_THAT(status()["detail"].toString().toStdString(),
                HasSubstr(("Apply failed: Failed to copy file from " + roaming("updater/staging/zz_locked_extracted") + "/x.txt to " +
                           install("locked/x.txt")).toStdString()));
    EXPECT_THAT(status()["detail"].toString().toStdString(), Not(HasSubstr("not restored")));
    EXPECT_EQ(installedFiles(), before);
    EXPECT_EQ(savedState()["KavoStudio.exe"].toString(), "1.0.0");
}
