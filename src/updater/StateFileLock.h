#pragma once
// Serialises the rewrites of one shared file between KavoUpdater and KavoAgent: an flock on
// "<file>.lock", which the kernel drops when the holder dies. Held for the life of the object.

#include <QString>

namespace kavo::updater {

class StateFileLock {
public:
    // Waits up to `waitMs` for a holder in another process to finish.
    explicit StateFileLock(const QString& filePath, int waitMs = 10000);
    ~StateFileLock();
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    const QString& lockPath() const { return lockPath_; }

private:
    QString lockPath_;
    int fd_ = -1;
};

}  // namespace kavo::updater
