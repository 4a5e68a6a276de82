/*
 * Runs the process-wide file logger through its public calls and checks the text, files and
 * console output that result. The fixtures put the shared logger back to its start settings before
 * and after a case; FileLoggerTest then points it at a temporary folder with a fixed file name.
 * Such a case writes lines, directly or through Qt's message functions, and calls lines(), which
 * closes the file before reading it back. Cases about file naming and console echo choose their
 * own folder instead, and the formatting table needs no file at all.
 */
#include "common/FileLogger.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kavo;

namespace {

// The logger's level before any case ran: the start-up default.
const int kStartLevel = FileLogger::instance().level();

// The logger is one per process, and the cases also run together in one program (not only one
// per CTest test): every case starts from the logger's start-up settings and leaves them behind,
// so no case depends on the ones that ran before it.
void restoreStartSettings() {
    // Removing the Qt handler first keeps any Qt message raised by the later steps out of the
    // logger.
    qInstallMessageHandler(nullptr);
    FileLogger::setLogDirectory(QString());
    FileLogger::setLogFileName(QString());  // also closes the file in use
    FileLogger::instance().setLevel(kStartLevel);
    FileLogger::setQtLogEnabled(true);
    FileLogger::setJsLogEnabled(true);
    FileLogger::setConsoleEcho(false);
}

// GoogleTest calls TearDown before it destroys the fixture's members, so in FileLoggerTest the log
// file is closed before dir_ goes away.
class FreshLogger : public ::testing::Test {
protected:
    void SetUp() override { restoreStartSettings(); }
    void TearDown() override { restoreStartSettings(); }
};

// A private folder and a fixed file name to read the lines back from.
class FileLoggerTest : public FreshLogger {
protected:
    // The base SetUp has to run first: it clears the folder and the file name, so calling it last
    // would undo the two settings made here.
    void SetUp() override {
        FreshLogger::SetUp();
        folder_ = QString::fromStdString(dir_.str());
        FileLogger::setLogDirectory(folder_);
        FileLogger::setLogFileName(QStringLiteral("test.log"));
    }

    // Closing the file flushes whatever the buffer still holds.
    QStringList lines() {
        // Setting the same name again closes the file but leaves the target unchanged, so a case
        // can go on writing after a read and the next line is appended.
        FileLogger::setLogFileName(QStringLiteral("test.log"));
        QFile f(folder_ + "/test.log");
        // A file that was never created gives an empty list, just like an empty one, so a case
        // that expects no output need not care whether the file was opened.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Each test gets a new fixture object and with it a new folder, so no lines carry over from
    // another case.
    kavo::test::TempDir dir_;
    QString folder_;
};

TEST_F(FileLoggerTest, LineHasTimeLevelSourceAndMessage) {
    FileLogger::instance().write(FileLogger::Warn, QStringLiteral("hello world"), "/src/app/agent/AgentMain.cpp", 42, "main");
    const QStringList got = lines();
    ASSERT_EQ(got.size(), 1);
    // The pattern is anchored at both ends, so the function name "main" passed above must not
    // appear. The folder and the suffix are cut from the path, which leaves AgentMain:42.
    static const QRegularExpression format(
        QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[WARN\] \[AgentMain:42\] hello world$)"));
    EXPECT_TRUE(format.match(got[0]).hasMatch()) << got[0].toStdString();
    // mid(1, 23) skips the opening bracket and takes the 23 characters of the time. secsTo gives 0
    // for a time that did not parse, so it is the pattern above that checks the layout.
    const QDateTime stamp = QDateTime::fromString(got[0].mid(1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    EXPECT_LE(qAbs(stamp.secsTo(QDateTime::currentDateTime())), 5);
}

TEST(FileLoggerFormat, SourceField) {
    struct Case {
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {"C:\\dev\\src\\web\\WsServerTransport.cpp", 35, "[T] [INFO] [WsServerTransport:35] m"},
        {"src/common/cache/JsonCacheStore.cpp", 0, "[T] [INFO] [JsonCacheStore] m"},
        {"", 12, "[T] [INFO] [12] m"},
        {"", 0, "[T] [INFO] m"},
        {nullptr, 0, "[T] [INFO] m"},
        {"archive.tar.gz", 3, "[T] [INFO] [archive.tar:3] m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileLogger::formatLine("T", FileLogger::Info, c.file, c.line, "m").toStdString(), c.expected)
            << (c.file ? c.file : "(null)");
    }
}

using FileLoggerLevels = FreshLogger;

// Values outside 0 to 4, on either side, are named UNKNOWN and normalised to 2, the info level.
TEST_F(FileLoggerLevels, NamesAndNormalisation) {
    const struct {
        int level;
        const char* name;
        int normalized;
    } cases[] = {{0, "ERROR", 0}, {1, "WARN", 1}, {2, "INFO", 2}, {3, "DEBUG", 3},
                 {4, "TRACE", 4}, {5, "UNKNOWN", 2}, {7, "UNKNOWN", 2}, {-1, "UNKNOWN", 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(FileLogger::levelName(c.level).toStdString(), c.name) << c.level;
        EXPECT_EQ(FileLogger::normalizeLevel(c.level), c.normalized) << c.level;
    }
    // kStartLevel was read before any case ran, so this pins the start-up default itself; the line
    // below it shows that the fixture's reset puts that value back.
    EXPECT_EQ(kStartLevel, FileLogger::Debug);
    EXPECT_EQ(FileLogger::instance().level(), FileLogger::Debug);
}

// The "[TRACE]" mark lowers the level only for qDebug, where the mark and the spaces after it are
// replaced by the level field. In a qInfo message it stays as plain text. The level is set to
// Trace first, because at the start-up level the marked line would be dropped.
TEST_F(FileLoggerTest, QtMessagesMapToLevels) {
    FileLogger::installMessageHandler();
    FileLogger::instance().setLevel(FileLogger::Trace);
    qDebug("[TRACE]   spin");
    qInfo("[TRACE] kept as info");
    qDebug("plain debug");
    qWarning("careful");
    qCritical("broken");
    FileLogger::instance().setLevel(FileLogger::Debug);
    // Filtering uses the mapped level, not Qt's message type: this debug message counts as trace
    // and is dropped, so six messages give five lines.
    qDebug("[TRACE] dropped at debug level");
    qInstallMessageHandler(nullptr);

    QStringList tail;
    // The time holds no bracket, so the first "] " ends its field and the 2 added steps over it to
    // the level.
    for (const QString& l : lines()) tail << l.mid(l.indexOf("] ") + 2);  // drop the time field
    // Source fields name this file; strip them to compare level and text.
    for (QString& l : tail) l.remove(QRegularExpression(QStringLiteral(R"(\[FileLoggerTest:\d+\] )")));
    EXPECT_EQ(tail, (QStringList{"[TRACE] spin", "[INFO] [TRACE] kept as info", "[DEBUG] plain debug",
                                 "[WARN] careful", "[ERROR] broken"}));
}

// A lower number is more severe: with Info (2) set, Debug (3) is dropped while Error (0) passes.
TEST_F(FileLoggerTest, LevelFiltersLines) {
    FileLogger::instance().setLevel(FileLogger::Info);
    FileLogger::instance().write(FileLogger::Debug, "no", "", 0, "");
    FileLogger::instance().write(FileLogger::Info, "yes", "", 0, "");
    FileLogger::instance().write(FileLogger::Error, "also", "", 0, "");
    const QStringList got = lines();
    ASSERT_EQ(got.size(), 2);
    EXPECT_TRUE(got[0].endsWith("[INFO] yes"));
    EXPECT_TRUE(got[1].endsWith("[ERROR] also"));
}

// Plain Qt messages depend on the Qt switch alone. With it off even a critical message is dropped,
// and the state of the JS switch makes no difference in either half.
TEST_F(FileLoggerTest, SwitchesDecideWhatIsWritten) {
    FileLogger::installMessageHandler();
    FileLogger::setQtLogEnabled(false);
    FileLogger::setJsLogEnabled(true);
    qDebug("a");
    qInfo("b");
    qWarning("c");
    qCritical("d");
    EXPECT_TRUE(lines().isEmpty());

    FileLogger::setQtLogEnabled(true);
    FileLogger::setJsLogEnabled(false);
    qDebug("e");
    qCritical("f");
    qInstallMessageHandler(nullptr);
    // The first half wrote nothing, so "e" and "f" are the whole content of the file.
    EXPECT_EQ(lines().size(), 2);
}

// Sets both the access and the modification time. AT_SYMLINK_NOFOLLOW changes a link itself;
// without it, ageing link.log by ten days would age recent.log too and get it purged. A failed
// ASSERT_EQ leaves only this helper, and the calling case carries on.
void setAge(const QString& path, qint64 seconds) {
    const time_t when = time(nullptr) - seconds;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.toUtf8().constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(FileLoggerTest, OpeningAFilePurgesLogsOlderThanTwoDays) {
    const qint64 day = 24 * 3600;
    const struct {
        const char* name;
        qint64 age;
        bool kept;
    } files[] = {
        {"old.log", 2 * day + 60, false},
        {"recent.log", day, true},
        {"old.txt", 10 * day, true},
        {"old.log.bak", 10 * day, true},
    };
    for (const auto& f : files) {
        QFile out(folder_ + '/' + f.name);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.close();
        setAge(out.fileName(), f.age);
    }
    // An old link named like a log is not a regular file and stays.
    ASSERT_EQ(symlink((folder_ + "/recent.log").toUtf8().constData(), (folder_ + "/link.log").toUtf8().constData()), 0);
    setAge(folder_ + "/link.log", 10 * day);

    // The first write opens the log file and the purge runs at that moment, so the aged files have
    // to be in place before it.
    FileLogger::instance().write(FileLogger::Info, "first line", "", 0, "");
    for (const auto& f : files) EXPECT_EQ(QFile::exists(folder_ + '/' + f.name), f.kept) << f.name;
    // isSymLink looks at the link itself, whereas QFile::exists would follow it to recent.log.
    EXPECT_TRUE(QFileInfo(folder_ + "/link.log").isSymLink());
}

using FileLoggerFiles = FreshLogger;

// With no file name set, the name is made from the time, as eight digits, a dash and six digits.
// Neither "log" nor "agent" exists beforehand, so the logger has to create both levels.
TEST_F(FileLoggerFiles, TimeNamedFileInCreatedFolder) {
    kavo::test::TempDir dir;
    const QString folder = QString::fromStdString(dir.str()) + "/log/agent";
    FileLogger::setLogDirectory(folder);
    FileLogger::instance().write(FileLogger::Warn, "x", "", 0, "");
    const QStringList names = QDir(folder).entryList(QDir::Files);
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{8}-\d{6}\.log$)")).match(names[0]).hasMatch()) << names[0].toStdString();
}

TEST_F(FileLoggerFiles, FixedNameIsAppendedAcrossOpens) {
    kavo::test::TempDir dir;
    const QString folder = QString::fromStdString(dir.str());
    FileLogger::setLogDirectory(folder);
    FileLogger::setLogFileName("updater.log");
    FileLogger::instance().write(FileLogger::Info, "one", "", 0, "");
    FileLogger::setLogFileName("updater.log");  // closes; the next line reopens the same file
    FileLogger::instance().write(FileLogger::Info, "two", "", 0, "");
    // Closes the file once more, so that "two" is on disk before the read below.
    FileLogger::setLogFileName("updater.log");
    QFile f(folder + "/updater.log");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList got = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    // An open that truncated the file would leave only "two".
    ASSERT_EQ(got.size(), 2);
    EXPECT_TRUE(got[0].endsWith("one"));
    EXPECT_TRUE(got[1].endsWith("two"));
}

TEST_F(FileLoggerFiles, ConsoleEchoWorksWithoutAFile) {
    kavo::test::TempDir dir;
    // A folder that cannot be created: its parent is a file.
    QFile blocker(QString::fromStdString(dir.str()) + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FileLogger::setLogDirectory(blocker.fileName() + "/log");
    FileLogger::setConsoleEcho(true);

    const std::string capture = dir.str() + "/stderr.txt";
    // Text buffered so far must leave before the descriptor is switched, or it would end up in the
    // capture file.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    FILE* out = fopen(capture.c_str(), "w");
    // Redirecting the descriptor itself catches the echo whether it goes through stdio or straight
    // to descriptor 2. The flush after the write matters as well: without it, buffered text could
    // come out only after stderr is restored.
    dup2(fileno(out), STDERR_FILENO);
    FileLogger::instance().write(FileLogger::Info, "echoed", "Where.cpp", 7, "");
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    fclose(out);

    QFile f(QString::fromStdString(capture));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The line starts with the current time, so only its end is compared.
    EXPECT_TRUE(QString::fromUtf8(f.readAll()).endsWith("[INFO] [Where:7] echoed\n"));
}

}  // namespace
