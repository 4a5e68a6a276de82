/*
 * Sends a set of free functions to a single ApoLogger, which the first call to reach apoLogger()
 * creates. Both printf-style calls end in logV, where the level check and the formatting are done.
 * Requests to open or close a file only queue an entry, which the writer handles in turn with the
 * log lines.
 */
#include "apo/rtlog/ApoLog.h"

kavo::rtlog::ApoLogger& apoLogger()
{
    // Never destroyed: log calls may come from threads that outlive static destruction.
    static kavo::rtlog::ApoLogger* logger = new kavo::rtlog::ApoLogger();
    return *logger;
}

void apoLog(int level, const char* tag, const char* fmt, ...) noexcept
{
    va_list args;
    va_start(args, fmt);
    apoLogger().logV(level, tag, fmt, args);
    // The text is already formatted when logV returns, so nothing reads the list later.
    va_end(args);
}

void apoLogV(int level, const char* tag, const char* fmt, va_list args) noexcept
{
    apoLogger().logV(level, tag, fmt, args);
}

void apoLogOpenFile() noexcept { apoLogger().openFile(); }
void apoLogCloseFile() noexcept { apoLogger().closeFile(); }
void apoLogPostControl(int kind) noexcept { apoLogger().postControl(kind); }
void apoLogStart() { apoLogger().start(); }
void apoLogStop() { apoLogger().stop(); }
void apoLogSetDirectory(const std::filesystem::path& folder) { apoLogger().setDirectory(folder); }
void apoLogSetEnabled(bool enabled) noexcept { apoLogger().setEnabled(enabled); }
void apoLogSetLevel(int level) noexcept { apoLogger().setLevel(level); }
void apoLogCreateFolderPath(const std::filesystem::path& path) { kavo::rtlog::createLogFolderPath(path); }
