#pragma once
// One connection of the engine to the sound server, run by a pa_threaded_mainloop thread. It
// never spawns a server, waits (up to two seconds) for the outcome of its first attempt, so a
// stream opened at start-up already sees the server, and while no server is reachable tries
// again, from one second up to every thirty. The first loss and the return are logged once each.
// Listeners hear of each ready connection and each loss on the mainloop thread, with the
// mainloop lock held.

#include <pulse/pulseaudio.h>

#include <functional>
#include <vector>

namespace kavo::host::pulse {

class PulseConnection {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void serverReady(pa_context* context) = 0;
        virtual void serverLost() = 0;
    };

    PulseConnection();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Off the mainloop thread only. add() tells the listener at once when a server is ready.
    void add(Listener* listener);
    void remove(Listener* listener);

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(mainloop_); }
    // Under the mainloop lock: the ready context, or nullptr.
    pa_context* ready() const { return ready_ ? context_ : nullptr; }
    // Under the mainloop lock, off its thread: waits until `op` ends (done, or cancelled by a
    // lost connection), then drops it. The operation's callback must call signal().
    void await(pa_operation* op);
    void signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

private:
    void connect();
    void onState();
    void onFailure();
    void scheduleRetry();

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retry_ = nullptr;
    bool ready_ = false, settled_ = false, attemptFailed_ = false, announcedAbsence_ = false;
    int retrySeconds_ = 1;
    std::vector<Listener*> listeners_;
};

// Takes the mainloop lock for a scope (off the mainloop thread).
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

}  // namespace kavo::host::pulse
