/*
 * Keeps a libpulse context alive through a cycle of attempt, outcome and timed retry. connect()
 * makes a fresh context whose state changes reach onState(); a failure passes through onFailure()
 * to scheduleRetry(), whose timer calls connect() again. The context, the flags and the listener
 * list are shared by the mainloop thread and its callers under the mainloop lock, which callbacks
 * already hold.
 */
#include "apo/host/PulseConnection.h"

#include "apo/host/HostLog.h"

#include <algorithm>

namespace kavo::host::pulse {

PulseConnection::PulseConnection() : mainloop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(mainloop_, "kavo-pulse");
    // Taken before the thread starts, so no callback runs until the wait below releases the lock.
    MainloopLock lock(mainloop_);
    pa_threaded_mainloop_start(mainloop_);
    connect();
    // A server that accepts but does not answer must not hold the engine's start-up.
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), 2 * PA_USEC_PER_SEC);
    pa_time_event* bound = api()->time_new(
        api(), &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            // Ends only the wait: the attempt goes on, and a late answer still reaches onState().
            self->settled_ = true;
            self->signal();
        },
        this);
    while (!settled_) pa_threaded_mainloop_wait(mainloop_);
    api()->time_free(bound);
}

PulseConnection::~PulseConnection() {
    {
        MainloopLock lock(mainloop_);
        if (retry_) api()->time_free(retry_);
        retry_ = nullptr;
        if (context_) {
            // Disconnecting moves the context to TERMINATED; with the callback still set, that
            // would run onFailure() and plan a retry during destruction.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    // Needs the lock released, because it joins a thread that must take the lock to finish.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void PulseConnection::connect() {
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_unref(context_);
    }
    context_ = pa_context_new(api(), "KavoAudioEngine");
    pa_context_set_state_callback(context_, [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->onState(); },
                                  this);
    // Cleared before connecting, since a failure may be reported before pa_context_connect
    // returns.
    attemptFailed_ = false;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) onFailure();
}

void PulseConnection::onState() {
    switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY:
        ready_ = true;
        retrySeconds_ = 1;
        KAVO_HOST_LOG("sound server connected: %s", pa_context_get_server(context_));
        announcedAbsence_ = false;
        for (Listener* l : listeners_) l->serverReady(context_);
        settled_ = true;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        onFailure();
        break;
    default:
        break;
    }
    signal();
}

void PulseConnection::onFailure() {
    if (attemptFailed_) return;  // told by the state callback and by pa_context_connect
    attemptFailed_ = true;
    const bool wasReady = ready_;
    ready_ = false;
    if (wasReady)
        for (Listener* l : listeners_) l->serverLost();
    if (!announcedAbsence_) {
        KAVO_HOST_LOG("%s (%s); the processed capture is not offered as a microphone until one is back",
                      wasReady ? "sound server lost" : "no sound server reachable", pa_strerror(pa_context_errno(context_)));
        announcedAbsence_ = true;
    }
    settled_ = true;
    scheduleRetry();
    signal();
}

void PulseConnection::scheduleRetry() {
    if (retry_) return;
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(retrySeconds_) * PA_USEC_PER_SEC);
    // Doubled after use, so the waits run 1, 2, 4, 8, 16, 30, 30 seconds; onState() sets the delay
    // back to 1 once connected.
    retrySeconds_ = std::min(retrySeconds_ * 2, 30);
    retry_ = api()->time_new(
        api(), &when,
        [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            api->time_free(e);
            // Cleared before connect(), which can fail at once and call scheduleRetry(); that does
            // nothing while retry_ is set.
            self->retry_ = nullptr;
            self->connect();
        },
        this);
}

void PulseConnection::add(Listener* listener) {
    MainloopLock lock(mainloop_);
    listeners_.push_back(listener);
    // Registering and testing ready_ under one lock means a connection is neither missed nor told
    // twice: it is reported here or by onState().
    if (ready_) listener->serverReady(context_);
}

void PulseConnection::remove(Listener* listener) {
    MainloopLock lock(mainloop_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void PulseConnection::await(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
    pa_operation_unref(op);
}

}  // namespace kavo::host::pulse
