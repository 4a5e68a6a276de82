#pragma once
// A per-user named mutex held for the owner's whole life; the system releases it when the
// process dies, so a crashed agent never blocks the next start.

#include <QString>

namespace kavo::agent::platform {

class NamedMutex {
public:
    enum class State {
        Owned,          // this process holds it
        HeldElsewhere,  // another process already holds it
        Unavailable,    // it could not be created at all
    };

    // Creates the mutex `name` (for example "Local\\KavoAgentSingleton_Mutex") and tries to own it.
    explicit NamedMutex(const QString& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    State state() const { return state_; }

private:
    int fd_ = -1;
    State state_ = State::Unavailable;
};

}  // namespace kavo::agent::platform
