/*
 * Implements waitable events with a mutex, a condition variable and a reference count. A HANDLE is
 * the address of an EventObject, so a duplicate has the same pointer value as its source. Setting,
 * resetting and waiting all go through the signaled flag under the object's mutex, while the last
 * error is kept per thread.
 */
#include "apo/platform/Handles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct EventObject {
    std::atomic<int> refs{1};
    std::mutex mutex;
    std::condition_variable cv;
    bool signaled = false;
    bool manualReset = false;
};

thread_local DWORD t_lastError = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;

// The event behind a handle; a null handle sets the last error, as an invalid one does.
EventObject* eventOf(HANDLE h) {
    if (!h) t_lastError = ERROR_INVALID_HANDLE;
    return static_cast<EventObject*>(h);
}

}  // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR) {
    auto* e = new EventObject;
    e->manualReset = manualReset != FALSE;
    e->signaled = initialState != FALSE;
    return e;
}

BOOL SetEvent(HANDLE event) {
    EventObject* e = eventOf(event);
    if (!e) return FALSE;
    {
        std::lock_guard lock(e->mutex);
        e->signaled = true;
    }
    // A manual-reset event stays signaled and releases all waiters; an auto-reset signal is used
    // up by one wait, so waking one is enough.
    if (e->manualReset) e->cv.notify_all();
    else e->cv.notify_one();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    EventObject* e = eventOf(event);
    if (!e) return FALSE;
    std::lock_guard lock(e->mutex);
    e->signaled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
    EventObject* e = eventOf(event);
    if (!e) return WAIT_FAILED;
    std::unique_lock lock(e->mutex);
    auto ready = [e] { return e->signaled; };
    // The predicate is tested before blocking and after each wake-up, so a timeout of 0 just polls
    // and a spurious wake-up is not taken for a signal.
    if (milliseconds == INFINITE) e->cv.wait(lock, ready);
    else if (!e->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) return WAIT_TIMEOUT;
    // Still under the lock, so one signal satisfies one wait.
    if (!e->manualReset) e->signaled = false;
    return WAIT_OBJECT_0;
}

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* target, DWORD, BOOL, DWORD) {
    EventObject* e = eventOf(source);
    if (!e || !target) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    e->refs.fetch_add(1);
    *target = e;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    EventObject* e = eventOf(handle);
    if (!e) return FALSE;
    // fetch_sub returns the count before the subtraction, so 1 means the last reference.
    if (e->refs.fetch_sub(1) == 1) delete e;
    return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

DWORD GetLastError() { return t_lastError; }
