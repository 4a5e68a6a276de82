#pragma once
// The named configuration-change event that wakes every listening stream effect, and the
// per-effect stop signal, in one waitable object. The named event is a file in the runtime
// folder: signalling it means writing to it (any process of the user may), and each
// listener watches the folder with inotify for a completed write of that name, so one
// signal wakes every listener (an auto-reset event would wake only one of several) and a
// file deleted and made again is still seen. The stop signal is an eventfd.

#include <filesystem>
#include <string>

namespace kavo::apo {

class ConfigChangeEvent {
public:
    enum class Wake { Stop, Changed, Failed };

    ConfigChangeEvent();
    ~ConfigChangeEvent();
    ConfigChangeEvent(const ConfigChangeEvent&) = delete;
    ConfigChangeEvent& operator=(const ConfigChangeEvent&) = delete;

    // The stop signal alone; false when it cannot be made.
    bool createStop();
    // Creates the event's file when missing and watches it; false (errno kept in lastError)
    // when the folder cannot be watched: the listener then only wakes for stop.
    bool watch(const std::filesystem::path& file);
    int lastError() const { return lastError_; }
    bool watching() const { return inotifyFd_ >= 0; }

    // Blocks until a stop or a change. After a change, every further change already
    // queued is taken with it, so a burst of writes gives one wake.
    Wake wait();
    // Sets the stop signal (any thread); it stays set.
    void stop();

private:
    int stopFd_ = -1;
    int inotifyFd_ = -1;
    int watchFd_ = -1;
    std::string name_;
    int lastError_ = 0;
};

// Signals the named event: appends a byte to its file (made 0600 when missing).
bool signalConfigChange(const std::filesystem::path& file);

}  // namespace kavo::apo
