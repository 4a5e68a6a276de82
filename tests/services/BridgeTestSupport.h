/*
 * Lets a test drive the bridge service by hand and look at what came of it. A test gives the
 * service its time from TestClock, moves that clock on, fires a tick through the probe and then
 * reads the service's own fields or the signals that BridgeSignals has collected. BridgeSignals
 * has to be watching before the action under test, because it holds just what was emitted since.
 * EnvScope is separate from these and guards the process environment, which all tests in one
 * program share.
 */
#pragma once
// What the control-pipe client's tests share: a clock they can freeze and move, a record of
// the service's four signals, and a look at the service's pool and timer ticks.

#include "services/ApoBridgeService.h"
#include "services/platform/ControlPipeClient.h"

#include "EventLoopWait.h"

#include <QDateTime>
#include <QLocalSocket>

#include <memory>
#include <optional>

namespace kavo::services {

// Reaches into the service's own fields, so a test can check state that no signal carries. An
// index i must be below connectionCount(), as nothing here checks it.
struct ApoBridgeServiceProbe {
    static void keepAliveTick(ApoBridgeService& s) { s.keepAliveTick(); }
    static int connectionCount(const ApoBridgeService& s) { return int(s.connections.size()); }
    static int establishedCount(const ApoBridgeService& s) { return s.establishedConnectionCount(); }
    static qint64 lastPongMs(const ApoBridgeService& s, int i) { return s.connections.at(i)->lastPongMs; }
    static qint64 lastConnectAttemptMs(const ApoBridgeService& s, int i) { return s.connections.at(i)->lastConnectAttemptMs; }
    static int unroutedCount(const ApoBridgeService& s) { return int(s.unroutedQueue.size()); }
    static quint64 skippedSets(const ApoBridgeService& s) { return s.skippedSetCount; }
    // Queues a message on connection i as the service's own operations do, then flushes.
    static void queue(ApoBridgeService& s, int i, const QString& type, bool requiresEstablished,
                      const QString& requestId = {}) {
        // A borrowed pointer: the connection stays owned by the service's list, so it must not be
        // kept beyond the call.
        auto* c = s.connections.at(i).get();
        // The envelope is made for this connection, and the type is stored beside it as well,
        // together with the flag that says whether the message needs an established connection.
        c->outbox.append({s.makeEnvelope(c, type), requiresEstablished, type, requestId});
        s.flushOutbox(c);
    }
};

}  // namespace kavo::services

namespace kavo::test {

using services::ApoBridgeService;
using Probe = services::ApoBridgeServiceProbe;

// Real time plus an offset, or frozen at one instant; either way the test may move it on.
class TestClock {
public:
    qint64 now() const { return frozen_ ? *frozen_ : QDateTime::currentMSecsSinceEpoch() + offset_; }
    // Takes the instant from now(), so an offset added earlier is kept and time does not jump.
    // Freezing a frozen clock changes nothing.
    void freeze() { frozen_ = now(); }
    void advance(qint64 ms) {
        // Moves whichever value now() is reading: frozen at 5000, advance(10000) gives 15000,
        // while a running clock keeps running 10000 ms ahead.
        if (frozen_) *frozen_ += ms;
        else offset_ += ms;
    }

private:
    std::optional<qint64> frozen_;
    qint64 offset_ = 0;
};

// Freezes the clock, then moves it on by 10000 ms `rounds` times with a keep-alive tick each
// time: true when every ping was answered (the first connection's pong time follows the clock).
inline bool pingsAnswered(ApoBridgeService& service, TestClock& clock, int rounds) {
    // The wait below compares for equality, which a running clock would break: now() would already
    // have moved past the time stored with the pong.
    clock.freeze();
    for (int round = 0; round < rounds; ++round) {
        // The clock moves before the tick, so the pong time of the round before is 10000 ms behind
        // and cannot pass for this round's answer.
        clock.advance(10000);
        Probe::keepAliveTick(service);
        if (!waitFor([&] { return Probe::lastPongMs(service, 0) == clock.now(); })) return false;
    }
    return true;
}

// Keeps the arguments of each signal in the order of arrival, one list per signal. The lists keep
// growing for the life of the object, so a test that looks at one phase has to compare sizes or
// clear them.
struct BridgeSignals {
    struct Failure {
        QString deviceKey, endpointId, requestId, op, path, code, message;
        bool isTimeout;
    };
    struct Response {
        QString deviceKey, endpointId, requestId, op, path;
        QJsonObject result;
    };
    struct Event {
        QString deviceKey, endpointId, name;
        QJsonObject payload;
    };
    struct Reading {
        QString deviceKey, endpointId;
        services::RuntimeHealthReading reading;
        int payloadKeys;
    };
    struct State {
        QString state, reason;
        bool established;
        QString deviceKey, endpointId;
    };
    QList<Failure> failures;
    QList<Response> responses;
    QList<Event> events;
    QList<Reading> readings;
    QList<State> states;

    // The lambdas hold a pointer to this object and are tied to the life of the service. This
    // object therefore has to stay where it is for as long as the service can emit. Watching the
    // same service twice would record each signal twice.
    void watch(ApoBridgeService& service) {
        QObject::connect(&service, &ApoBridgeService::requestFailed, &service,
                         [this](const QString& d, const QString& e, const QString& id, const QString& op,
                                const QString& path, const QString& code, const QString& message, bool timeout) {
                             // Filled by position: seven of the fields are QString, so a changed
                             // order in the struct or here would still compile and put texts in
                             // the wrong fields.
                             failures.append({d, e, id, op, path, code, message, timeout});
                         });
        QObject::connect(&service, &ApoBridgeService::responseReceived, &service,
                         [this](const QString& d, const QString& e, const QString& id, const QString& op,
                                const QString& path, const QJsonObject& result) {
                             responses.append({d, e, id, op, path, result});
                         });
        QObject::connect(&service, &ApoBridgeService::apoEventReceived, &service,
                         [this](const QString& d, const QString& e, const QString& name, const QJsonObject& p) {
                             events.append({d, e, name, p});
                         });
        QObject::connect(&service, &ApoBridgeService::runtimeHealthReceived, &service,
                         [this](const QString& d, const QString& e, const services::RuntimeHealthReading& r, int keys) {
                             readings.append({d, e, r, keys});
                         });
        QObject::connect(&service, &ApoBridgeService::handshakeStateChanged, &service,
                         [this](const QString& s, const QString& r, bool established, const QString& d,
                                const QString& e) { states.append({s, r, established, d, e}); });
    }
    // Counts requests that have ended, whether well or badly, over all devices and endpoints.
    // Waiting for this number also stops when a request fails.
    int answered() const { return int(failures.size() + responses.size()); }
    // Looks through the whole history, so it stays true after the service has left that state
    // again.
    bool reached(const QString& state) const {
        for (const auto& s : states)
            if (s.state == state) return true;
        return false;
    }
    // Counts how often the state was announced, which tells a second handshake from the first.
    int count(const QString& state) const {
        int n = 0;
        for (const auto& s : states) n += s.state == state ? 1 : 0;
        return n;
    }
};

// Sets environment variables for one scope and restores them after.
class EnvScope {
public:
    // The old value has to be saved before the change, or the destructor would restore the new
    // one.
    void set(const char* name, const QByteArray& value) {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        remember(name);
        qunsetenv(name);
    }
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            // A variable that did not exist before is removed again and not left behind as empty
            // text.
            if (value) qputenv(name.constData(), *value);
            else qunsetenv(name.constData());
        }
    }

private:
    // The first saved value wins: after set("A", "1") and set("A", "2") the list still holds what
    // A was before both, and that is what comes back.
    void remember(const char* name) {
        for (const auto& entry : saved_)
            if (entry.first == name) return;
        // Asks whether the variable is set before reading it, because an empty variable and one
        // that does not exist have to be restored differently.
        saved_.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    }
    QList<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

}  // namespace kavo::test
