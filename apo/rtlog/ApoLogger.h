#pragma once
// A logger that any thread may call, the real-time thread included: a call formats its line
// into a slot of a fixed lock-free ring and wakes one writer thread, which turns the slots
// into text lines in a time-stamped file of the log folder. Lines that arrive while no file
// is open wait in a bounded prebuffer and go to the top of the next file. Opening a file
// prunes the folder to the newest 100 of its files.
//
// A log call costs one atomic claim, a clock read, a bounded formatting and one semaphore
// post: no allocation, no lock, no file access.

#include "apo/rtlog/ApoLogRing.h"

#include <semaphore.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo::rtlog {

// Time sources, injectable so that tests control what the lines and file names show.
class ApoLogClock {
public:
    virtual ~ApoLogClock() = default;
    virtual int64_t monotonicNs() const = 0;   // steady, for stamping calls
    virtual int64_t wallClockNs() const = 0;   // since 1970 UTC
};

const ApoLogClock& systemLogClock();

class ApoLogger {
public:
    static constexpr int kPrebufferLines = 512;
    static constexpr int kLineBytes = 1024;  // 1023 bytes and the terminator

    explicit ApoLogger(const ApoLogClock& clock = systemLogClock());
    ~ApoLogger();
    ApoLogger(const ApoLogger&) = delete;
    ApoLogger& operator=(const ApoLogger&) = delete;

    void log(int level, const char* tag, const char* fmt, ...) noexcept __attribute__((format(printf, 4, 5)));
    void logV(int level, const char* tag, const char* fmt, va_list args) noexcept;
    void postControl(int kind) noexcept;
    void openFile() noexcept { postControl(kLogOpenFile); }
    void closeFile() noexcept { postControl(kLogCloseFile); }

    // Starts the writer thread once; later calls do nothing. Tests may start without the
    // thread and call drain() themselves, which then plays the writer.
    void start(bool withWriterThread = true);
    // Stops the writer (waits for it at most 2000 ms), which flushes and closes its file. A
    // writer that does not finish in time is left running, so whoever unloads the code must
    // stop the logger first, from a thread that does not hold the loader's lock.
    void stop();
    void drain();

    // An empty folder is ignored. Until one is set, the log folder is <ProgramData>/Kavo/log.
    void setDirectory(const std::filesystem::path& folder);
    void setEnabled(bool enabled) noexcept { enabled_.exchange(enabled ? 1 : 0); }
    void setLevel(int level) noexcept { level_.exchange(level); }

    bool started() const noexcept { return started_.load() != 0; }
    int32_t dropped() const noexcept { return ring_.dropped(); }
    std::filesystem::path directory() const;
    // The file now open (empty when lines go to the prebuffer); writer thread only.
    const std::filesystem::path& currentFile() const { return filePath_; }

private:
    // Claims, fills and publishes one slot; fmt null leaves the text empty.
    void post(int kind, int level, const char* tag, const char* fmt, va_list args) noexcept;
    void writerLoop();
    void handle(const ApoLogEntry& entry);
    void openNewFile();
    void formatLine(const ApoLogEntry& entry, char* out) const;
    void writeText(const char* text, std::size_t length);
    void writeStopBanner();
    void flushPrebuffer();
    void clearPrebuffer();
    void prebufferLine(const char* line);

    const ApoLogClock& clock_;
    ApoLogRing ring_;

    std::atomic<int> enabled_{1};
    std::atomic<int> level_{2};
    std::atomic<int> started_{0};
    std::atomic<int> stop_{0};
    sem_t wake_{};
    std::thread writer_;
    std::atomic<bool> writerDone_{false};
    int64_t monotonicBase_ = 0;
    int64_t wallClockBase_ = 0;

    mutable std::mutex directoryLock_;  // settings thread vs. writer thread, never real-time
    std::filesystem::path directory_;

    // Writer-thread state.
    int fd_ = -1;
    std::filesystem::path filePath_;
    std::vector<char> prebuffer_;  // kPrebufferLines lines of kLineBytes, oldest at head
    int prebufferHead_ = 0;
    int prebufferCount_ = 0;
    std::atomic<int32_t> prebufferDropped_{0};
};

// Removes the oldest of this logger's files in `folder` until at most `keep` are left
// (files of other names stay).
void pruneLogFiles(const std::filesystem::path& folder, std::size_t keep);

// Creates a folder and every missing folder above it; errors are ignored.
void createLogFolderPath(const std::filesystem::path& path);

// The log folder shared by every effect instance: <ProgramData>/Kavo/log.
std::filesystem::path defaultLogDirectory();

}  // namespace kavo::rtlog
