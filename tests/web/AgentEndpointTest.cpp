/*
 * Checks that session tokens are fresh UUIDs and that the endpoint file has exact contents,
 * owner-only permissions and visible failures. Each file test builds a TempRoots first, because
 * the file's path lies below its local root, then calls writeEndpointFile and inspects the disk
 * and the captured log. The failure tests also read stderr, which StderrCapture diverts into a
 * temporary file until its text is asked for.
 */
#include "web/AgentEndpoint.h"

#include "FileSizeLimit.h"
#include "LogCapture.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kavo::test::LogCapture;
using kavo::test::TempRoots;
using namespace kavo::web;

TEST(AgentEndpoint, TokenIsABracelessLowerCaseUuidFreshEachTime) {
    const QString a = makeSessionToken();
    // The anchors leave 36 characters, 32 hex digits and 4 hyphens, so a braced or upper-case UUID
    // fails.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(a).hasMatch())
        << a.toStdString();
    EXPECT_NE(a, makeSessionToken());
}

TEST(AgentEndpoint, FileHoldsTheExactLayoutAndOnlyItsOwnerMayReadIt) {
    TempRoots roots;
    const QString path = agentEndpointFilePath();
    EXPECT_EQ(path.toStdString(), (roots.local() / "KavoStudio/agent-endpoint.json").string());

    LogCapture log;
    ASSERT_TRUE(writeEndpointFile(17655, "0a1b2c3d-0000-4000-8000-00000000abcd", QUrl("http://127.0.0.1:40123/")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The comparison is byte for byte: keys in alphabetical order, four-space indent, numbers
    // unquoted and a final newline. Only the pid differs between runs.
    const QByteArray expected = "{\n"
                                "    \"httpBase\": \"http://127.0.0.1:40123/\",\n"
                                "    \"pid\": " + QByteArray::number(QCoreApplication::applicationPid()) + ",\n"
                                "    \"token\": \"0a1b2c3d-0000-4000-8000-00000000abcd\",\n"
                                "    \"wsPort\": 17655\n"
                                "}\n";
    EXPECT_EQ(file.readAll(), expected);
    struct stat st {};
    ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits; 0600 is read
    // and write for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("endpoint file written: " + path));
    // Searching for the token's first group also catches a log line that holds it shortened.
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("0a1b2c3d")) << line.toStdString();

    // A second write replaces the first whole and keeps the mode.
    chmod(path.toLocal8Bit().constData(), 0644);
    // The mode was just widened to 0644, so 0600 afterwards must come from this write. The new
    // text is shorter than the first, so leftovers of the old one would show in the comparison
    // below.
    ASSERT_TRUE(writeEndpointFile(40000, "t", QUrl("http://127.0.0.1:1/")));
    ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(endpointFileText(40000, "t", QUrl("http://127.0.0.1:1/"), QCoreApplication::applicationPid()),
              [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }());
}

// What the process writes to stderr while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        // Text buffered before the swap belongs to the real stderr, so it goes out first.
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    // Ends the capture: later output goes to the real stderr again.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        // c is an int so that EOF stays distinct from a 0xFF byte.
        for (int c; (c = std::fgetc(file_)) != EOF;) out += char(c);
        return out;
    }

private:
    // Runs from both text() and the destructor; saved_ is -1 after the first run, which makes the
    // second a no-op. The flush comes before the swap back, or buffered text would miss the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

TEST(AgentEndpoint, WriteFailureIsReportedAndLogged) {
    TempRoots roots;
    // A regular file with the folder's name keeps the folder from being created. The unnamed
    // stream closes at the end of this statement, before the write is tried.
    std::ofstream(roots.local() / "KavoStudio") << "a file where the folder should be";
    LogCapture log;
    StderrCapture err;
    EXPECT_FALSE(writeEndpointFile(17655, "t", QUrl("http://127.0.0.1:1/")));
    EXPECT_TRUE(log.contains("endpoint file write failed: " + agentEndpointFilePath()));
    EXPECT_NE(err.text().find("KavoAgent: endpoint file write failed: " + agentEndpointFilePath().toStdString()), std::string::npos);
}

// A write that comes up short (a full disk; here a file-size limit) is a failure; the file of an
// earlier start is removed, so KavoStudio is never sent to a port and token that are not this
// agent's, and the failure shows on stderr and in the log.
TEST(AgentEndpoint, ShortWriteFailsAndRemovesTheStaleFile) {
    TempRoots roots;
    ASSERT_TRUE(writeEndpointFile(17655, "0a1b2c3d-0000-4000-8000-00000000abcd", QUrl("http://127.0.0.1:40123/")));
    // Without this the check for the removed file could pass with no file ever written.
    ASSERT_TRUE(QFile::exists(agentEndpointFilePath()));

    LogCapture log;
    StderrCapture err;
    bool written = false;
    {
        // The address and token lines alone exceed 90 bytes, so 64 cuts the text off midway. The
        // block ends the limit before the results are checked.
        kavo::test::FileSizeLimit limit(64);
        ASSERT_TRUE(limit.active());
        written = writeEndpointFile(40000, "ffffffff-0000-4000-8000-00000000abcd", QUrl("http://127.0.0.1:1/"));
    }

    EXPECT_FALSE(written);
    EXPECT_FALSE(QFile::exists(agentEndpointFilePath()));
    EXPECT_TRUE(log.contains("endpoint file write failed: " + agentEndpointFilePath() + " (stale file removed)"));
    const std::string reported = err.text();
    EXPECT_NE(reported.find("endpoint file write failed"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("ffffffff"), std::string::npos);  // never the token
}

}  // namespace
