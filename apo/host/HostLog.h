#pragma once
// The engine stand-in's own log: one line per event, "[yyyy-mm-dd hh:mm:ss.mmm] message",
// to stderr and, when given, appended to a file.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace kavo::host {

class HostLog {
public:
    static HostLog& instance();
    bool openFile(const std::filesystem::path& path);
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    HostLog() = default;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

#define KAVO_HOST_LOG(...) ::kavo::host::HostLog::instance().line(__VA_ARGS__)

}  // namespace kavo::host
