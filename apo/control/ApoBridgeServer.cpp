/*
 * Serves one control client at a time over a local pipe, on a thread of its own. serverLoop
 * accepts a client, serveClient reads and frames its bytes, and handleLine parses each line and
 * answers it; between lines the same loop sends heartbeats and level events. A client has to
 * negotiate and then activate before its requests are carried out. m_mutex guards the session, the
 * routes and the providers, and is released before a provider is called or a line written, so a
 * slow client or provider does not block configure or setRoute.
 */
#include "apo/control/ApoBridgeServer.h"

#include "apo/control/ApoControlProtocol.h"
#include "apo/contract/JsonView.h"
#include "apo/contract/PathTokens.h"
#include "apo/rtlog/ApoLog.h"
#include "common/FolderRoots.h"
#include "common/JsonDepth.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <sys/syscall.h>
#include <unistd.h>

namespace kavo::apo {

using nlohmann::json;
namespace proto = protocol;

namespace {

constexpr const char* kTag = "Bridge";
// Level checks the stream side asks for come at least this far apart, so a level that moves
// every block sends no more events than a 10 ms poll did; a deadline that passed and stays
// (an event that cannot be sent) is retried at this pace too.
constexpr int kLevelCheckGapMs = 10;
// The longest a session sleeps: a step of the wall clock, or a level that changed without a
// block (a meter reset while the stream is stopped), is noticed within it.
constexpr int64_t kIdleCheckMs = 250;
// A client that has not taken a line within this time is stalled and dropped.
constexpr int kWriteDeadlineMs = 2000;
// The server serves one client at a time, so one that connects and does not negotiate within
// this time is dropped: a connection that says nothing never keeps the agent out.
constexpr int64_t kNegotiateDeadlineMs = 2000;
// Not a limit on a line: the framer joins the chunks until a line is complete.
constexpr std::size_t kReadChunk = 4096;

}  // namespace

// One parsed line on its way through the handlers. `raw` points at the document that is local to
// handleLine, so a message must not be kept after that call.
struct ApoBridgeServer::ClientMessage {
    std::string type, requestId, op, path;
    Route route;
    const json* raw = nullptr;
};

ApoBridgeServer::ApoBridgeServer() : ApoBridgeServer(roots::namedObjectPath(proto::kPipeName)) {}

// Both hooks may be empty: without a peer check every client is accepted, and without a clock the
// system time is used. The clock drives the timestamps and the negotiate and heartbeat deadlines;
// the gap between level checks is measured on the steady clock instead.
ApoBridgeServer::ApoBridgeServer(std::filesystem::path pipePath, pipe::PeerCheck peerCheck, Clock clock)
    : m_pipePath(std::move(pipePath)), m_peerCheck(std::move(peerCheck)), m_clock(std::move(clock)) {}

ApoBridgeServer::~ApoBridgeServer() { stop(); }

// Some callers hold m_mutex, so an injected clock must not call anything here that takes it.
int64_t ApoBridgeServer::now() const { return m_clock ? m_clock() : proto::systemTimeMs(); }

// May be called while a client is served. A call in progress goes on with the provider it has
// copied, so whatever the old providers refer to has to outlive that call.
void ApoBridgeServer::configure(std::filesystem::path paramsPath, std::string changeEventName,
                                SnapshotProvider snapshot, ApplyProvider apply) {
    std::lock_guard lock(m_mutex);
    m_paramsPath = std::move(paramsPath);
    m_changeEventName = std::move(changeEventName);
    m_snapshotProvider = std::move(snapshot);
    m_applyProvider = std::move(apply);
}

void ApoBridgeServer::setRoute(const std::string& deviceKey, const std::string& endpointId,
                               const std::string& deviceId) {
    std::lock_guard lock(m_mutex);
    m_default = {deviceKey, deviceId, endpointGuidFromDeviceId(endpointId)};
    // Only gaps are filled: a field the current client has already supplied is kept, though the
    // effect's own value still takes precedence in effectiveRouteLocked.
    if (m_active.deviceKey.empty()) m_active.deviceKey = m_default.deviceKey;
    if (m_active.deviceId.empty()) m_active.deviceId = m_default.deviceId;
    if (m_active.endpointId.empty()) m_active.endpointId = m_default.endpointId;
}

void ApoBridgeServer::start() {
    bool expected = false;
    // The exchange lets just one caller through, so starting a running server does nothing.
    if (!m_running.compare_exchange_strong(expected, true)) return;
    m_wake = std::make_unique<pipe::WakeSignal>();
    std::string error;
    // The first attempt is made on the caller's thread. A failure is only logged, because
    // serverLoop finds the null listener and tries again.
    m_listener = pipe::PipeListener::acquire(m_pipePath, &error);
    if (!m_listener) apoLog(0, kTag, "create control pipe failed: %s", error.c_str());
    try {
        m_thread = std::thread(&ApoBridgeServer::serverLoop, this);
    } catch (...) {
        // Without a thread the server must not look running: a later start would do nothing, and
        // stop would signal a loop that does not exist.
        m_running = false;
        m_listener.reset();
        throw;
    }
}

void ApoBridgeServer::stop() {
    bool expected = true;
    // The flag is cleared before the signal below, so the woken loop already sees that it has to
    // end.
    if (!m_running.compare_exchange_strong(expected, false)) return;
    // A thread cannot join itself. The providers run on the server thread, so they must not call
    // stop.
    if (m_thread.get_id() == std::this_thread::get_id())
        throw std::logic_error("ApoBridgeServer::stop called on its own server thread");
    // The wake-up is this server's own, so no other server's accept can swallow it.
    m_wake->signal();
    if (m_thread.joinable()) m_thread.join();
    // Destroyed only after the join, since the loop waits on it until its end.
    m_wake.reset();
}

ApoBridgeServer::SessionState ApoBridgeServer::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::string ApoBridgeServer::instanceId() {
    std::lock_guard lock(m_mutex);
    return instanceIdLocked();
}

// The caller must hold m_mutex. The id is made at the first request for it and then kept across
// sessions, so a client that reconnects can recognise the same server object. It joins process id,
// calling thread's id and time, as in "iid-1200-1207-1700000000000".
std::string ApoBridgeServer::instanceIdLocked() {
    if (m_instanceId.empty())
        m_instanceId = "iid-" + std::to_string(getpid()) + "-" + std::to_string(syscall(SYS_gettid)) + "-" +
                       std::to_string(now());
    return m_instanceId;
}

// Chosen field by field: the effect's own value, then the one in the message, then the one learned
// earlier. With an own deviceKey but no own endpointId, the result has the own key and the
// message's endpoint. The caller must hold m_mutex.
ApoBridgeServer::Route ApoBridgeServer::effectiveRouteLocked(const Route& message) const {
    auto pick = [](const std::string& own, const std::string& carried, const std::string& learned) {
        return !own.empty() ? own : !carried.empty() ? carried : learned;
    };
    return {pick(m_default.deviceKey, message.deviceKey, m_active.deviceKey),
            pick(m_default.deviceId, message.deviceId, m_active.deviceId),
            pick(m_default.endpointId, message.endpointId, m_active.endpointId)};
}

// Events answer no message, so only the own and the learned values can fill the route.
ApoBridgeServer::Route ApoBridgeServer::eventRouteLocked() const { return effectiveRouteLocked({}); }

// Runs on connect and again on disconnect, so nothing a client taught the server, its route
// included, reaches the next one. The instance id and the effect's own route stay.
void ApoBridgeServer::resetSession(SessionState state) {
    std::lock_guard lock(m_mutex);
    m_state = state;
    m_sessionId.clear();
    instanceIdLocked();
    m_active = {};
    m_lastHeartbeatMs = 0;
    m_runtimeParamsDue = true;
    m_hasLast = false;
    // Without an established session there is nobody to report levels to; the first runtimeParams
    // event arms the watch again.
    m_levelWatch.disarm();
}

void ApoBridgeServer::serverLoop() {
    // From here the listener belongs to the thread. A failed accept drops it, and the next pass
    // acquires a new one.
    std::shared_ptr<pipe::PipeListener> listener = std::move(m_listener);
    while (m_running) {
        apoLog(3, kTag, "server loop wait client pipe=%s", proto::kPipeShortName);
        if (!listener) {
            std::string error;
            listener = pipe::PipeListener::acquire(m_pipePath, &error);
            if (!listener) {
                apoLog(0, kTag, "create control pipe failed: %s", error.c_str());
                // A wait on the wake signal instead of a plain sleep, so stop does not have to sit
                // out the half second.
                pipe::waitOrWake(*m_wake, 500);
                continue;
            }
        }
        int fd = -1;
        const auto wait = listener->accept(*m_wake, fd);
        if (wait == pipe::PipeListener::Wait::Woken) break;
        if (wait == pipe::PipeListener::Wait::Failed) {
            apoLog(1, kTag, "accept on control pipe failed errno=%d", errno);
            listener.reset();
            pipe::waitOrWake(*m_wake, 100);
            continue;
        }
        pipe::PipeConnection connection(fd);
        // stop may have been called after the accept returned; the new client is then dropped
        // unserved.
        if (!m_running) break;
        // Checked before resetSession, so a refused client leaves no trace in the session state.
        if (m_peerCheck && !m_peerCheck(fd)) {
            apoLog(1, kTag, "refuse client of another user pipe=%s", proto::kPipeShortName);
            continue;
        }
        resetSession(SessionState::CONNECTED);
        apoLog(2, kTag, "client connected pipe=%s (await handshake)", proto::kPipeShortName);
        serveClient(connection);
        apoLog(2, kTag, "client disconnected");
        resetSession(SessionState::DISCONNECTED);
    }
}

// Time until the next thing that is due, at most kIdleCheckMs. A client that connected 1900 ms ago
// has 100 ms left to negotiate, so the wait is 100; a negotiated one that has not activated waits
// the full 250.
int ApoBridgeServer::sessionWaitMs(int64_t negotiateBy) {
    const int64_t at = now();
    int64_t wait = kIdleCheckMs;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == SessionState::CONNECTED) wait = std::min(wait, negotiateBy - at);
        else if (m_state == SessionState::ESTABLISHED && !m_sessionId.empty())
            wait = std::min(wait, m_lastHeartbeatMs == 0 ? 0 : m_lastHeartbeatMs + proto::kHeartbeatMs - at);
    }
    // A deadline already passed gives 10 ms and not 0, since a zero wait would make the loop spin
    // while the event cannot be sent.
    return static_cast<int>(wait > 0 ? wait : kLevelCheckGapMs);
}

void ApoBridgeServer::serveClient(pipe::PipeConnection& connection) {
    using Steady = std::chrono::steady_clock;
    constexpr auto kGap = std::chrono::milliseconds(kLevelCheckGapMs);
    proto::LineFramer framer;
    char buffer[kReadChunk];
    // Fixed once per connection, so sending other lines does not win the client more time.
    const int64_t negotiateBy = now() + kNegotiateDeadlineMs;
    bool levelCheckAsked = false;
    Steady::time_point lastLevelCheck{};
    while (m_running) {
        int64_t waitMs = sessionWaitMs(negotiateBy);
        if (levelCheckAsked) {
            // Rounded up: with 6.4 ms of the gap left the wait is 7. Rounding down would wake the
            // loop early and, in the last fraction of a millisecond, make it spin on zero waits.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastLevelCheck + kGap - Steady::now());
            // The lower bound covers a gap that has already passed; the upper one keeps the
            // session's own deadline. sessionWaitMs returns at least 1, so the bounds are in
            // order.
            waitMs = std::clamp<int64_t>(left.count(), 0, waitMs);
        }
        const long n =
            connection.read(buffer, sizeof buffer, static_cast<int>(waitMs), *m_wake, &m_levelWatch.signal());
        // Zero bytes do not end the session: the deadline and the events below still have to be
        // looked after.
        if (n < 0 || connection.broken()) return;
        if (n > 0)
            framer.feed(
                buffer, static_cast<std::size_t>(n),
                [&](const std::string& line) {
                    // Nothing a client sends may end the server thread, and with it the host.
                    try {
                        handleLine(connection, line);
                    } catch (const std::exception& e) {
                        apoLog(0, kTag, "line handling failed: %s", e.what());
                    }
                },
                [] { apoLog(1, kTag, "drop line longer than %zu bytes", proto::kMaxLineBytes); });
        if (connection.broken()) return;
        // Tested after the received lines were handled, so a negotiate that arrived in this very
        // read still counts.
        if (state() == SessionState::CONNECTED && now() >= negotiateBy) {
            apoLog(1, kTag, "drop client: no negotiate within %lld ms", static_cast<long long>(kNegotiateDeadlineMs));
            return;
        }
        // Called on each pass; it returns at once unless a heartbeat is due.
        sendHeartbeat(connection);
        // The request is kept in a local flag because taking the signal may fall within the gap;
        // it then has to survive until a later pass.
        if (m_levelWatch.takeSignal()) levelCheckAsked = true;
        const auto at = Steady::now();
        // Only a requested check is held back. A signal 4 ms after the last check waits another 6,
        // while a pass without a request goes on, as an event may be due for other reasons.
        if (levelCheckAsked && at - lastLevelCheck < kGap) continue;
        levelCheckAsked = false;
        lastLevelCheck = at;
        sendRuntimeParams(connection);
    }
}

// Takes m_mutex itself, so it must be called without the lock.
json ApoBridgeServer::envelope(const char* type) {
    json message = json::object();
    message["schemaVersion"] = proto::kSchemaVersion;
    message["type"] = type;
    message["timestamp"] = now();
    std::lock_guard lock(m_mutex);
    message["instanceId"] = instanceIdLocked();
    return message;
}

// Unknown fields are left out and not sent as empty strings.
void ApoBridgeServer::addRoute(json& message, const Route& route) {
    if (!route.deviceKey.empty()) message["deviceKey"] = route.deviceKey;
    if (!route.deviceId.empty()) message["deviceId"] = route.deviceId;
    if (!route.endpointId.empty()) message["endpointId"] = route.endpointId;
}

bool ApoBridgeServer::writeLine(pipe::PipeConnection& connection, const json& message) {
    return writeText(connection, proto::encodeLine(message));
}

bool ApoBridgeServer::writeText(pipe::PipeConnection& connection, const std::string& line) {
    if (connection.broken()) return false;
    if (connection.writeAll(line, kWriteDeadlineMs, *m_wake)) return true;
    apoLog(1, kTag, "drop client: write failed or not read within %d ms", kWriteDeadlineMs);
    return false;
}

void ApoBridgeServer::handleLine(pipe::PipeConnection& connection, const std::string& line) {
    // The parser, the copies and the path walks recurse once per level.
    if (!jsonNestingWithin(line)) {
        apoLog(1, kTag, "drop json line nested deeper than %d levels", kMaxJsonDepth);
        return;
    }
    // Parsed without exceptions: malformed text gives a discarded value and the line is dropped
    // without a reply.
    const json parsed = json::parse(line, nullptr, false, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        apoLog(1, kTag, "invalid json line");
        return;
    }
    ClientMessage message;
    message.type = stringMember(parsed, "type");
    // The type is matched in any case, so "Ping" works; op and path keep their spelling and are
    // echoed as they came.
    toLowerAscii(message.type);
    message.requestId = stringMember(parsed, "requestId");
    message.op = stringMember(parsed, "op");
    message.path = stringMember(parsed, "path");
    message.route = {stringMember(parsed, "deviceKey"), stringMember(parsed, "deviceId"),
                     endpointGuidFromDeviceId(stringMember(parsed, "endpointId"))};
    message.raw = &parsed;

    Route route;
    {
        std::lock_guard lock(m_mutex);
        instanceIdLocked();
        // Learned from each parsed line before its type is looked at, so a client that names its
        // route once, say in negotiate, gives later events their route. An empty field does not
        // erase what was learned.
        if (!message.route.deviceKey.empty()) m_active.deviceKey = message.route.deviceKey;
        if (!message.route.deviceId.empty()) m_active.deviceId = message.route.deviceId;
        if (!message.route.endpointId.empty()) m_active.endpointId = message.route.endpointId;
        route = effectiveRouteLocked(message.route);
    }

    if (message.type == "negotiate") {
        std::string sessionId;
        {
            std::lock_guard lock(m_mutex);
            // The counter keeps two ids apart even when both are made in the same millisecond.
            const int64_t count = ++m_sessionCounter;
            m_sessionId = "sid-" + std::to_string(now()) + "-" + std::to_string(count);
            // A repeated negotiate takes an established session back to this state, so events and
            // requests stop until the client activates again.
            m_state = SessionState::NEGOTIATED;
            sessionId = m_sessionId;
        }
        json reply = envelope("negotiateAck");
        reply["sessionId"] = sessionId;
        reply["result"] = {{"serverId", "KavoAPO"},
                           {"acceptedSchemaVersion", proto::kSchemaVersion},
                           {"heartbeatMs", proto::kHeartbeatMs},
                           {"capabilities",
                            {"request", "event", "heartbeat", "runtimeParams", "runtimeParams.v2", "instanceId"}}};
        addRoute(reply, route);
        writeLine(connection, reply);
        apoLog(2, kTag, "handshake negotiate->negotiateAck sessionId=%s deviceKey=%s endpointId=%s", sessionId.c_str(),
               route.deviceKey.c_str(), route.endpointId.c_str());
    } else if (message.type == "activate") {
        std::string sessionId;
        {
            std::lock_guard lock(m_mutex);
            // An established session may activate again; it keeps its id and gets a fresh
            // heartbeat and runtimeParams event.
            const bool ready = (m_state == SessionState::NEGOTIATED || m_state == SessionState::ESTABLISHED) &&
                               !m_sessionId.empty();
            if (ready) {
                m_state = SessionState::ESTABLISHED;
                // Zero and the due flag make both events go out regardless of when the last ones
                // were sent.
                m_lastHeartbeatMs = 0;
                m_runtimeParamsDue = true;
                m_hasLast = false;
                sessionId = m_sessionId;
            }
        }
        // The id was filled only when the state allowed the step, so an empty one stands for a
        // refusal.
        if (sessionId.empty()) {
            json reply = envelope("error");
            reply["error"] = {{"code", "ERR_NOT_READY"}, {"message", "negotiate not exchanged"}};
            if (!message.requestId.empty()) reply["requestId"] = message.requestId;
            writeLine(connection, reply);
            apoLog(1, kTag, "reject activate before negotiate");
            return;
        }
        json reply = envelope("activateAck");
        reply["sessionId"] = sessionId;
        reply["result"] = {{"state", "ESTABLISHED"}};
        addRoute(reply, route);
        writeLine(connection, reply);
        apoLog(2, kTag, "handshake activate->activateAck sessionId=%s deviceKey=%s endpointId=%s", sessionId.c_str(),
               route.deviceKey.c_str(), route.endpointId.c_str());
        if (connection.broken()) return;
        // Sent after the acknowledgement, so the client knows its session is established before
        // the first event carries that id.
        sendHeartbeat(connection);
        sendRuntimeParams(connection);
    } else if (message.type == "ping") {
        // Answered in any state, before negotiate too; the session id is added only when there is
        // one.
        json reply = envelope("pong");
        {
            std::lock_guard lock(m_mutex);
            if (!m_sessionId.empty()) reply["sessionId"] = m_sessionId;
        }
        if (!message.requestId.empty()) reply["requestId"] = message.requestId;
        addRoute(reply, route);
        writeLine(connection, reply);
    } else if (message.type == "request") {
        handleRequest(connection, message, route);
    } else {
        apoLog(3, kTag, "ignore unsupported type=%s", message.type.c_str());
    }
}

// Carries out one request and answers it. A message with a value is an action and goes to the
// apply provider; one without is a query, answered from a snapshot. The checks run in the order
// state, request id, route, and the first that fails decides the error code.
void ApoBridgeServer::handleRequest(pipe::PipeConnection& connection, const ClientMessage& message,
                                    const Route& route) {
    apoLog(2, kTag, "request op=%s path=%s requestId=%s", message.op.c_str(), message.path.c_str(),
           message.requestId.c_str());
    std::string sessionId;
    bool established;
    Route own;
    {
        // State, id and own route are copied under one lock, so they belong together.
        std::lock_guard lock(m_mutex);
        established = m_state == SessionState::ESTABLISHED && !m_sessionId.empty();
        sessionId = m_sessionId;
        own = m_default;
    }
    // The reply is prepared before the checks, so a refusal also carries the request id the client
    // needs to match it.
    json reply = envelope("response");
    reply["requestId"] = message.requestId;
    reply["op"] = message.op;
    reply["path"] = message.path;
    addRoute(reply, route);
    if (!sessionId.empty()) reply["sessionId"] = sessionId;
    auto refuse = [&](const char* code, const std::string& text) {
        reply["error"] = {{"code", code}, {"message", text}};
        writeLine(connection, reply);
    };

    if (!established) {
        refuse("ERR_NOT_READY", "handshake not completed");
        apoLog(1, kTag, "reject request before ESTABLISHED requestId=%s path=%s", message.requestId.c_str(),
               message.path.c_str());
        return;
    }
    if (message.requestId.empty()) {
        refuse("ERR_BAD_REQUEST", "missing requestId");
        return;
    }
    // A request meant for another microphone's effect must not change this one.
    const bool otherDevice = !own.deviceKey.empty() && !message.route.deviceKey.empty() &&
                             !equalsIgnoreAsciiCase(own.deviceKey, message.route.deviceKey);
    // Compared with what the message itself carried: the effective route prefers the effect's own
    // values and would agree each time. A field that either side leaves out does not count as a
    // mismatch.
    const bool otherEndpoint = !own.endpointId.empty() && !message.route.endpointId.empty() &&
                               !equalsIgnoreAsciiCase(own.endpointId, message.route.endpointId);
    if (otherDevice || otherEndpoint) {
        refuse("ERR_ROUTE_MISMATCH", "request route does not match this effect");
        apoLog(1, kTag, "reject request for other route requestId=%s deviceKey=%s endpointId=%s",
               message.requestId.c_str(), message.route.deviceKey.c_str(), message.route.endpointId.c_str());
        return;
    }

    const json& raw = *message.raw;
    const json* value = nullptr;
    if (const auto params = raw.find("params"); params != raw.end() && params->is_object()) {
        // A value inside "params" takes precedence over one at the top level. Presence decides, so
        // {"value": null} is an action and not a query.
        if (const auto v = params->find("value"); v != params->end()) value = &*v;
    }
    if (!value) {
        if (const auto v = raw.find("value"); v != raw.end()) value = &*v;
    }

    if (value) {
        json applied;
        std::string code, text;
        if (!applyAction(message.path, *value, applied, code, text)) {
            refuse(code.c_str(), text);
            apoLog(1, kTag, "response error requestId=%s path=%s code=%s", message.requestId.c_str(),
                   message.path.c_str(), code.c_str());
            return;
        }
        // Both fields hold what the provider reports as applied, which may differ from the value
        // requested.
        reply["result"] = {{"requestId", message.requestId},
                           {"path", message.path},
                           {"value", applied},
                           {"appliedValue", applied}};
        writeLine(connection, reply);
        apoLog(2, kTag, "response ok(action) requestId=%s path=%s", message.requestId.c_str(), message.path.c_str());
        // Lets a level the action has moved be reported at once. The action alone makes no event
        // due, so nothing may be sent.
        sendRuntimeParams(connection);
        return;
    }

    const json snapshot = querySnapshot();
    // `found` points into the snapshot, which must therefore live until the reply is built. A path
    // that is empty or not found gets the whole snapshot and no error.
    const auto tokens = proto::normalizeApplyPath(proto::splitPath(message.path));
    const json* found = tokens.empty() ? nullptr : proto::lookupPath(snapshot, tokens);
    reply["result"] = {{"requestId", message.requestId}, {"path", message.path}, {"value", found ? *found : snapshot}};
    writeLine(connection, reply);
    apoLog(2, kTag, "response ok(query-like) requestId=%s path=%s", message.requestId.c_str(), message.path.c_str());
}

bool ApoBridgeServer::applyAction(const std::string& path, const json& value, json& applied, std::string& code,
                                  std::string& text) {
    // Copied so that the provider runs without m_mutex; it may take long, and configure may
    // replace it meanwhile.
    ApplyProvider provider;
    {
        std::lock_guard lock(m_mutex);
        provider = m_applyProvider;
    }
    const auto tokens = proto::normalizeApplyPath(proto::splitPath(path));
    if (tokens.empty()) {
        code = "ERR_BAD_PATH";
        text = "unsupported path";
        return false;
    }
    if (!provider) {
        code = "ERR_NOT_READY";
        text = "realtime apply provider not configured";
        return false;
    }
    // Preset to the requested value, so a provider that takes it unchanged need not write it.
    applied = value;
    std::string error;
    bool ok = false;
    // An exception is turned into ERR_APPLY_FAILED with its text, so the client still gets an
    // answer to its request.
    try {
        ok = provider(tokens, value, applied, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (ok) {
        apoLog(2, kTag, "action applied path=%s mode=realtime persist=disabled", path.c_str());
        return true;
    }
    code = "ERR_APPLY_FAILED";
    text = error.empty() ? "realtime apply unsupported" : error;
    return false;
}

// Writes into an object the caller has opened and has to close. The result is the levels the
// provider reports for what it wrote, or the defaults when there is no provider or it failed.
RuntimeLevels ApoBridgeServer::writeSnapshotMembers(JsonLineWriter& out, const SnapshotProvider& provider,
                                                   const Route& route) {
    RuntimeLevels levels;
    if (provider) {
        // A provider that fails writes nothing: the members it wrote are cut off again.
        const JsonLineWriter::Mark mark = out.mark();
        try {
            levels = provider.write(out);
        } catch (const std::exception& e) {
            apoLog(0, kTag, "snapshot provider failed: %s", e.what());
            out.rewind(mark);
            levels = {};
        }
    }
    // Added only when the provider has not written the name itself, so its value wins and the key
    // does not appear twice.
    if (!out.hasMember("deviceKey") && !route.deviceKey.empty()) out.member("deviceKey", route.deviceKey);
    if (!out.hasMember("endpointId") && !route.endpointId.empty()) out.member("endpointId", route.endpointId);
    return levels;
}

// Uses the same writer as the event and parses the text back, so a query sees the members the
// provider puts into an event. Text that does not parse throws, which serveClient catches and
// logs.
json ApoBridgeServer::querySnapshot() {
    SnapshotProvider provider;
    Route route;
    {
        std::lock_guard lock(m_mutex);
        provider = m_snapshotProvider;
        route = eventRouteLocked();
    }
    JsonLineWriter out;
    out.beginObject();
    writeSnapshotMembers(out, provider, route);
    out.endObject();
    return json::parse(out.text());
}

void ApoBridgeServer::sendHeartbeat(pipe::PipeConnection& connection) {
    Route route;
    std::string sessionId, instance;
    int64_t at;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != SessionState::ESTABLISHED || m_sessionId.empty()) return;
        // Taken before the write and stored after it, so the time a slow write needs does not
        // lengthen the heartbeat interval.
        at = now();
        if (m_lastHeartbeatMs != 0 && at - m_lastHeartbeatMs < proto::kHeartbeatMs) return;
        route = eventRouteLocked();
        sessionId = m_sessionId;
        instance = instanceIdLocked();
    }
    // A heartbeat needs both fields. The time of the last one stays as it was, so the event goes
    // out once setRoute or a client line supplies them.
    if (route.deviceKey.empty() || route.endpointId.empty()) {
        apoLog(1, kTag, "event drop unresolved route name=heartbeat deviceKey=%s endpointId=%s",
               route.deviceKey.c_str(), route.endpointId.c_str());
        return;
    }
    json event = envelope("event");
    event["sessionId"] = sessionId;
    event["name"] = "heartbeat";
    event["deviceKey"] = route.deviceKey;
    event["endpointId"] = route.endpointId;
    event["payload"] = {{"schemaVersion", proto::kSchemaVersion}, {"status", "active"},
                        {"heartbeatMs", proto::kHeartbeatMs},    {"instanceId", instance},
                        {"deviceKey", route.deviceKey},          {"endpointId", route.endpointId}};
    // A failed write leaves the time unset, so the heartbeat does not count as sent.
    if (!writeLine(connection, event)) return;
    std::lock_guard lock(m_mutex);
    m_lastHeartbeatMs = at;
}

void ApoBridgeServer::sendRuntimeParams(pipe::PipeConnection& connection) {
    // Every wake comes here: until an event is due nothing is copied or written. Either way
    // the watch is armed with the levels of the last event, so the stream side wakes the
    // server once they move by 5.
    SnapshotProvider provider;
    bool due, hasLast;
    double lastPeak, lastDelay;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != SessionState::ESTABLISHED || m_sessionId.empty()) return;
        // Tests the strings in place; the route is built, with its copies, only for the log line.
        const bool keyKnown = !m_default.deviceKey.empty() || !m_active.deviceKey.empty();
        const bool endpointKnown = !m_default.endpointId.empty() || !m_active.endpointId.empty();
        if (!keyKnown || !endpointKnown) {
            const Route route = eventRouteLocked();
            apoLog(1, kTag, "event drop unresolved route name=runtimeParams deviceKey=%s endpointId=%s",
                   route.deviceKey.c_str(), route.endpointId.c_str());
            return;
        }
        provider = m_snapshotProvider;
        due = m_runtimeParamsDue;
        hasLast = m_hasLast;
        lastPeak = m_lastInputPeak;
        lastDelay = m_lastTotalDelay;
    }
    // This local hides the method of the same name, which is why the timestamp below is taken with
    // this->now().
    RuntimeLevels now;
    if (provider) {
        try {
            now = provider.levels();
        } catch (const std::exception& e) {
            apoLog(0, kTag, "snapshot provider failed: %s", e.what());
        }
    }
    // With a last sent peak of 40, a peak of 43 sends nothing and one of 46 does; either of the
    // two levels is enough.
    if (!due && hasLast && !RuntimeLevelWatch::movedBy5(now.inputPeak, lastPeak) &&
        !RuntimeLevelWatch::movedBy5(now.totalDelayMs, lastDelay)) {
        // Armed with the levels last sent, not the ones just read, so a slow drift adds up: from
        // 40 over 43 to 46 is reported, although neither step is as large as 5.
        m_levelWatch.arm({lastPeak, lastDelay});
        return;
    }

    Route route;
    std::string sessionId, instance;
    {
        // The provider ran without the lock, and setRoute may have changed the route since. The
        // session itself changes only on this thread.
        std::lock_guard lock(m_mutex);
        route = eventRouteLocked();
        sessionId = m_sessionId;
        instance = instanceIdLocked();
    }

    // Reused for each event and used only on the server thread, so it needs no lock; it has to be
    // cleared first.
    JsonLineWriter& out = m_runtimeLine;
    out.clear();
    out.beginObject();
    out.member("schemaVersion", proto::kSchemaVersion);
    out.member("type", "event");
    out.member("timestamp", this->now());
    out.member("instanceId", instance);
    out.member("sessionId", sessionId);
    out.member("name", "runtimeParams");
    out.member("deviceKey", route.deviceKey);
    out.member("endpointId", route.endpointId);
    out.key("payload");
    out.beginObject();
    const RuntimeLevels written = writeSnapshotMembers(out, provider, route);
    // These three are written without a check for an earlier member, so a provider must not write
    // the same names.
    out.member("schemaVersion", proto::kSchemaVersion);
    out.member("instanceId", instance);
    out.member("streamRole", "unknown");
    // A client finds a meter and a delay in each payload, even when the provider wrote neither or
    // failed.
    if (!out.hasMember("meter")) {
        out.key("meter");
        out.beginObject();
        out.member("inputPeak", written.inputPeak);
        out.member("outputPeak", written.inputPeak);
        out.endObject();
    }
    if (!out.hasMember("delay")) {
        out.key("delay");
        out.beginObject();
        out.member("totalMs", written.totalDelayMs);
        out.endObject();
    }
    out.endObject();
    out.endObject();
    out.endLine();
    {
        // The levels recorded are those in the line itself, not the ones read for the check, since
        // they may have moved between the two provider calls.
        std::lock_guard lock(m_mutex);
        m_runtimeParamsDue = false;
        m_hasLast = true;
        m_lastInputPeak = written.inputPeak;
        m_lastTotalDelay = written.totalDelayMs;
    }
    // Armed before the write, which can take up to kWriteDeadlineMs, so a level that moves in the
    // meantime still raises the signal.
    m_levelWatch.arm(written);
    writeText(connection, out.text());
}

}  // namespace kavo::apo
