/*
 * Turns log calls from any thread into lines of a time-stamped file. A call fills one ring slot
 * through post and signals a semaphore; the writer wakes, drains the ring in claim order and
 * passes each entry to handle, which opens or closes a file or formats a line. Control requests
 * travel through the same ring, so they take effect exactly between the lines logged around them.
 * The file descriptor and the prebuffer belong to the writer and need no lock; only the folder
 * setting is shared under a mutex.
 */
#include "apo/rtlog/ApoLogger.h"

#include "common/FolderRoots.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kavo::rtlog {

namespace {

class SystemLogClock final : public ApoLogClock {
public:
    int64_t monotonicNs() const override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    int64_t wallClockNs() const override
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
};

char levelLetter(int level)
{
    switch (level) {
    case 0: return 'E';
    case 1: return 'W';
    case 2: return 'I';
    case 3: return 'D';
    default: return 'T';
    }
}

// Copies at most size - 1 bytes and always terminates, so a 16-byte tag keeps 15 characters. A
// null source gives an empty string; size must be at least 1.
void copyTruncated(char* dst, std::size_t size, const char* src)
{
    std::size_t i = 0;
    if (src) {
        for (; i + 1 < size && src[i] != '\0'; ++i)
            dst[i] = src[i];
    }
    dst[i] = '\0';
}

std::tm localTime(int64_t wallNs)
{
    const std::time_t seconds = static_cast<std::time_t>(wallNs / 1000000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

constexpr auto kStopWait = std::chrono::milliseconds(2000);
// Every processing start opens a new file, so old ones are pruned to keep the shared folder
// from growing without bound.
constexpr std::size_t kKeptLogFiles = 100;

// Names this logger gives its files: "YYYYMMDD_HHMMSS.log".
bool isLogFileName(const std::string& name)
{
    // Eight digits, an underscore and six digits make 15 characters, and the extension makes 19.
    // The length is tested first, so the indexing below stays in range.
    if (name.size() != 19 || name.compare(15, 4, ".log") != 0 || name[8] != '_')
        return false;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i != 8 && (name[i] < '0' || name[i] > '9'))
            return false;
    }
    return true;
}
constexpr long kWakeIntervalNs = 50L * 1000 * 1000;

}  // namespace

// A logger keeps only a reference to its clock, so the default one is a static object.
const ApoLogClock& systemLogClock()
{
    static const SystemLogClock clock;
    return clock;
}

std::filesystem::path defaultLogDirectory()
{
    return kavo::roots::programDataProductDir() / "log";
}

void pruneLogFiles(const std::filesystem::path& folder, std::size_t keep)
{
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && isLogFileName(it->path().filename().string()))
            files.push_back(it->path());
    }
    // This return also keeps the unsigned files.size() - keep below from wrapping round to a huge
    // count.
    if (files.size() <= keep)
        return;
    std::sort(files.begin(), files.end());  // names sort by time
    for (std::size_t i = 0; i < files.size() - keep; ++i)
        std::filesystem::remove(files[i], ec);
}

void createLogFolderPath(const std::filesystem::path& path)
{
    // Paths under three bytes are ignored: "/a" is skipped, "/ab" is created.
    if (path.native().size() < 3)
        return;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

// The whole prebuffer, 512 lines of 1024 bytes or 524288 bytes, is allocated here, so holding a
// line back later needs no allocation.
ApoLogger::ApoLogger(const ApoLogClock& clock)
    : clock_(clock), prebuffer_(static_cast<std::size_t>(kPrebufferLines) * kLineBytes)
{
    sem_init(&wake_, 0, 0);
}

ApoLogger::~ApoLogger()
{
    stop();
    if (fd_ >= 0)
        ::close(fd_);
    sem_destroy(&wake_);
}

void ApoLogger::log(int level, const char* tag, const char* fmt, ...) noexcept
{
    va_list args;
    va_start(args, fmt);
    logV(level, tag, fmt, args);
    va_end(args);
}

void ApoLogger::logV(int level, const char* tag, const char* fmt, va_list args) noexcept
{
    // With the threshold at 2, a debug message of level 3 ends here before it takes a slot.
    // Control requests go straight to post and are subject to neither test.
    if (enabled_.load(std::memory_order_relaxed) == 0 || level > level_.load(std::memory_order_relaxed))
        return;
    post(kLogLine, level, tag, fmt, args);
}

void ApoLogger::postControl(int kind) noexcept
{
    // The list is never read, since post skips formatting when the format is null.
    va_list none{};
    post(kind, 0, nullptr, nullptr, none);
}

void ApoLogger::post(int kind, int level, const char* tag, const char* fmt, va_list args) noexcept
{
    if (started_.load(std::memory_order_acquire) == 0)
        return;
    uint32_t position = 0;
    ApoLogEntry* entry = ring_.claim(position);
    if (!entry)
        return;
    // From here on the slot has to be published, because the writer cannot get past a claimed slot
    // that is incomplete. The time is taken in the calling thread, so a delay in the writer does
    // not shift it.
    entry->time = clock_.monotonicNs();
    entry->threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    entry->level = static_cast<uint8_t>(level);
    entry->kind = static_cast<uint8_t>(kind);
    copyTruncated(entry->tag, sizeof entry->tag, tag);
    if (fmt)
        std::vsnprintf(entry->text, sizeof entry->text, fmt, args);
    else
        entry->text[0] = '\0';
    // Publishing comes before the signal, so a writer woken by it finds the slot complete.
    ring_.publish(*entry, position);
    sem_post(&wake_);
}

void ApoLogger::start(bool withWriterThread)
{
    int expected = 0;
    if (!started_.compare_exchange_strong(expected, 1))
        return;
    // The two clocks are read together as a pair; formatLine adds the monotonic time elapsed since
    // then to the wall-clock base.
    monotonicBase_ = clock_.monotonicNs();
    wallClockBase_ = clock_.wallClockNs();
    stop_.store(0);
    writerDone_.store(false);
    if (!withWriterThread)
        return;
    try {
        writer_ = std::thread([this] { writerLoop(); });
    } catch (...) {
        // Without a writer nothing would empty the ring, so the logger goes back to ignoring
        // calls, and start may be tried again.
        started_.store(0);
    }
}

void ApoLogger::stop()
{
    if (started_.load() == 0)
        return;
    stop_.store(1);
    // Wakes the writer at once instead of leaving it to its timeout.
    sem_post(&wake_);
    if (writer_.joinable()) {
        // A writer that does not finish in time is not waited for further.
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        // std::thread has no join with a time limit, so the flag the writer sets as its last step
        // is polled instead.
        while (!writerDone_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (writerDone_.load())
            writer_.join();
        else
            writer_.detach();
    } else {
        // Started without a thread, the caller does the writer's closing work itself.
        drain();
        flushPrebuffer();
        writeStopBanner();
    }
    started_.store(0);
}

void ApoLogger::writerLoop()
{
    while (stop_.load() == 0) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += kWakeIntervalNs;
        // The nanoseconds must stay below one second or sem_timedwait rejects the time: 980000000
        // + 50000000 = 1030000000 becomes one second more and 30000000.
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        if (sem_timedwait(&wake_, &until) == 0) {
            while (sem_trywait(&wake_) == 0) {
                // One wake-up serves every signal that came before it.
            }
        }
        drain();
    }
    // Picks up entries published between the last drain and the stop request. If no file is open,
    // their lines stay in the prebuffer.
    drain();
    if (fd_ >= 0) {
        flushPrebuffer();
        writeStopBanner();
    }
    writerDone_.store(true);
}

void ApoLogger::drain()
{
    while (const ApoLogEntry* entry = ring_.front()) {
        // The entry is handled before pop, because pop gives its slot back to the logging threads,
        // which may overwrite it.
        handle(*entry);
        ring_.pop();
    }
}

void ApoLogger::handle(const ApoLogEntry& entry)
{
    switch (entry.kind) {
    case kLogOpenFile:
        openNewFile();
        break;
    case kLogCloseFile:
        if (fd_ >= 0)
            flushPrebuffer();
        writeStopBanner();
        // With no file open, a close request discards the waiting lines, so they do not turn up in
        // the next file.
        clearPrebuffer();
        break;
    default: {
        char line[kLineBytes];
        formatLine(entry, line);
        if (fd_ >= 0)
            writeText(line, std::strlen(line));
        else
            prebufferLine(line);
        break;
    }
    }
}

void ApoLogger::openNewFile()
{
    // Closes the current file, if there is one, so the descriptor is not lost when fd_ is set
    // again.
    writeStopBanner();
    const std::filesystem::path folder = directory();
    createLogFolderPath(folder);
    const std::tm now = localTime(clock_.wallClockNs());
    // Pruning to 99 before the new file is created leaves at most 100 with it.
    pruneLogFiles(folder, kKeptLogFiles - 1);
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024, 07:08:09 gives
    // 20240305_070809.log. A second open within the same second finds that name and appends to it.
    std::snprintf(name, sizeof name, "%04u%02u%02u_%02u%02u%02u.log", unsigned(now.tm_year + 1900),
                  unsigned(now.tm_mon + 1), unsigned(now.tm_mday), unsigned(now.tm_hour), unsigned(now.tm_min),
                  unsigned(now.tm_sec));
    const std::filesystem::path path = folder / name;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return;  // lines keep going to the prebuffer
    filePath_ = path;
    char banner[600];
    int n = std::snprintf(banner, sizeof banner, "---- KavoAPO Logger start (pid=%lu) ----\r\n",
                          static_cast<unsigned long>(::getpid()));
    writeText(banner, static_cast<std::size_t>(n));
    // snprintf returns the length it wanted, not what it stored, so the banner must always fit: at
    // most 511 path bytes and 21 around them stay below 600.
    char utf8Path[512];
    copyTruncated(utf8Path, sizeof utf8Path, path.c_str());
    n = std::snprintf(banner, sizeof banner, "---- LogFile: %s ----\r\n", utf8Path);
    writeText(banner, static_cast<std::size_t>(n));
    flushPrebuffer();
}

void ApoLogger::formatLine(const ApoLogEntry& entry, char* out) const
{
    // Stamp in wall-clock time: the wall clock at start plus the monotonic time since.
    const int64_t wallNs = wallClockBase_ + (entry.time - monotonicBase_);
    const std::tm local = localTime(wallNs);
    // Adding a second before the second modulo keeps the remainder from being negative. A
    // remainder of 123456789 ns prints as .123.
    const int64_t subSecondNs = ((wallNs % 1000000000) + 1000000000) % 1000000000;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u", unsigned(local.tm_hour), unsigned(local.tm_min),
                  unsigned(local.tm_sec), unsigned(subSecondNs / 1000000));

    char text[sizeof entry.text];
    copyTruncated(text, sizeof text, entry.text);
    std::size_t length = std::strlen(text);
    // Line ends supplied by the caller are removed, since the format below adds its own.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n'))
        text[--length] = '\0';
    // The longest line is 436 bytes, with a 15-byte tag and 383 bytes of text, so the closing line
    // break is never cut off.
    std::snprintf(out, kLineBytes, "[%s][%c][%s][tid=%lu] %s\r\n", stamp, levelLetter(entry.level), entry.tag,
                  static_cast<unsigned long>(entry.threadId), text);
}

void ApoLogger::writeText(const char* text, std::size_t length)
{
    // A failed write loses that line only.
    if (fd_ < 0 || length == 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd_, text, length);
}

void ApoLogger::writeStopBanner()
{
    if (fd_ < 0)
        return;
    char banner[96];
    // The dropped count covers the ring since the logger was built, not just this file.
    const int n = std::snprintf(banner, sizeof banner, "---- KavoAPO Logger stop (dropped=%ld) ----\r\n",
                                static_cast<long>(ring_.dropped()));
    writeText(banner, static_cast<std::size_t>(n));
    ::close(fd_);
    // From now on handle sends lines to the prebuffer, and another call of this method does
    // nothing.
    fd_ = -1;
    filePath_.clear();
}

void ApoLogger::flushPrebuffer()
{
    if (fd_ < 0)
        return;
    // Reading and resetting the count in one step reports each loss once, ahead of the lines that
    // survived.
    const int32_t lost = prebufferDropped_.exchange(0);
    if (lost > 0) {
        char note[64];
        const int n = std::snprintf(note, sizeof note, "---- prebuffer dropped=%ld ----\r\n", static_cast<long>(lost));
        writeText(note, static_cast<std::size_t>(n));
    }
    for (int i = 0; i < prebufferCount_; ++i) {
        // Lines are written oldest first, across the end of the buffer: with the head at 510, the
        // sixth line (i = 5) is in slot 515 % 512 = 3.
        const char* line = &prebuffer_[static_cast<std::size_t>((prebufferHead_ + i) % kPrebufferLines) * kLineBytes];
        writeText(line, std::strlen(line));
    }
    prebufferHead_ = 0;
    prebufferCount_ = 0;
}

void ApoLogger::clearPrebuffer()
{
    prebufferHead_ = 0;
    prebufferCount_ = 0;
    prebufferDropped_.store(0);
}

void ApoLogger::prebufferLine(const char* line)
{
    // When full, the oldest line gives way: with the head at 0 and 512 lines, the head moves to 1,
    // the count falls to 511, and the new line takes slot (1 + 511) % 512 = 0.
    if (prebufferCount_ == kPrebufferLines) {
        prebufferHead_ = (prebufferHead_ + 1) % kPrebufferLines;
        --prebufferCount_;
        prebufferDropped_.fetch_add(1);
    }
    const int slot = (prebufferHead_ + prebufferCount_) % kPrebufferLines;
    copyTruncated(&prebuffer_[static_cast<std::size_t>(slot) * kLineBytes], kLineBytes, line);
    ++prebufferCount_;
}

void ApoLogger::setDirectory(const std::filesystem::path& folder)
{
    if (folder.empty())
        return;
    {
        // The lock covers only the assignment, so the writer does not wait for the folder to be
        // created. A file already open stays where it is; the new folder counts from the next
        // open.
        std::lock_guard<std::mutex> lock(directoryLock_);
        directory_ = folder;
    }
    createLogFolderPath(folder);
}

std::filesystem::path ApoLogger::directory() const
{
    std::lock_guard<std::mutex> lock(directoryLock_);
    return directory_.empty() ? defaultLogDirectory() : directory_;
}

}  // namespace kavo::rtlog
