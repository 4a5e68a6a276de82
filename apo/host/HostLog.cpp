/*
 * Formats each message and its local time on the caller's stack, then takes the mutex just to
 * write the finished line, so that lines from several threads do not mix.
 */
#include "apo/host/HostLog.h"

#include <chrono>
#include <cstdarg>
#include <ctime>

namespace kavo::host {

HostLog& HostLog::instance() {
    static HostLog log;
    return log;
}

bool HostLog::openFile(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    // Closed first, so when the new file cannot be opened file_ is null and lines go on to stderr
    // alone.
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

void HostLog::line(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // A longer message is cut to 1023 characters and still terminated.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::lock_guard lock(mutex_);
    for (std::FILE* out : {stderr, file_}) {
        if (!out) continue;
        std::fprintf(out, "[%s.%03d] %s\n", stamp, static_cast<int>(ms), text);
        std::fflush(out);
    }
}

}  // namespace kavo::host
