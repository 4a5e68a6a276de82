/*
 * Checks the log from the call that writes a line to the bytes in the file. Lines and open or
 * close requests go through one ring in the order they were made, and a drain turns them into
 * files, banners and text. Most tests play the writer themselves with a clock that stands still,
 * which makes drop counts, names and stamps exact; the last two run the real writer thread. The
 * usual order is to set the folder, start, open, log, drain and stop, and to read the file after
 * that, since stop adds the closing banner.
 */
#include "apo/rtlog/ApoLog.h"
#include "apo/rtlog/ApoLogger.h"
#include "dsp/core/DspLog.h"

#include "TempRoots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kavo::rtlog;
namespace fs = std::filesystem;

namespace {

// Time stands still until a test changes a value, and the two clocks move independently. The
// values are atomic so that a change is also well defined when another thread reads the clock.
class FakeClock final : public ApoLogClock {
public:
    int64_t monotonicNs() const override { return mono.load(); }
    int64_t wallClockNs() const override { return wall.load(); }
    std::atomic<int64_t> mono{5'000'000'000};
    std::atomic<int64_t> wall{1'767'225'600'000'000'000};  // 2026-01-01 00:00:00 UTC
};

std::string readAll(const fs::path& path)
{
    // Binary mode keeps "\r\n" as written, which the line checks depend on. A file that can't be
    // opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lines of a file, each without its "\r\n".
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last "\r\n" is left out, so "a\r\nb" gives one line. A final line written
    // without its ending therefore shows up as a wrong line count.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::vector<fs::path> logFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path());
    // Directory order is unspecified. Log names start with date and time, so sorting by name puts
    // the older file first.
    std::sort(files.begin(), files.end());
    return files;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A logger whose writer the test plays by calling drain(), with a fake clock and a temp folder.
struct HeldLogger {
    // Declaration order matters: the logger refers to the clock, so the clock is built before it
    // and destroyed after it. The folder outlives the logger for the same reason.
    FakeClock clock;
    kavo::test::TempDir dir;
    ApoLogger logger{clock};
    HeldLogger()
    {
        logger.setDirectory(dir.path() / "log");
        // With false no writer thread is started, so nothing leaves the ring until the test calls
        // drain() or stop().
        logger.start(false);
    }
    std::string onlyFile()
    {
        const auto files = logFiles(dir.path() / "log");
        // With no file or several, the returned text has no line ending. linesOf then finds no
        // lines, and the count checks fail instead of reading the wrong file.
        return files.size() == 1 ? readAll(files[0]) : std::string("<" + std::to_string(files.size()) + " files>");
    }
};

void logEarlyLines(ApoLogger& logger, int count)
{
    for (int i = 0; i < count; ++i)
        logger.log(0, "Early", "early %d", i);
}

}  // namespace

TEST(ApoLogger, ThresholdEnabledFlagAndStartDecideWhatIsKept)
{
    struct Case { const char* what; int threshold; bool enabled; int level; const char* expected; };
    // A line is kept when its level is at or below the threshold: level 3 passes at 3 but not at
    // 2. In the last case level 0 is dropped despite a threshold of 3, because the enabled flag is
    // off. A null expectation means the line must not appear.
    const Case cases[] = {
        {"debug above the default threshold", 2, true, 3, nullptr},
        {"debug at threshold 3", 3, true, 3, "][D][Unit][tid="},
        {"error always passes the threshold", 0, true, 0, "][E][Unit][tid="},
        {"warning", 2, true, 1, "][W][Unit][tid="},
        {"a level past debug gets T", 9, true, 7, "][T][Unit][tid="},
        {"disabled", 3, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        HeldLogger h;
        h.logger.setLevel(c.threshold);
        h.logger.setEnabled(c.enabled);
        h.logger.openFile();
        h.logger.log(c.level, "Unit", "hello %d", 42);
        h.logger.drain();
        h.logger.stop();
        const auto lines = linesOf(h.onlyFile());
        // Three lines are the two opening banners and the closing one. They are written even when
        // logging is disabled, so the flag stops lines but not files. A kept line comes third and
        // makes four.
        ASSERT_GE(lines.size(), 3u) << c.what;  // start, LogFile, ..., stop
        if (c.expected) {
            ASSERT_EQ(lines.size(), 4u) << c.what;
            EXPECT_TRUE(contains(lines[2], c.expected)) << c.what << ": " << lines[2];
            EXPECT_TRUE(lines[2].ends_with("] hello 42")) << lines[2];
        } else {
            EXPECT_EQ(lines.size(), 3u) << c.what;
        }
    }
    FakeClock clock;
    // Without start(), lines and open requests are ignored, so the drain has nothing to open.
    ApoLogger notStarted(clock);
    notStarted.log(0, "Unit", "ignored");
    notStarted.openFile();
    notStarted.drain();
    EXPECT_TRUE(notStarted.currentFile().empty());
}

TEST(ApoLogger, FileBannersAndLineFormat)
{
    HeldLogger h;
    h.logger.openFile();
    h.logger.log(2, "SFX", "first");
    h.logger.drain();
    const fs::path file = h.logger.currentFile();
    h.logger.stop();

    std::tm local{};
    // The expected name and stamp come from the fake wall clock in local time, so the test holds
    // in any time zone. The division turns nanoseconds into seconds.
    const std::time_t t = h.clock.wall / 1'000'000'000;
    localtime_r(&t, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d_%H%M%S.log", &local);
    EXPECT_EQ(file.filename().string(), name);

    const auto lines = linesOf(readAll(file));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "---- KavoAPO Logger start (pid=" + std::to_string(::getpid()) + ") ----");
    EXPECT_EQ(lines[1], "---- LogFile: " + file.string() + " ----");
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // The milliseconds are .000 because the wall clock starts on a whole second and neither clock
    // has moved. Level 2 is written as I.
    EXPECT_TRUE(lines[2].starts_with(std::string("[") + stamp + ".000][I][SFX][tid=")) << lines[2];
    EXPECT_EQ(lines[3], "---- KavoAPO Logger stop (dropped=0) ----");
}

TEST(ApoLogger, TextsAndTagsAreCutToTheirFields)
{
    struct Case { const char* what; std::string tag, text, expectedTag, expectedText; };
    // Line ends are removed from the end of the text, however many there are. A tag keeps 15
    // characters and a text 383, so 20 and 500 are cut to those lengths without an error or a
    // second line.
    const Case cases[] = {
        {"trailing CR LF", "Tag", "ends here\r\n", "Tag", "ends here"},
        {"several trailing line ends", "Tag", "x\n\r\n\n", "Tag", "x"},
        {"20-character tag", std::string(20, 'g'), "t", std::string(15, 'g'), "t"},
        {"500-character text", "Tag", std::string(500, 'x'), "Tag", std::string(383, 'x')},
        {"empty tag", "", "t", "", "t"},
    };
    for (const Case& c : cases) {
        HeldLogger h;
        h.logger.openFile();
        h.logger.log(0, c.tag.c_str(), "%s", c.text.c_str());
        h.logger.drain();
        h.logger.stop();
        const std::string content = h.onlyFile();
        const auto lines = linesOf(content);
        ASSERT_EQ(lines.size(), 4u) << c.what;
        EXPECT_TRUE(contains(lines[2], "][E][" + c.expectedTag + "][tid=")) << c.what;
        EXPECT_TRUE(lines[2].ends_with("] " + c.expectedText)) << c.what;
        // A line end left in the text would stand directly before the logger's own "\r\n" and
        // produce this sequence.
        EXPECT_FALSE(contains(content, "\n\r\n")) << c.what;
    }
    HeldLogger h;
    h.logger.openFile();
    // A null tag is accepted and written like an empty one.
    h.logger.log(0, nullptr, "null tag");
    h.logger.drain();
    h.logger.stop();
    EXPECT_TRUE(contains(h.onlyFile(), "][E][][tid="));
}

TEST(ApoLogger, FullRingDropsAndCountsWithoutDuplicates)
{
    HeldLogger h;
    h.logger.openFile();
    // Takes the open request out of the ring first. Otherwise it would occupy a slot, and one more
    // line would be dropped.
    h.logger.drain();
    for (int i = 0; i < 5000; ++i)  // the writer is held: nothing is drained meanwhile
        h.logger.log(0, "Flood", "line %d", i);
    // The ring has 4096 slots, so 5000 - 4096 = 904 lines find no place.
    EXPECT_EQ(h.logger.dropped(), 904);
    h.logger.drain();
    h.logger.stop();
    const auto lines = linesOf(h.onlyFile());
    ASSERT_EQ(lines.size(), 2u + 4096u + 1u);
    // A full ring turns away the newcomers, so the lines kept are the oldest, 0 to 4095, in order.
    // The prebuffer tested next does the opposite.
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE(lines[2 + i].ends_with("] line " + std::to_string(i))) << lines[2 + i];
    EXPECT_EQ(lines.back(), "---- KavoAPO Logger stop (dropped=904) ----");
}

TEST(ApoLogger, PrebufferKeepsTheNewestLinesUntilAFileOpens)
{
    HeldLogger h;
    logEarlyLines(h.logger, 600);
    // With no file open, the drain moves the lines from the ring into the prebuffer. That holds
    // 512 and gives up its oldest, so 600 - 512 = 88 are lost.
    h.logger.drain();
    h.logger.openFile();
    h.logger.drain();
    h.logger.stop();
    const auto lines = linesOf(h.onlyFile());
    // Two opening banners, the note about dropped lines, 512 kept lines and the closing banner.
    // The kept lines run from "early 88" to "early 599".
    ASSERT_EQ(lines.size(), 2u + 1u + 512u + 1u);
    EXPECT_EQ(lines[2], "---- prebuffer dropped=88 ----");
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(lines[3 + i].ends_with("] early " + std::to_string(88 + i))) << lines[3 + i];
}

TEST(ApoLogger, CloseRequests)
{
    // A close while no file is open discards what waited and its drop count.
    {
        HeldLogger h;
        logEarlyLines(h.logger, 600);
        // The close is queued behind the 600 lines, and the single drain below handles everything
        // in that order: the lines are set aside, the close discards them, and the new file starts
        // without a prebuffer note.
        h.logger.closeFile();
        h.logger.openFile();
        h.logger.log(0, "Late", "after");
        h.logger.drain();
        h.logger.stop();
        const auto lines = linesOf(h.onlyFile());
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(lines[2].ends_with("] after"));
    }
    // Lines between a close and the next open go to the new file, after its banners.
    {
        HeldLogger h;
        h.logger.openFile();
        h.logger.log(0, "A", "in first");
        h.logger.closeFile();
        h.logger.log(0, "B", "between");
        // Writes and closes the first file. "between" comes after the close, so it waits in the
        // prebuffer until the second open.
        h.logger.drain();
        // File names have a resolution of one second. Without this step the second open would
        // reach the same file again, as TwoOpensInOneSecondShareTheFile shows.
        h.clock.wall += 2'000'000'000;  // the next file gets another name
        h.logger.openFile();
        h.logger.drain();
        h.logger.stop();
        const auto files = logFiles(h.dir.path() / "log");
        ASSERT_EQ(files.size(), 2u);
        const auto first = linesOf(readAll(files[0]));
        const auto second = linesOf(readAll(files[1]));
        ASSERT_EQ(first.size(), 4u);
        EXPECT_TRUE(first[2].ends_with("] in first"));
        ASSERT_EQ(second.size(), 4u);
        EXPECT_TRUE(second[1].starts_with("---- LogFile: "));
        EXPECT_TRUE(second[2].ends_with("] between"));
    }
}

TEST(ApoLogger, TwoOpensInOneSecondShareTheFile)
{
    HeldLogger h;
    h.logger.openFile();
    h.logger.log(0, "A", "one");
    // Opening while a file is open closes that one first. The clock has not moved, so the new name
    // is the same and the file is continued, not overwritten.
    h.logger.openFile();
    h.logger.log(0, "A", "two");
    h.logger.drain();
    h.logger.stop();
    const auto lines = linesOf(h.onlyFile());
    // Two complete sections of four lines: start banner, LogFile banner, the text and the stop
    // banner.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(lines[2].ends_with("] one"));
    EXPECT_EQ(lines[3], "---- KavoAPO Logger stop (dropped=0) ----");
    EXPECT_TRUE(lines[4].starts_with("---- KavoAPO Logger start (pid="));
    EXPECT_TRUE(lines[6].ends_with("] two"));
}

TEST(ApoLogger, StampsStayRightLongAfterStart)
{
    HeldLogger h;
    h.logger.openFile();
    // More than a day, so the time of day wraps past midnight, and the nanosecond count is far
    // beyond 32 bits.
    const int64_t later = (26LL * 3600 + 17) * 1'000'000'000 + 345'000'000;  // 26 h 17.345 s
    // The monotonic clock alone moves. The stamp can be right only if it is the wall time known
    // from earlier plus the monotonic time passed since.
    h.clock.mono += later;
    h.logger.log(0, "Late", "late");
    h.logger.drain();
    h.logger.stop();
    const std::time_t t = (h.clock.wall + later) / 1'000'000'000;
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    EXPECT_TRUE(contains(h.onlyFile(), std::string("[") + stamp + ".345][E][Late]"));
}

TEST(ApoLogger, OpeningAFileKeepsTheNewestHundred)
{
    HeldLogger h;
    const fs::path folder = h.dir.path() / "log";
    fs::create_directories(folder);
    for (int i = 0; i < 105; ++i) {
        char name[32];
        // The zero-padded number makes name order equal to age, with 000000 as the oldest.
        std::snprintf(name, sizeof name, "20200101_%06d.log", i);
        std::ofstream(folder / name) << "old";
    }
    // Neither file fits the log name pattern, one by its name and one by its extension. They must
    // be neither deleted nor counted towards the hundred.
    std::ofstream(folder / "notes.log") << "not ours";
    std::ofstream(folder / "20200101_000000.txt") << "not ours";
    h.logger.openFile();
    h.logger.drain();
    const fs::path current = h.logger.currentFile();
    h.logger.stop();
    const auto files = logFiles(folder);
    // The new file counts as one of the hundred, so 99 of the 105 old ones stay and the six
    // oldest, 000000 to 000005, go. The two foreign files come on top.
    EXPECT_EQ(files.size(), 100u + 2u);
    EXPECT_FALSE(fs::exists(folder / "20200101_000005.log"));
    EXPECT_TRUE(fs::exists(folder / "20200101_000006.log"));
    EXPECT_TRUE(fs::exists(current));
    EXPECT_TRUE(fs::exists(folder / "notes.log"));
    EXPECT_TRUE(fs::exists(folder / "20200101_000000.txt"));
}

TEST(ApoLogger, ManyWritersNeverBlockAndEveryLineIsWrittenOnceOrCounted)
{
    kavo::test::TempDir dir;
    // Uses the real clock and, through start() without an argument, the real writer thread.
    ApoLogger logger;
    logger.setDirectory(dir.path());
    // On Linux this folder has one entry per thread of the process, so the difference shows how
    // many threads start() created.
    const auto threadsBefore = std::distance(fs::directory_iterator("/proc/self/task"), {});
    logger.start();
    logger.start();  // a second start creates no second writer
    EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), {}), threadsBefore + 1);
    logger.openFile();
    constexpr int kThreads = 8;
    constexpr int kLines = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i)
                logger.log(1, "Stress", "w%d n%d", t, i);
        });
    }
    for (auto& th : threads)
        th.join();
    // Read after the writing threads have been joined, so the count is final and must match the
    // closing banner.
    const int32_t dropped = logger.dropped();
    logger.stop();

    const auto files = logFiles(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const auto lines = linesOf(readAll(files[0]));
    std::vector<int> last(kThreads, -1);
    int written = 0;
    for (const auto& line : lines) {
        const auto at = line.find("] w");
        if (at == std::string::npos)
            continue;
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "] w%d n%d", &t, &n), 2) << line;
        // Numbers from one thread must strictly rise, which rules out repeats and swapped lines at
        // once. Gaps are allowed, because dropped lines leave them.
        ASSERT_GT(n, last[t]) << "thread " << t << " out of order or twice";
        last[t] = n;
        ++written;
    }
    // At least a full ring got through (less the slot of the open request).
    EXPECT_GE(written, static_cast<int>(ApoLogRing::kSlots) - 1);
    // All 160000 lines are accounted for, either in the file or in the drop count. That also
    // requires stop() to write what still waits in the ring before it closes the file.
    EXPECT_EQ(written + dropped, kThreads * kLines);
    EXPECT_EQ(lines.back(), "---- KavoAPO Logger stop (dropped=" + std::to_string(dropped) + ") ----");
}

TEST(ApoLogger, ProcessLoggerServesTheDspUnits)
{
    // Redirects the program data folder to a temporary place, where the process-wide logger
    // creates its own Kavo/log folder.
    kavo::test::TempRoots roots;
    // Level 3 lets the debug line "direct" through; at 2 it would be dropped.
    apoLogSetLevel(3);
    apoLogStart();
    apoLogOpenFile();
    // Routes the log calls of the DSP units to the process logger, so both kinds of line end up in
    // one file. The "\n" in the DSP format is removed like other trailing line ends, as the
    // content check with "\r\n" shows.
    kavo::dsp::setLogHook(&apoLogV);
    kavo::dsp::dspLog(2, "RNBridge", "Init OK: fsIn=%d ch=%d maxFramesIn=%u\n", 44100, 1, 441u);
    apoLog(3, "SFX", "direct");
    // The hook is taken out before the logger stops, so no DSP line is sent to a stopped logger
    // and later tests start without a hook.
    kavo::dsp::setLogHook(nullptr);
    apoLogStop();

    const fs::path folder = roots.programData() / "Kavo" / "log";
    ASSERT_TRUE(fs::is_directory(folder));
    const auto files = logFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    const std::string content = readAll(files[0]);
    EXPECT_TRUE(contains(content, "][I][RNBridge][tid=")) << content;
    EXPECT_TRUE(contains(content, "] Init OK: fsIn=44100 ch=1 maxFramesIn=441\r\n"));
    EXPECT_TRUE(contains(content, "][D][SFX][tid="));
}
