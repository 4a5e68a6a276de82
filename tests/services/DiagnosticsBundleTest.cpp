// Diagnostics bundles in temporary folder roots: what goes in and what is reported missing, the
// command outputs, the zip (checked with unzip), failures, and the worker that keeps the event
// loop free.

#include "services/DiagnosticsBundleService.h"

#include "EventLoopWait.h"
#include "FileSizeLimit.h"
#include "LogCapture.h"
#include "TempRoots.h"

#include "common/JsonFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavo::services {
namespace {

// A fixed time makes the names of the bundle folder and zip predictable. The milliseconds matter,
// since they are part of the name.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-01-31T08:05:09.123Z"), Qt::ISODateWithMs);
// kNow as it appears in file names: 08:05:09.123 becomes 080509-123. The two constants must be
// changed together.
constexpr auto kStamp = "20260131-080509-123";

// Stands in for the audio engine with one microphone, or with a refused connection, so a bundle's
// endpoint report does not depend on a running engine.
class FixedEngine : public CaptureBackend {
public:
    explicit FixedEngine(bool reachable) : reachable_(reachable) {}
    std::optional<QList<CaptureEndpoint>> activeCaptureEndpoints(QString* error) const override {
        // The error text is written without a null check, so a caller has to pass a string here.
        // The same text is expected in the endpoint report of an unreachable engine.
        if (!reachable_) {
            *error = QStringLiteral("connect /run/KavoAudioEngine.capture: Connection refused");
            return std::nullopt;
        }
        return QList<CaptureEndpoint>{{QStringLiteral("{0.0.1.00000000}.{6B1D3F20-4A5C-4E7D-8F90-1A2B3C4D5E6F}"),
                                       QStringLiteral("Microphone (Taluma M1)")}};
    }
    std::unique_ptr<CaptureStream> openStream(const QString&, QString*) const override { return nullptr; }

private:
    bool reachable_;
};

QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Makes the parent folders first and replaces old content. The ASSERT leaves just this helper, so
// after a failure the calling test goes on and may fail again further down.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// A file that cannot be opened reads as empty, so comparing with a non-empty text also proves that
// the file exists.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Ages count back from the real time and not from kNow; the tests need just the order among the
// files. Call it after writing, because a write renews the modification time.
void setAge(const QString& path, int secondsAgo) {
    QFile file(path);
    // Qt sets file times on an open file, and ReadWrite opens it without cutting its content.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
}

// A value that is not an array gives an empty list, so a missing key shows up as a failed
// comparison and not as a crash.
QStringList strings(const QJsonValue& array) {
    QStringList out;
    for (const QJsonValue& v : array.toArray()) out << v.toString();
    return out;
}

// Every file below `folder`, relative to its parent, as unzip names them.
QSet<QString> filesBelow(const QString& folder) {
    QSet<QString> names;
    // Names are taken from the folder above, so they begin with "diagnostic-..." just as the
    // entries in the zip do, and the two sets can be compared directly.
    const QDir base = QFileInfo(folder).dir();
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) names.insert(base.relativeFilePath(it.next()));
    return names;
}

struct ProcessRun {
    int exitCode;
    QByteArray output;
};
ProcessRun run(const QString& program, const QStringList& arguments) {
    QProcess process;
    // Both outputs go into one text, so what unzip complains about appears in the failure message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(60000);
    // A program ended by a signal has no exit code of its own and gives -1, which cannot be taken
    // for success.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// The files zipped under their names in the zip.
QSet<QString> zipFiles(const QString& zip) {
    QSet<QString> names;
    // "-Z1" makes unzip list one bare name per line. Names ending in "/" are folders and are left
    // out, to match filesBelow(), which lists files alone.
    for (const QByteArray& line : run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-Z1"), zip}).output.split('\n'))
        if (!line.isEmpty() && !line.endsWith('/')) names.insert(QString::fromUtf8(line));
    return names;
}

// Each test gets its own fixture and so its own temporary roots; nothing that one test writes is
// found by the next. The path helpers repeat the expected layout, so a change of layout in the
// service has to be made here too.
class DiagnosticsBundle : public ::testing::Test {
protected:
    // By default no commands run and the engine answers, so a test adds just what it is about. The
    // clock stands still at kNow: two bundles from this setup get the same name unless the test
    // replaces now.
    DiagnosticsSetup setup(QList<SystemCommand> commands = {}, bool engineReachable = true) const {
        return {programDir(), std::move(commands), std::make_shared<FixedEngine>(engineReachable), [] { return kNow; }};
    }
    QString programDir() const { return q(roots.base() / "program"); }
    QString roamingRoot() const { return q(roots.roaming() / "KavoStudio"); }
    QString diagnosticsDir() const { return roamingRoot() + QStringLiteral("/diagnostics"); }
    QString bundleDir(const char* stamp = kStamp) const {
        return diagnosticsDir() + QStringLiteral("/diagnostic-") + QString::fromLatin1(stamp);
    }
    QString zipPath(const char* stamp = kStamp) const { return bundleDir(stamp) + QStringLiteral(".zip"); }

    test::TempRoots roots;
};

TEST_F(DiagnosticsBundle, FirstExportHoldsWhatIsThereAndListsWhatIsNot) {
    // Two manifests whose names differ just in the case of one letter: this one lies beside the
    // program, the other in the roaming root. In the bundle the second is called
    // local_manifest.json.
    writeFile(programDir() + QStringLiteral("/Manifest.json"), R"({"runtime": {"appVersion": "1.4.0"}, "manifestVersion": "7"})");
    writeFile(programDir() + QStringLiteral("/log/updater.log"), "updater ran\n");
    writeFile(roamingRoot() + QStringLiteral("/manifest.json"), R"({"bundleVersion": "7"})");
    writeFile(roamingRoot() + QStringLiteral("/apo_routes.json"), R"({"routes": []})");
    writeFile(roamingRoot() + QStringLiteral("/device_registry.json"), "{}");
    const QJsonObject health{{QStringLiteral("routes"), QJsonArray{}}, {QStringLiteral("overall"), QStringLiteral("idle")}};

    test::LogCapture log;
    // One command that exists and one that cannot start, to show that the second is reported while
    // the rest of the bundle is still made.
    const QJsonObject result = DiagnosticsBundleService::buildBundle(
        health, setup({{QStringLiteral("system/kernel.txt"), QStringLiteral("/usr/bin/uname"), {QStringLiteral("-a")}, 15000},
                       {QStringLiteral("system/tool.txt"), QStringLiteral("/nonexistent/kavo-no-such-tool"), {}, 15000}}));

    EXPECT_EQ(result[QStringLiteral("ok")], true);
    EXPECT_EQ(result[QStringLiteral("zipOk")], true);
    EXPECT_EQ(result[QStringLiteral("zipError")], QString());
    EXPECT_EQ(result[QStringLiteral("path")], bundleDir());
    EXPECT_EQ(result[QStringLiteral("zipPath")], zipPath());

    const QString programData = q(roots.programData());
    // The order is part of the check: single files first, then log folders that do not exist, then
    // commands. Files and folders are named by the place where they were looked for, a command by
    // the output file it would have written.
    EXPECT_EQ(strings(result[QStringLiteral("missing")]),
              (QStringList{roamingRoot() + QStringLiteral("/device_identity_trace.json"),
                           programData + QStringLiteral("/KavoStudio/apo-updater/apo-transaction.json"),
                           programDir() + QStringLiteral("/log/agent"), programDir() + QStringLiteral("/log/cefui"),
                           programData + QStringLiteral("/Kavo/log"),
                           programData + QStringLiteral("/KavoStudio/apo-updater/logs"),
                           bundleDir() + QStringLiteral("/system/tool.txt: failed to start")}));
    EXPECT_TRUE(QFileInfo(roamingRoot() + QStringLiteral("/updater/log")).isDir());  // made, so never missing
    // A command that could not start leaves no empty output file that might be read as a result.
    EXPECT_FALSE(QFile::exists(bundleDir() + QStringLiteral("/system/tool.txt")));
    // Holds the paths inside the bundle, not the sources. The JSON files that the service composes
    // itself, such as summary.json, are not listed.
    EXPECT_EQ(strings(result[QStringLiteral("copied")]),
              (QStringList{bundleDir() + QStringLiteral("/Manifest.json"), bundleDir() + QStringLiteral("/local_manifest.json"),
                           bundleDir() + QStringLiteral("/apo_routes.json"), bundleDir() + QStringLiteral("/device_registry.json"),
                           bundleDir() + QStringLiteral("/logs/app/updater.log"), bundleDir() + QStringLiteral("/system/kernel.txt"),
                           bundleDir() + QStringLiteral("/system/audio-engine-endpoints.txt")}));

    const QByteArray kernel = readFile(bundleDir() + QStringLiteral("/system/kernel.txt"));
    // The layout of a command report: the command line after "$ ", an empty line, the output, and
    // the exit code as the last line.
    EXPECT_TRUE(kernel.startsWith("$ /usr/bin/uname -a\n\nLinux ")) << kernel.constData();
    EXPECT_TRUE(kernel.endsWith("\n[exitCode] 0\n")) << kernel.constData();
    // The engine's list is written in the same style as a command report, though it comes from the
    // backend object; it has no exit code line.
    EXPECT_EQ(readFile(bundleDir() + QStringLiteral("/system/audio-engine-endpoints.txt")),
              "$ KavoAudioEngine list\n\nendpoint {0.0.1.00000000}.{6B1D3F20-4A5C-4E7D-8F90-1A2B3C4D5E6F} Microphone (Taluma M1)\nend\n");

    // The caller's health object must arrive unchanged, so the whole object is compared.
    EXPECT_EQ(readJsonObject(bundleDir() + QStringLiteral("/apo_route_health.json")), health);
    const QJsonObject summary = readJsonObject(bundleDir() + QStringLiteral("/summary.json"));
    EXPECT_EQ(summary[QStringLiteral("version")], 1);
    EXPECT_EQ(summary[QStringLiteral("createdAt")], QStringLiteral("2026-01-31T08:05:09.123Z"));
    EXPECT_EQ(summary[QStringLiteral("appDir")], programDir());
    EXPECT_EQ(summary[QStringLiteral("roamingRoot")], roamingRoot());
    EXPECT_EQ(summary[QStringLiteral("programDataRoot")], programData);
    EXPECT_EQ(summary[QStringLiteral("bundleDir")], bundleDir());
    EXPECT_EQ(summary[QStringLiteral("kernelType")], QStringLiteral("linux"));
    // The contents of both manifests are embedded in the summary, so the versions can be read
    // without opening the copied files.
    EXPECT_EQ(summary[QStringLiteral("runtimeManifest")][QStringLiteral("manifestVersion")], QStringLiteral("7"));
    EXPECT_EQ(summary[QStringLiteral("localManifest")][QStringLiteral("bundleVersion")], QStringLiteral("7"));
    QStringList programFiles;
    for (const QJsonValue& file : summary[QStringLiteral("programFiles")].toArray()) {
        programFiles << file[QStringLiteral("name")].toString();
        // The program folder of this test holds a manifest and a log but no program, so each entry
        // must be listed and marked absent.
        EXPECT_EQ(file[QStringLiteral("present")], false);
    }
    EXPECT_EQ(programFiles, (QStringList{"KavoAgent", "KavoStudio", "KavoUpdater", "KavoUpdateBootstrapper", "KavoAPO.so",
                                         "KavoAudioEngine"}));

    const QJsonObject index = readJsonObject(bundleDir() + QStringLiteral("/bundle_index.json"));
    // The index repeats the lists of the result, and it lies inside the zip, so whoever receives
    // the zip also sees what is missing.
    EXPECT_EQ(index[QStringLiteral("copied")], result[QStringLiteral("copied")]);
    EXPECT_EQ(index[QStringLiteral("missing")], result[QStringLiteral("missing")]);
    EXPECT_EQ(index[QStringLiteral("zipPath")], zipPath());
    const QJsonObject zipResult = readJsonObject(bundleDir() + QStringLiteral("/zip_result.json"));
    EXPECT_EQ(zipResult[QStringLiteral("zipOk")], true);
    EXPECT_EQ(zipResult[QStringLiteral("zipPath")], zipPath());

    // A valid zip of the folder, as its own top-level folder, with everything but zip_result.json.
    const ProcessRun check = run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-t"), zipPath()});
    // "-t" unpacks each entry in memory and checks its checksum, so this tests the data and not
    // just the list of names.
    EXPECT_EQ(check.exitCode, 0) << check.output.constData();
    QSet<QString> expected = filesBelow(bundleDir());
    // remove() returns true just when the name was in the set, so this line also proves that
    // zip_result.json exists in the folder. It reports how the zip turned out and therefore cannot
    // be inside it.
    EXPECT_TRUE(expected.remove(QStringLiteral("diagnostic-") + QString::fromLatin1(kStamp) + QStringLiteral("/zip_result.json")));
    EXPECT_EQ(zipFiles(zipPath()), expected);
    // Makes sure that the comparison above was not between two nearly empty sets.
    EXPECT_TRUE(expected.contains(QStringLiteral("diagnostic-") + QString::fromLatin1(kStamp) + QStringLiteral("/summary.json")));

    // The counts are the sizes of the two lists checked above, seven each; a new source or log
    // folder changes them here as well.
    EXPECT_TRUE(log.has(QtInfoMsg, QStringLiteral("[DIAGNOSTICS] bundle created path=%1 zip=%2 zipOk=true copied=7 missing=7")
                                       .arg(bundleDir(), zipPath())))
        << log.dump().toStdString();
}

// As written, only "*.log" files lying directly in the program's log/ folder went in: never a
// line of the agent (log/agent) or the window (log/cefui), nor the files the effect reads.
TEST_F(DiagnosticsBundle, HoldsTheAgentsAndWindowsLogsAndTheEffectsParameterFiles) {
    // Ten logs against a limit of eight. The digit i makes names from 20260130 to 20260139, and
    // the ages run from 10000 s down to 1000 s, so order by name and order by age agree.
    for (int i = 0; i < 10; ++i) {
        const QString path = programDir() + QStringLiteral("/log/agent/2026013%1-080000.log").arg(i);
        writeFile(path, "[INFO] agent line " + QByteArray::number(i) + "\n");
        setAge(path, 1000 * (10 - i));  // the higher the number, the newer
    }
    writeFile(programDir() + QStringLiteral("/log/cefui/cefui.log"), "[2026-01-31 08:00:00] window line\n");
    writeFile(programDir() + QStringLiteral("/log/cefui/chromium.log"), "chromium line\n");
    // An empty file is enough, since the summary is checked just for whether the program is
    // present.
    writeFile(programDir() + QStringLiteral("/KavoAgent"), "");
    // The routes decide which parameter files are looked for. The first has its file, the second
    // is well formed but has none, and the last two carry ".." in a key or an id, which would lead
    // out of the roaming root if it were joined into a path.
    writeFile(roamingRoot() + QStringLiteral("/apo_routes.json"), R"({"routes": [
        {"deviceKey": "TalumaM1", "stableDeviceId": "TALUMAM1-001"},
        {"deviceKey": "TalumaM1", "stableDeviceId": "TALUMAM1-002"},
        {"deviceKey": "..", "stableDeviceId": "TALUMAM1-001"},
        {"deviceKey": "TalumaM1", "stableDeviceId": "../../etc"}]})");
    writeFile(roamingRoot() + QStringLiteral("/TalumaM1/TALUMAM1-001/apo_params.json"), R"({"APO": {"enable": 1}})");
    // The same file name exists per device in the roaming root and once in the shared folder. The
    // different "enable" values show that each copy comes from its own source.
    writeFile(q(roots.programData()) + QStringLiteral("/Kavo/TalumaM1/apo_params.json"), R"({"APO": {"enable": 0}})");

    const QJsonObject result = DiagnosticsBundleService::buildBundle({}, setup());
    const QStringList copied = strings(result[QStringLiteral("copied")]);
    const QStringList missing = strings(result[QStringLiteral("missing")]);
    QStringList agentLogs = QDir(bundleDir() + QStringLiteral("/logs/agent")).entryList(QDir::Files, QDir::Name);
    QStringList newest;
    // Numbers 0 and 1 are the oldest and fall out, which leaves the eight from 2 to 9.
    for (int i = 2; i < 10; ++i) newest << QStringLiteral("2026013%1-080000.log").arg(i);
    EXPECT_EQ(agentLogs, newest);
    EXPECT_EQ(readFile(bundleDir() + QStringLiteral("/logs/agent/20260139-080000.log")), "[INFO] agent line 9\n");
    EXPECT_EQ(QDir(bundleDir() + QStringLiteral("/logs/cefui")).entryList(QDir::Files, QDir::Name),
              (QStringList{"cefui.log", "chromium.log"}));

    EXPECT_EQ(readFile(bundleDir() + QStringLiteral("/apo_params/TalumaM1/TALUMAM1-001/apo_params.json")),
              R"({"APO": {"enable": 1}})");
    EXPECT_EQ(readFile(bundleDir() + QStringLiteral("/apo_params/shared/TalumaM1/apo_params.json")), R"({"APO": {"enable": 0}})");
    // A well-formed route without its file is reported by the path where the file should have
    // been.
    EXPECT_TRUE(missing.contains(roamingRoot() + QStringLiteral("/TalumaM1/TALUMAM1-002/apo_params.json")));
    // The two routes with ".." must appear in neither list: they are dropped before a path is made
    // from them, not looked up and reported as missing.
    for (const QString& entry : copied + missing) EXPECT_FALSE(entry.contains(QStringLiteral("..") )) << entry.toStdString();
    EXPECT_TRUE(zipFiles(zipPath()).contains(QStringLiteral("diagnostic-") + QString::fromLatin1(kStamp) +
                                             QStringLiteral("/logs/agent/20260139-080000.log")));

    const QJsonArray programFiles = readJsonObject(bundleDir() + QStringLiteral("/summary.json"))[QStringLiteral("programFiles")].toArray();
    ASSERT_FALSE(programFiles.isEmpty());
    EXPECT_EQ(programFiles[0].toObject(), (QJsonObject{{"name", "KavoAgent"}, {"present", true}}));
    // On this platform the programs have to be listed under names without the ".exe" ending.
    for (const QJsonValue& file : programFiles) EXPECT_FALSE(file[QStringLiteral("name")].toString().endsWith(".exe"));
}

// A report that needs an answering server (the sound server's sources and sinks) runs only
// after the question before it succeeded.
TEST_F(DiagnosticsBundle, AReportAfterAFailedQuestionIsSkippedWithoutATrace) {
    // The fifth value, true, marks a report that depends on the one before. "false" exits with 1,
    // so the echo after it is skipped; "true" exits with 0, so both echoes after it run. The third
    // command needs no success before it and starts afresh.
    const QJsonObject result = DiagnosticsBundleService::buildBundle(
        {}, setup({{QStringLiteral("system/no-server.txt"), QStringLiteral("/usr/bin/false"), {}, 15000},
                   {QStringLiteral("system/no-sources.txt"), QStringLiteral("/usr/bin/echo"), {QStringLiteral("x")}, 15000, true},
                   {QStringLiteral("system/server.txt"), QStringLiteral("/usr/bin/true"), {}, 15000},
                   {QStringLiteral("system/sources.txt"), QStringLiteral("/usr/bin/echo"), {QStringLiteral("x")}, 15000, true},
                   {QStringLiteral("system/sinks.txt"), QStringLiteral("/usr/bin/echo"), {QStringLiteral("y")}, 15000, true}}));
    const QStringList copied = strings(result[QStringLiteral("copied")]);
    const QString missing = strings(result[QStringLiteral("missing")]).join('\n');
    // A command that ran and failed still has its report; a non-zero exit code is a finding and
    // not a missing file.
    EXPECT_TRUE(copied.contains(bundleDir() + QStringLiteral("/system/no-server.txt")));
    EXPECT_FALSE(QFile::exists(bundleDir() + QStringLiteral("/system/no-sources.txt")));
    // The skipped report is not listed as missing either, since it was not expected once the
    // question had failed.
    EXPECT_FALSE(missing.contains(QStringLiteral("no-sources"))) << missing.toStdString();
    EXPECT_TRUE(readFile(bundleDir() + QStringLiteral("/system/sources.txt")).contains("\nx\n"));
    EXPECT_TRUE(readFile(bundleDir() + QStringLiteral("/system/sinks.txt")).contains("\ny\n"));
}

TEST_F(DiagnosticsBundle, CommandOutputsSayWhatRanHowItEndedAndWhyNot) {
    // The ls call names one folder that exists and one that does not, so it writes to both outputs
    // and ends with 2. The sleep would take 30 s but has a limit of 200 ms. The last argument
    // makes the engine unreachable.
    const QJsonObject result = DiagnosticsBundleService::buildBundle(
        {}, setup({{QStringLiteral("system/both.txt"), QStringLiteral("/usr/bin/ls"),
                    {QStringLiteral("/"), QStringLiteral("/nonexistent-kavo-path")}, 15000},
                   {QStringLiteral("system/slow.txt"), QStringLiteral("/usr/bin/sleep"), {QStringLiteral("30")}, 200}},
                  false));
    const QByteArray both = readFile(bundleDir() + QStringLiteral("/system/both.txt"));
    EXPECT_TRUE(both.startsWith("$ /usr/bin/ls / /nonexistent-kavo-path\n\n/:\n")) << both.constData();
    // Error output follows the normal output under its own mark, so the two are not mixed.
    EXPECT_TRUE(both.contains("\n[stderr]\n/usr/bin/ls: ")) << both.constData();
    EXPECT_TRUE(both.endsWith("\n[exitCode] 2\n")) << both.constData();

    // Killed at its time-out: the exit code line, then the mark.
    const QByteArray slow = readFile(bundleDir() + QStringLiteral("/system/slow.txt"));
    EXPECT_TRUE(slow.startsWith("$ /usr/bin/sleep 30\n\n")) << slow.constData();
    // The number itself is left open, because a killed process has no exit code that could be
    // relied on; what is fixed is that the time-out mark comes last.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\n\\[exitCode\\] -?\\d+\\n\\[timedOut\\] true\\n$"))
                    .match(QString::fromUtf8(slow))
                    .hasMatch())
        << slow.constData();
    // What a command wrote before its time-out is kept, so the file counts as copied.
    EXPECT_TRUE(strings(result[QStringLiteral("copied")]).contains(bundleDir() + QStringLiteral("/system/slow.txt")));

    // An engine that cannot be reached is said in its file.
    EXPECT_EQ(readFile(bundleDir() + QStringLiteral("/system/audio-engine-endpoints.txt")),
              "$ KavoAudioEngine list\n\n[error] connect /run/KavoAudioEngine.capture: Connection refused\n");
    // Neither the failing commands nor the unreachable engine make the bundle itself a failure.
    EXPECT_EQ(result[QStringLiteral("ok")], true);
}

TEST_F(DiagnosticsBundle, TakesTheNewestLogsUpToEachFoldersLimit) {
    const QString appLogs = programDir() + QStringLiteral("/log");
    const QString apoLogs = q(roots.programData()) + QStringLiteral("/Kavo/log");
    // Both folders get the same content, so the different results below come from their limits
    // alone.
    for (const QString& folder : {appLogs, apoLogs}) {
        for (int i = 0; i < 20; ++i) {
            // Padded to two digits, "00" to "19", so that sorting by name gives the numeric order
            // that the expected lists use.
            const QString file = folder + QStringLiteral("/%1.log").arg(i, 2, 10, QLatin1Char('0'));
            writeFile(file, "line\n");
            // File 0 is 1000 s old and file 19 is 810 s old, each ten seconds newer than the one
            // before.
            setAge(file, 1000 - 10 * i);  // 19 is the newest
        }
        writeFile(folder + QStringLiteral("/notes.txt"), "not a log");
        writeFile(folder + QStringLiteral("/agent/inner.log"), "in a subfolder");
        // Age 0 makes this file and the log in the subfolder newer than all the numbered ones. If
        // either were considered, it would take a place and push out a log that is expected.
        setAge(folder + QStringLiteral("/notes.txt"), 0);
        setAge(folder + QStringLiteral("/agent/inner.log"), 0);
    }
    DiagnosticsBundleService::buildBundle({}, setup());
    // Lists folders as well as files, so a copied subfolder would show up as an extra name.
    const auto names = [](const QString& folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    };
    QStringList newest8, newest12;
    // The program's folder gives its newest eight, 12 to 19, and the shared folder its newest
    // twelve, 08 to 19; just the second list needs the padding.
    for (int i = 12; i < 20; ++i) newest8 << QStringLiteral("%1.log").arg(i);
    for (int i = 8; i < 20; ++i) newest12 << QStringLiteral("%1.log").arg(i, 2, 10, QLatin1Char('0'));
    EXPECT_EQ(names(bundleDir() + QStringLiteral("/logs/app")), newest8);
    EXPECT_EQ(names(bundleDir() + QStringLiteral("/logs/programdata-kavo")), newest12);
}

TEST_F(DiagnosticsBundle, LaterExportsAddBundlesAndReplaceOnlyTheirOwnNames) {
    writeFile(roamingRoot() + QStringLiteral("/apo_routes.json"), "[1]");
    const QJsonObject first = DiagnosticsBundleService::buildBundle({}, setup());
    ASSERT_EQ(first[QStringLiteral("ok")], true);
    // One millisecond is enough for a name of its own: the stamp ends in 124 and not in 123.
    const QDateTime later = kNow.addMSecs(1);
    DiagnosticsSetup second = setup();
    second.now = [later] { return later; };
    writeFile(roamingRoot() + QStringLiteral("/apo_routes.json"), "[2]");
    ASSERT_EQ(DiagnosticsBundleService::buildBundle({}, second)[QStringLiteral("ok")], true);
    // The first bundle still holds the routes as they were when it was made, although the source
    // has changed since.
    EXPECT_EQ(readFile(bundleDir() + QStringLiteral("/apo_routes.json")), "[1]");
    EXPECT_EQ(readFile(bundleDir("20260131-080509-124") + QStringLiteral("/apo_routes.json")), "[2]");
    EXPECT_TRUE(QFile::exists(zipPath()));
    EXPECT_TRUE(QFile::exists(zipPath("20260131-080509-124")));

    // The same name again: files already at the destination and the old zip are replaced.
    writeFile(roamingRoot() + QStringLiteral("/apo_routes.json"), "[3]");
    // setup() gives kNow again, so this export meets the folder and the zip of the first one.
    ASSERT_EQ(DiagnosticsBundleService::buildBundle({}, setup())[QStringLiteral("ok")], true);
    EXPECT_EQ(readFile(bundleDir() + QStringLiteral("/apo_routes.json")), "[3]");
    // "-p" prints the content of the entry. Exactly "[3]" shows that the zip was made anew and
    // does not hold the older "[1]" too.
    EXPECT_EQ(run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-p"), zipPath(),
                                                     QStringLiteral("diagnostic-%1/apo_routes.json").arg(QString::fromLatin1(kStamp))})
                  .output,
              "[3]");
}

// Only files of this user's own folders go in: a link that leads out of its folder is not
// followed, and the agent's endpoint file, which holds the token, never goes in.
TEST_F(DiagnosticsBundle, LeavesOutFilesOutsideTheUsersFoldersAndTheToken) {
    // The local and roaming roots are one folder here, so the endpoint file sits beside the route files.
    setenv("LOCALAPPDATA", roots.roaming().c_str(), 1);
    const QString endpointFile = roamingRoot() + QStringLiteral("/agent-endpoint.json");
    writeFile(endpointFile, R"({"token": "secret-token-1234"})");
    // This link stays inside the roaming root, so a check of the folder alone would let it pass.
    // The file it leads to must be recognised as the endpoint file.
    ASSERT_EQ(::symlink(endpointFile.toUtf8().constData(), (roamingRoot() + QStringLiteral("/apo_routes.json")).toUtf8().constData()), 0);
    const QString outside = q(roots.base() / "other-user" / "private.txt");
    writeFile(outside, "someone else's secret");
    const QString appLogs = programDir() + QStringLiteral("/log");
    writeFile(appLogs + QStringLiteral("/agent.log"), "ours\n");
    // Here the name ends in ".log" and lies in the right folder, but the link leads to a file
    // outside it. The ordinary agent.log beside it must still be copied.
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), (appLogs + QStringLiteral("/stolen.log")).toUtf8().constData()), 0);
    // The same endpoint file, now reached from the log folder. It is refused for lying outside
    // that folder, before the token matters.
    ASSERT_EQ(::symlink(endpointFile.toUtf8().constData(), (appLogs + QStringLiteral("/token.log")).toUtf8().constData()), 0);

    const QJsonObject result = DiagnosticsBundleService::buildBundle({}, setup());
    EXPECT_EQ(result[QStringLiteral("ok")], true);
    const QStringList missing = strings(result[QStringLiteral("missing")]);
    // Each refusal is listed with its reason, so a reader of the bundle can tell a file left out
    // on purpose from one that was not there.
    EXPECT_TRUE(missing.contains(roamingRoot() + QStringLiteral("/apo_routes.json: not copied, it holds the agent's token")))
        << missing.join('\n').toStdString();
    EXPECT_TRUE(missing.contains(appLogs + QStringLiteral("/stolen.log: not copied, it lies outside ") + appLogs))
        << missing.join('\n').toStdString();
    EXPECT_TRUE(missing.contains(appLogs + QStringLiteral("/token.log: not copied, it lies outside ") + appLogs))
        << missing.join('\n').toStdString();
    EXPECT_EQ(QDir(bundleDir() + QStringLiteral("/logs/app")).entryList(QDir::Files), QStringList{QStringLiteral("agent.log")});

    // Prints the contents of all the entries one after the other. Both forbidden files contain the
    // word "secret" and none of the paths do, so one search covers both, and also the lists in the
    // JSON files.
    const ProcessRun everything = run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-p"), zipPath()});
    ASSERT_EQ(everything.exitCode, 0);
    EXPECT_FALSE(everything.output.contains("secret")) << everything.output.constData();
}

// As written, "ok" was true whatever became of the zip; now a bundle without its zip is not ok
// and leaves no partial zip behind.
TEST_F(DiagnosticsBundle, FailedZipIsReportedAndLeavesNoPartialFile) {
    const struct {
        const char* name;
        bool fullDisk;   // writes stop at a size limit in the middle of the zip
        bool folderInTheWay;  // a folder holds the zip's name
    } cases[] = {{"full disk", true, false}, {"zip name taken", false, true}};
    for (const auto& c : cases) {
        // Both cases use the same stamp, so the first one's bundle has to go before the second
        // begins.
        QDir(diagnosticsDir()).removeRecursively();
        // Random bytes do not compress: three 100 KiB logs make a zip over the 256 KiB limit.
        for (int i = 0; i < 3; ++i) {
            QByteArray noise(100 * 1024, Qt::Uninitialized);
            // Fills the buffer in units of four bytes: 102400 bytes are 25600 numbers.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
            writeFile(programDir() + QStringLiteral("/log/%1.log").arg(i), noise);
        }
        // The folder holds another folder, so it is not empty and a file cannot simply be renamed
        // over it.
        if (c.folderInTheWay) QDir().mkpath(zipPath() + QStringLiteral("/inside"));
        QJsonObject result;
        {
            // The limit is lifted at the end of this block, before the checks and the next case
            // write files of their own. It applies to each single file: every log has 100 KiB and
            // is copied whole, while the zip would need about 300 KiB.
            std::optional<test::FileSizeLimit> limit;
            if (c.fullDisk) limit.emplace(256 * 1024);
            result = DiagnosticsBundleService::buildBundle({}, setup());
        }
        EXPECT_EQ(result[QStringLiteral("ok")], false) << c.name;
        EXPECT_EQ(result[QStringLiteral("zipOk")], false) << c.name;
        EXPECT_FALSE(result[QStringLiteral("zipError")].toString().isEmpty()) << c.name;
        // The outcome is written into the folder even when there is no zip, so the folder explains
        // itself.
        EXPECT_EQ(readJsonObject(bundleDir() + QStringLiteral("/zip_result.json"))[QStringLiteral("zipOk")], false) << c.name;
        EXPECT_FALSE(QFile::exists(zipPath() + QStringLiteral(".partial"))) << c.name;
        // isFile() is false both when nothing is there and when a folder has the name, which suits
        // both cases.
        EXPECT_EQ(QFileInfo(zipPath()).isFile(), false) << c.name;
        // Copying was finished before the zip failed, so the folder is still complete and can be
        // used by itself.
        EXPECT_EQ(strings(result[QStringLiteral("copied")]).size(), 4) << c.name;  // 3 logs, the endpoint list
    }
}

// Children of the test process (the commands a bundle runs), by program name.
int childrenNamed(const char* name) {
    int n = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        char comm[64] = {};
        int ppid = 0;
        // Entries of /proc that are not processes have no such file or another layout; they read
        // as empty or fail to parse and are skipped.
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(entry->d_name)));
        // "pid (comm) state ppid ..."
        const qsizetype close = stat.lastIndexOf(')');
        // Two characters past the bracket stands the state letter, which is skipped, and then the
        // parent's number. For "4711 (cat) S 4700 ..." this gives 4700.
        if (close < 0 || std::sscanf(stat.constData() + close + 2, "%*c %d", &ppid) != 1) continue;
        qstrncpy(comm, stat.mid(stat.indexOf('(') + 1, close - stat.indexOf('(') - 1).constData(), sizeof comm);
        if (ppid == getpid() && qstrcmp(comm, name) == 0) ++n;
    }
    if (proc) closedir(proc);
    return n;
}

TEST_F(DiagnosticsBundle, EventLoopRunsWhileTheBundleIsMade) {
    // The command blocks until the test opens the gate, so the bundle is surely still running.
    const QString gate = q(roots.base() / "gate");
    // Opening a named pipe for reading blocks until someone opens it for writing, so cat waits as
    // long as the test likes without any timing.
    ASSERT_EQ(::mkfifo(gate.toUtf8().constData(), 0600), 0);
    DiagnosticsBundleService service(
        setup({{QStringLiteral("system/gated.txt"), QStringLiteral("/usr/bin/cat"), {gate}, 60000}}));
    std::optional<QJsonObject> result;
    // Returns before the bundle is made; the callback fills result later, when the event loop
    // runs.
    service.createBundle({}, [&](const QJsonObject& r) { result = r; });

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    // Twenty ticks show that the loop kept turning, and the running cat shows that the bundle had
    // reached its command and was held there.
    ASSERT_TRUE(test::waitFor([&] { return ticks >= 20 && childrenNamed("cat") == 1; }));
    EXPECT_FALSE(result);
    {
        // Opening the pipe for writing lets cat go on. The writer is closed at the end of this
        // block, which gives cat its end of file; without that it would go on waiting until its 60
        // s limit.
        QFile writer(gate);
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        writer.write("opened\n");
    }
    ASSERT_TRUE(test::waitFor([&] { return result.has_value(); }));
    EXPECT_EQ((*result)[QStringLiteral("ok")], true);
    // The empty line after the command line, then what came through the pipe: the report holds
    // output written long after the command began.
    EXPECT_TRUE(readFile(bundleDir() + QStringLiteral("/system/gated.txt")).contains("\n\nopened\n"));
    EXPECT_EQ(run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-t"), zipPath()}).exitCode, 0);
}

TEST_F(DiagnosticsBundle, RequestsRunOneAfterAnotherEachWithItsResult) {
    int stamps = 0;
    DiagnosticsSetup counting = setup();
    // Moves on by 1 ms per call, so the names also show how often the clock is asked: a second
    // call within one bundle would leave a gap in the stamps expected below.
    counting.now = [&stamps] { return kNow.addMSecs(stamps++); };
    DiagnosticsBundleService service(counting);
    QStringList paths;
    // All three are asked for before the first can have reported back, so the later ones have to
    // wait their turn.
    for (int i = 0; i < 3; ++i) service.createBundle({}, [&](const QJsonObject& r) { paths << r[QStringLiteral("zipPath")].toString(); });
    ASSERT_TRUE(test::waitFor([&] { return paths.size() == 3; }));
    // The stamps rise in the order of the callbacks, so each caller got the result of its own
    // request.
    EXPECT_EQ(paths, (QStringList{zipPath("20260131-080509-123"), zipPath("20260131-080509-124"), zipPath("20260131-080509-125")}));
    for (const QString& zip : paths) EXPECT_TRUE(QFile::exists(zip));
}

TEST_F(DiagnosticsBundle, ServiceGoingAwayEndsTheBundleAndItsCommand) {
    bool called = false;
    {
        // The inner block ends the service's life while its command still has nearly a minute to
        // run.
        DiagnosticsBundleService service(
            setup({{QStringLiteral("system/slow.txt"), QStringLiteral("/usr/bin/sleep"), {QStringLiteral("60")}, 60000}}));
        service.createBundle({}, [&](const QJsonObject&) { called = true; });
        // Without this wait the service might go before the command had started, and the test
        // would prove nothing about ending it.
        ASSERT_TRUE(test::waitFor([] { return childrenNamed("sleep") == 1; }));
    }
    // Checked without waiting: the destructor itself must have ended the command and collected it,
    // as a child left uncollected would still be counted.
    EXPECT_EQ(childrenNamed("sleep"), 0);
    // Gives a callback that was still queued the chance to run, so the next check would notice it.
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
    // The bundle was stopped in its command, so neither a finished zip nor a partial one may be
    // found.
    EXPECT_FALSE(QFile::exists(zipPath()));
    EXPECT_FALSE(QFile::exists(zipPath() + QStringLiteral(".partial")));
}

// The platform's own table names programs that exist where the system has them.
TEST_F(DiagnosticsBundle, LinuxCommandTableRunsWithoutAShell) {
    // No sound server answers here: its question is asked, its sources and sinks are not.
    const QByteArray savedPulse = qgetenv("PULSE_SERVER");
    // Points the sound tools at a socket path in the temporary runtime root, so a sound server on
    // the developer's machine does not answer and change the result.
    qputenv("PULSE_SERVER", q(roots.runtime() / "pulse" / "native").toUtf8());
    DiagnosticsSetup own = DiagnosticsSetup::forThisProcess();
    // Commands and engine stay as the process would use them; just the program folder and the
    // clock are replaced, so the paths are known.
    own.programDir = programDir();
    own.now = [] { return kNow; };
    const QJsonObject result = DiagnosticsBundleService::buildBundle({}, own);
    const QStringList copied = strings(result[QStringLiteral("copied")]);
    const QStringList missing = strings(result[QStringLiteral("missing")]);
    // Put back before the checks, so a failing check cannot leave the variable changed. A null
    // array means that it was not set at all.
    if (savedPulse.isNull()) qunsetenv("PULSE_SERVER");
    else qputenv("PULSE_SERVER", savedPulse);
    for (const SystemCommand& command : diagnosticsSystemCommands()) {
        const QString file = bundleDir() + QLatin1Char('/') + command.outputFile;
        // Without a shell there is no search to rely on, so each program is given by its full
        // path.
        EXPECT_TRUE(QFileInfo(command.program).isAbsolute()) << command.program.toStdString();
        // These reports depend on the sound server, which does not answer here, so they must be in
        // neither list. The joined text is searched, which also finds a path that has a reason
        // behind it.
        if (command.afterSuccess) {
            EXPECT_FALSE(copied.contains(file) || missing.join('\n').contains(file)) << file.toStdString();
            continue;
        }
        // Comparing two booleans for inequality means exactly one is true: a report is either
        // there or named as not started.
        EXPECT_NE(copied.contains(file), missing.contains(file + QStringLiteral(": failed to start"))) << file.toStdString();
        // Ties the result to this machine: a tool that is not installed is allowed, but then it
        // must be reported, and an installed one must have its file.
        EXPECT_EQ(copied.contains(file), QFileInfo(command.program).isExecutable()) << file.toStdString();
    }
    // Joins each program with its arguments into one text, so the three sound reports can be
    // looked up as whole command lines. This checks that they are in the table even where the tool
    // is not installed.
    const QStringList programs = [] {
        QStringList out;
        for (const SystemCommand& command : diagnosticsSystemCommands()) out << command.program + ' ' + command.arguments.join(' ');
        return out;
    }();
    for (const char* report : {"/usr/bin/pactl info", "/usr/bin/pactl list short sources", "/usr/bin/pactl list short sinks"})
        EXPECT_TRUE(programs.contains(QString::fromLatin1(report))) << report;
    EXPECT_TRUE(readFile(bundleDir() + QStringLiteral("/system/kernel.txt")).contains("\n[exitCode] 0\n"));
    EXPECT_TRUE(readFile(bundleDir() + QStringLiteral("/system/os-release.txt")).contains("ID="));
    // No engine runs in these roots: its file says so.
    EXPECT_TRUE(readFile(bundleDir() + QStringLiteral("/system/audio-engine-endpoints.txt")).contains("[error] connect "));
}

}  // namespace
}  // namespace kavo::services
