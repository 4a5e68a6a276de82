/*
 * Exercises installing downloaded packages over an existing folder and undoing that installation.
 * The fixture builds a small install tree and snapshots it; each test packs archives with
 * component(), which also registers them in the package map, and hands both to the applier. Most
 * outcomes are judged by comparing the install tree with the snapshot, since a refused, failed or
 * rolled-back installation must leave it byte for byte as before. The rollback manifest on disk
 * links the two halves: a successful apply leaves it, and a complete rollback consumes it.
 */
#include "updater/PackageApplier.h"
#include "updater/UpdaterFolders.h"

#include "TempRoots.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>

#include <sys/stat.h>

using namespace kavo::updater;
using kavo::test::ArchiveMember;
using kavo::test::readTestFile;
using kavo::test::snapshotTree;
using kavo::test::writeArchive;
using kavo::test::writeTestFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class Applier : public ::testing::Test {
protected:
    // The snapshot comes last because it is the reference for "nothing changed"; a test that adds
    // files to the install folder on purpose has to take it again.
    Applier() {
        writeTestFile(install("bin/app"), "old app");
        writeTestFile(install("bin/keep"), "only installed");
        writeTestFile(install("lib/libx.so"), "old lib");
        writeTestFile(install("Manifest.json"), "{}");
        before = snapshotTree(install());
    }

    QString base() const { return QString::fromStdString(roots.base().string()); }
    // With no argument this is the install folder itself, without a trailing slash, as the applier
    // is given it.
    QString install(const QString& rel = {}) const { return rel.isEmpty() ? base() + "/install" : base() + "/install/" + rel; }
    QString outside(const QString& rel) const { return base() + "/outside/" + rel; }

    // A package file in the test folder and its component.
    ComponentSpec component(const QString& id, const QList<ArchiveMember>& members, const QList<ComponentTarget>& targets,
                            const QByteArray& format = "zip") {
        // For example, id "wrapped" with format "tar.gz" gives packages/wrapped.tar.gz. A second
        // call with the same id and format reuses that path.
        const QString path = base() + "/packages/" + id + "." + QString::fromLatin1(format);
        QDir().mkpath(base() + "/packages");
        writeArchive(path, members, format);
        // Registers the archive as if it had been downloaded, so component() must run before
        // `packages` is passed to the applier.
        packages.insert(id, path);
        ComponentSpec c;
        c.id = id;
        c.version = "2.0";
        c.installStrategy = "replace";
        c.targets = targets;
        return c;
    }

    // The constructor body already writes below this folder; as a member it is built before that
    // body runs.
    kavo::test::TempRoots roots;
    // The last value limits the extraction time; ExtractionAndPackageErrors sets it to 0 to force
    // a timeout.
    PackageApplier applier{PackageApplier::Limits{3, 1, 30000}};
    QHash<QString, QString> packages;
    QMap<QString, QByteArray> before;
};

}  // namespace

TEST_F(Applier, ReplacesFilesAndFolderEntriesWithBackups) {
    // Mixes a folder target, whose entries are merged into the installed folder, with a
    // single-file target.
    const ComponentSpec app = component("KavoStudio.exe",
                                        {{"bin/app", "new app"}, {"bin/extra", "new extra"}, {"bin/.hidden", "h"},
                                         {"lib/libx.so", "new lib"}},
                                        {{"bin", "bin"}, {"lib/libx.so", "lib/libx.so"}});
    QString error = "stale";
    ASSERT_TRUE(applier.applyReplaceComponents({app}, packages, install(), &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(readTestFile(install("bin/app")), "new app");
    EXPECT_EQ(readTestFile(install("bin/extra")), "new extra");
    EXPECT_EQ(readTestFile(install("bin/keep")), "only installed");  // not brought by the package
    // Entries of a folder target whose names start with a dot are not installed, though the
    // archive holds them.
    EXPECT_FALSE(QFileInfo::exists(install("bin/.hidden")));
    EXPECT_EQ(readTestFile(install("lib/libx.so")), "new lib");
    EXPECT_TRUE(QFileInfo(extractionFolder("KavoStudio.exe")).isDir());
    // The dot in the id becomes an underscore in the folder name.
    EXPECT_THAT(extractionFolder("KavoStudio.exe").toStdString(), HasSubstr("/staging/KavoStudio_exe_extracted"));

    const QJsonObject manifest = QJsonDocument::fromJson(readTestFile(rollbackManifestPath())).object();
    EXPECT_EQ(manifest.value("schemaVersion").toInt(), 1);
    const QJsonArray entries = manifest.value("entries").toArray();
    // Only paths that were written get an entry: bin/keep and bin/.hidden have none.
    ASSERT_EQ(entries.size(), 3);  // bin/app, bin/extra (new), lib/libx.so
    QMap<QString, QJsonObject> byPath;
    for (const auto& e : entries) byPath.insert(e.toObject().value("originalPath").toString(), e.toObject());
    // Asserted first because operator[] on this map would insert an empty object for a missing
    // path.
    ASSERT_TRUE(byPath.contains(install("bin/app")));
    EXPECT_TRUE(byPath[install("bin/app")].value("existed").toBool());
    EXPECT_EQ(readTestFile(byPath[install("bin/app")].value("backupPath").toString()), "old app");
    // A file that the package created has no earlier state, so undoing it means removing it.
    EXPECT_FALSE(byPath[install("bin/extra")].value("existed").toBool());
    EXPECT_THAT(byPath[install("lib/libx.so")].value("backupPath").toString().toStdString(),
                StartsWith((backupRoot() + "/current/").toStdString()));
}

TEST_F(Applier, FindsTargetsInsideAPackagesWrappingFolderInTarAsInZip) {
    for (const char* name : {"zip", "tar.gz"}) {
        const QByteArray format(name);
        SCOPED_TRACE(name);
        // The target says bin/app while the archive holds pkg-2.0/bin/app, so the single top
        // folder has to be looked through. The format is part of the content, so the second round
        // cannot pass on the file left by the first.
        const ComponentSpec c = component("wrapped", {{"pkg-2.0/", {}, ArchiveMember::Folder}, {"pkg-2.0/bin/app", "wrapped " + format}},
                                          {{"bin/app", "bin/app"}}, format);
        ASSERT_TRUE(applier.applyReplaceComponents({c}, packages, install()));
        EXPECT_EQ(readTestFile(install("bin/app")), "wrapped " + format);
    }
}

TEST_F(Applier, AFailureInTheSecondComponentRestoresEverythingByteForByte) {
    const ComponentSpec first = component("first", {{"bin/app", "new app"}, {"bin/new", "created"}, {"lib/libx.so", "new lib"}},
                                          {{"bin", "bin"}, {"lib", "lib"}});
    // The target "missing" is listed last, after one that replaces lib/libx.so a second time and
    // one that adds data/a. The first component has nothing wrong with it, yet its changes must go
    // as well.
    const ComponentSpec second = component("second", {{"data/a", "a"}, {"lib/libx.so", "second lib"}},
                                           {{"lib/libx.so", "lib/libx.so"}, {"data/a", "data/a"}, {"missing", "x"}});
    QString error;
    EXPECT_FALSE(applier.applyReplaceComponents({first, second}, packages, install(), &error));
    EXPECT_THAT(error.toStdString(), StartsWith("Extracted target not found: "));
    // Also proves that the added files bin/new and data/a are gone, since the snapshot covers the
    // whole tree.
    EXPECT_EQ(snapshotTree(install()), before);
    EXPECT_FALSE(QFileInfo::exists(rollbackManifestPath()));

    // With no manifest left by the failed call, a rollback changes nothing.
    EXPECT_FALSE(applier.rollbackUpdatedPaths(&error));
    EXPECT_THAT(error.toStdString(), StartsWith("Rollback manifest not found: "));
    EXPECT_EQ(snapshotTree(install()), before);
}

TEST_F(Applier, RollbackFromTheManifestUndoesTheInstallationOnce) {
    // Two components write one file, and a folder target replaces a file target's folder: every
    // entry has its own backup, so undoing last-first ends exactly in the state before.
    const ComponentSpec a = component("a", {{"bin/app", "from a"}, {"lib/libx.so", "lib a"}}, {{"bin/app", "bin/app"}, {"lib/libx.so", "lib/libx.so"}});
    // The folder target lib covers lib/libx.so, which a has already replaced as a single file. For
    // bin/app the backups are "old app" (taken for a) and "from a" (taken for b): undone
    // last-first, the file goes from "from b" to "from a" to "old app"; in the other order it
    // would end as "from a".
    const ComponentSpec b = component("b", {{"bin/app", "from b"}, {"lib/libx.so", "lib b"}, {"lib/liby.so", "y"}},
                                      {{"bin/app", "bin/app"}, {"lib", "lib"}});
    ASSERT_TRUE(applier.applyReplaceComponents({a, b}, packages, install()));
    EXPECT_EQ(readTestFile(install("bin/app")), "from b");
    EXPECT_EQ(readTestFile(install("lib/libx.so")), "lib b");

    QString error = "stale";
    ASSERT_TRUE(applier.rollbackUpdatedPaths(&error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(snapshotTree(install()), before);
    EXPECT_FALSE(QFileInfo::exists(rollbackManifestPath()));

    // The first rollback removed its manifest, so a second has nothing to work from and reports
    // that instead of repeating the restore.
    EXPECT_FALSE(applier.rollbackUpdatedPaths(&error));
    EXPECT_THAT(error.toStdString(), StartsWith("Rollback manifest not found: "));
}

TEST_F(Applier, TargetsThatLeaveTheInstallFolderAreRefusedBeforeAnythingChanges) {
    QDir().mkpath(outside("dir"));
    ASSERT_TRUE(QFile::link(outside("dir"), install("linked")));
    // The link was added after the fixture took its snapshot, so the reference has to be taken
    // again.
    before = snapshotTree(install());
    writeTestFile(rollbackManifestPath(), R"({"schemaVersion":1,"entries":[]})");  // an earlier call's

    // Covers an absolute path, a climb at the start, a climb hidden behind an existing folder, a
    // way out through a symbolic link, and the install folder itself, written as "." or left
    // empty.
    for (const char* to : {"/tmp/evil", "../evil", "bin/../../evil", "linked/evil", ".", ""}) {
        SCOPED_TRACE(to);
        // The good component comes first, so the targets of the whole batch have to be checked
        // before any of it is installed. The surviving earlier manifest shows that not even the
        // old rollback state had been cleared.
        const ComponentSpec ok = component("ok", {{"bin/app", "new"}}, {{"bin/app", "bin/app"}});
        const ComponentSpec bad = component("bad", {{"evil", "evil"}}, {{"evil", to}});
        QString error;
        EXPECT_FALSE(applier.applyReplaceComponents({ok, bad}, packages, install(), &error));
        EXPECT_THAT(error.toStdString(), StartsWith("Target path leaves the install folder: "));
        EXPECT_EQ(snapshotTree(install()), before);
        // This is where linked/evil would land if the link were followed; the two climbing paths
        // would land at the file checked next.
        EXPECT_FALSE(QFileInfo::exists(outside("dir/evil")));
        EXPECT_FALSE(QFileInfo::exists(base() + "/evil"));
        EXPECT_TRUE(QFileInfo::exists(rollbackManifestPath()));  // nothing was touched
    }
}

TEST_F(Applier, SourcesThatLeaveTheExtractedPackageAreRefused) {
    writeTestFile(base() + "/secret", "secret");
    // One source climbs with ".." and one is absolute. The valid target before it must not leave
    // bin/app replaced.
    for (const char* from : {"../../../secret", "/etc/hostname"}) {
        SCOPED_TRACE(from);
        const ComponentSpec c = component("c", {{"bin/app", "new"}}, {{"bin/app", "bin/app"}, {from, "bin/copied"}});
        QString error;
        EXPECT_FALSE(applier.applyReplaceComponents({c}, packages, install(), &error));
        EXPECT_THAT(error.toStdString(), StartsWith("Package path leaves the extracted package: "));
        EXPECT_EQ(snapshotTree(install()), before);
    }
}

TEST_F(Applier, ArchiveMembersThatLeaveTheExtractionFolderAreRefused) {
    writeTestFile(outside("target"), "outside");
    const QByteArray absolute = QFile::encodeName(outside("abs-evil"));
    // Each list holds the one offending member: a climbing name, an absolute name, symbolic links
    // to a relative and to an absolute place outside, and a hard link to an outside file.
    const QList<ArchiveMember> attempts[] = {
        {{"../../evil", "x"}},
        {{absolute, "x"}},
        {{"bin/up", {}, ArchiveMember::SymLink, "../../../outside"}},
        {{"bin/abs", {}, ArchiveMember::SymLink, QFile::encodeName(outside(""))}},
        {{"bin/hard", {}, ArchiveMember::HardLink, "../../../outside/target"}},
    };
    for (const char* name : {"zip", "tar.gz"}) {
        const QByteArray format(name);
        for (const auto& members : attempts) {
            if (format == "zip" && members.first().kind == ArchiveMember::HardLink) continue;  // zip has none
            SCOPED_TRACE(format.constData() + std::string(" ") + members.first().name.constData());
            // The offending member sits between two ordinary ones: a single bad member must fail
            // the whole package, not merely be skipped while the rest is installed.
            QList<ArchiveMember> all{{"bin/app", "new"}};
            all += members;
            all.append(ArchiveMember("bin/after", "after"));
            const ComponentSpec c = component("evil", all, {{"bin", "bin"}}, format);
            QString error;
            EXPECT_FALSE(applier.applyReplaceComponents({c}, packages, install(), &error));
            EXPECT_THAT(error.toStdString(), StartsWith("Archive member leaves the extraction folder: "));
            EXPECT_EQ(snapshotTree(install()), before);
            EXPECT_FALSE(QFileInfo::exists(outside("abs-evil")));
            EXPECT_FALSE(QFileInfo::exists(base() + "/evil"));
            // Guards against writing through a link: the outside file must keep its content.
            EXPECT_EQ(readTestFile(outside("target")), "outside");
        }
    }
}

TEST_F(Applier, LinksInsideAPackageStayLinks) {
    // The link text is a bare sibling name, so once copied it points at the installed
    // lib/libx.so.2, which is why reading through it gives "v2".
    const ComponentSpec c = component("libs", {{"lib/libx.so.2", "v2"}, {"lib/libx.so", {}, ArchiveMember::SymLink, "libx.so.2"}},
                                      {{"lib", "lib"}}, "tar.gz");
    ASSERT_TRUE(applier.applyReplaceComponents({c}, packages, install()));
    EXPECT_TRUE(QFileInfo(install("lib/libx.so")).isSymLink());
    EXPECT_EQ(readTestFile(install("lib/libx.so")), "v2");
    ASSERT_TRUE(applier.rollbackUpdatedPaths());
    // The link has replaced a regular file, so the rollback must bring back a file with "old lib"
    // and remove libx.so.2.
    EXPECT_EQ(snapshotTree(install()), before);
}

TEST_F(Applier, ExtractionAndPackageErrors) {
    ComponentSpec c = component("c", {{"bin/app", "new"}}, {{"bin/app", "bin/app"}});
    QString error;
    // The package map is empty here, although the archive itself exists on disk.
    EXPECT_FALSE(applier.applyReplaceComponents({c}, {}, install(), &error));
    EXPECT_EQ(error, "Missing downloaded package path for c");

    // Overwrites the archive at its registered path, so the lookup succeeds and the extraction
    // fails.
    writeTestFile(packages["c"], "this is not an archive");
    EXPECT_FALSE(applier.applyReplaceComponents({c}, packages, install(), &error));
    EXPECT_THAT(error.toStdString(), StartsWith(("Failed to extract archive " + packages["c"] + ": ").toStdString()));

    // Writes a proper archive to the same path again, so the time limit of 0 is the only cause of
    // the next failure.
    c = component("c", {{"bin/app", "new"}}, {{"bin/app", "bin/app"}});
    const PackageApplier hurried{PackageApplier::Limits{3, 1, 0}};
    EXPECT_FALSE(hurried.applyReplaceComponents({c}, packages, install(), &error));
    EXPECT_EQ(error, "Archive extraction timed out: " + packages["c"]);
    EXPECT_EQ(snapshotTree(install()), before);
}

TEST_F(Applier, AnUnreadableRollbackManifestIsAFailedRollback) {
    // Text that is not JSON, JSON that is not an object, and an object without "entries" all count
    // as unreadable, which is a different error from a manifest that is absent.
    for (const QByteArray& text : {QByteArray("{ torn"), QByteArray("[]"), QByteArray(R"({"schemaVersion":1})")}) {
        writeTestFile(rollbackManifestPath(), text);
        QString error;
        EXPECT_FALSE(applier.rollbackUpdatedPaths(&error));
        EXPECT_THAT(error.toStdString(), StartsWith("Rollback manifest is unreadable: "));
        // The file stays in place after the failure instead of being used up as by a successful
        // rollback.
        EXPECT_TRUE(QFileInfo::exists(rollbackManifestPath()));
    }
}

// One path that cannot be put back stops nothing: every other entry is restored, the path keeps
// what it had (nothing is lost), and the failure names it.
TEST_F(Applier, ARestoreThatFailsForOnePathGoesOnAndNamesIt) {
    const ComponentSpec c = component("c", {{"bin/app", "new app"}, {"lib/libx.so", "new lib"}},
                                      {{"lib/libx.so", "lib/libx.so"}, {"bin/app", "bin/app"}});
    ASSERT_TRUE(applier.applyReplaceComponents({c}, packages, install()));
    QList<RollbackEntry> entries;
    ASSERT_TRUE(readRollbackManifest(&entries));
    // Entries follow the order of the targets, so index 1 is bin/app; the size is asserted before
    // indexing.
    ASSERT_EQ(entries.size(), 2);
    QFile::remove(entries[1].backupPath);  // bin/app's backup, restored first

    QString error;
    EXPECT_FALSE(applier.rollbackUpdatedPaths(&error));
    EXPECT_EQ(error, "Failed to rollback one or more updated paths. Not restored: " + install("bin/app"));
    EXPECT_EQ(readTestFile(install("bin/app")), "new app");  // kept: its backup could not be copied
    EXPECT_EQ(readTestFile(install("lib/libx.so")), "old lib");
    // Unlike after a complete rollback, the manifest is kept while a path remains unrestored.
    EXPECT_TRUE(QFileInfo::exists(rollbackManifestPath()));
}

// Entries whose path is still as it was backed up (the installation never reached them) are left
// alone, even when they could not be written back.
TEST_F(Applier, ARestoreLeavesUntouchedEntriesAlone) {
    writeTestFile(install("data/same.txt"), "same");
    writeTestFile(install("data/tree/a.txt"), "a");
    QFile::link("../bin/app", install("data/link"));
    // The entries are made by hand, without an installation. The last one did not exist before and
    // still does not, which must count as already restored and not as a failure.
    const QList<RollbackEntry> entries{
        {install("data/same.txt"), base() + "/b/same.txt", true},
        {install("data/tree"), base() + "/b/tree", true},
        {install("data/link"), base() + "/b/link", true},
        {install("data/never-made.txt"), {}, false},
    };
    writeTestFile(base() + "/b/same.txt", "same");
    writeTestFile(base() + "/b/tree/a.txt", "a");
    // Seen from base()/b the text "../bin/app" leads to a place this test does not create, so the
    // two links can only be found equal by their text, not by what they point to.
    QFile::link("../bin/app", base() + "/b/link");
    const QMap<QString, QByteArray> untouched = snapshotTree(install());
    // Uses lstat so that a link gives its own inode and not that of its target.
    const auto inode = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t file = inode(install("data/same.txt")), folder = inode(install("data/tree")), link = inode(install("data/link"));
    // Filled beforehand to show that the call clears the list.
    QStringList unrestored{"stale"};
    EXPECT_TRUE(restoreRollbackEntries(entries, &unrestored));
    EXPECT_TRUE(unrestored.isEmpty());
    EXPECT_EQ(snapshotTree(install()), untouched);
    // Not rewritten: a restore puts a fresh copy in place.
    EXPECT_EQ(inode(install("data/same.txt")), file);
    EXPECT_EQ(inode(install("data/tree")), folder);
    EXPECT_EQ(inode(install("data/link")), link);

    // A changed byte, entry or link text is restored.
    writeTestFile(install("data/same.txt"), "changed");
    writeTestFile(install("data/tree/b.txt"), "added");
    // QFile::link does not replace an existing entry, so the old link has to go first.
    QFile::remove(install("data/link"));
    QFile::link("../lib/libx.so", install("data/link"));
    EXPECT_TRUE(restoreRollbackEntries(entries, &unrestored));
    // The added tree/b.txt must be gone too, so a folder is compared for extra entries and not
    // only for the files in its backup.
    EXPECT_EQ(snapshotTree(install()), untouched);
}

TEST(PackageApplierHelpers, NamesAndPaths) {
    EXPECT_EQ(componentFolderName("KavoStudio.exe"), "KavoStudio_exe");
    EXPECT_EQ(componentFolderName("a/b\\c.d"), "a_b_c_d");
    // An id of ".." must not survive as a folder name, because it would step out of the parent
    // folder.
    EXPECT_EQ(componentFolderName(".."), "__");
    EXPECT_EQ(backupRelativePath("/i", "/i/bin/a"), "bin/a");
    // A path outside the install root, like the root itself below, has no relative form, and the
    // result is empty.
    EXPECT_EQ(backupRelativePath("/i", "/data/x.dll"), "");
    EXPECT_EQ(backupRelativePath("/i", "/i"), "");
}
