#pragma once
// The stream effect's end of the control pipe: a server thread that serves one client at a
// time, answers the handshake and keep-alive messages, answers reads from the runtime
// snapshot and hands writes to the apply provider, and pushes "heartbeat" and
// "runtimeParams" events while the session is established. The thread sleeps until a line
// arrives, a heartbeat or the negotiate deadline is due, or the stream side reports (through
// `levelsPublished`) that the levels moved enough for a runtimeParams event; each wake reads
// only the two levels that decide whether one is due, and the snapshot is written, into a
// line buffer kept for the session, only when one is.

#include "apo/control/JsonLineWriter.h"
#include "apo/control/RuntimeLevelWatch.h"
#include "apo/platform/ControlPipe.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo::apo {

class ApoBridgeServer {
public:
    enum class SessionState { DISCONNECTED = 0, CONNECTED = 1, NEGOTIATED = 2, ESTABLISHED = 3 };

    // What the server reads of the effect: the levels of the moment (every poll, so cheap),
    // and the snapshot's members written into the writer's open object, with the levels it
    // wrote. The members "schemaVersion", "instanceId" and "streamRole" are the server's.
    struct SnapshotProvider {
        std::function<RuntimeLevels()> levels;
        std::function<RuntimeLevels(JsonLineWriter&)> write;
        explicit operator bool() const { return levels && write; }
    };
    using ApplyProvider = std::function<bool(const std::vector<std::string>& tokens, const nlohmann::json& value,
                                             nlohmann::json& applied, std::string& error)>;
    using Clock = std::function<int64_t()>;

    // Serves the control pipe's socket in the runtime folder.
    ApoBridgeServer();
    // `peerCheck` decides which connecting peers are served, `clock` gives ms since 1970.
    explicit ApoBridgeServer(std::filesystem::path pipePath, pipe::PeerCheck peerCheck = pipe::sameUserPeer,
                             Clock clock = {});
    ~ApoBridgeServer();
    ApoBridgeServer(const ApoBridgeServer&) = delete;
    ApoBridgeServer& operator=(const ApoBridgeServer&) = delete;

    void configure(std::filesystem::path paramsPath, std::string changeEventName, SnapshotProvider snapshot,
                   ApplyProvider apply);
    // The effect's own route; the route keys of every reply and event, and the route that
    // requests must address.
    void setRoute(const std::string& deviceKey, const std::string& endpointId, const std::string& deviceId);
    // Clients may connect once it returns (when the socket could be made at once; else the
    // thread keeps trying). Throws std::system_error when the thread cannot be made.
    void start();
    // Ends the session or the wait for a client and joins the thread; not on the server thread.
    void stop();

    // The stream thread's levels after each block (as `SnapshotProvider::levels` would read
    // them): wakes the server when they make a runtimeParams event due. Real-time safe.
    void levelsPublished(RuntimeLevels levels) noexcept { m_levelWatch.publish(levels); }

    SessionState state() const;
    std::string instanceId();
    const std::filesystem::path& pipePath() const { return m_pipePath; }

private:
    struct Route {
        std::string deviceKey, deviceId, endpointId;
    };
    struct ClientMessage;

    void serverLoop();
    void serveClient(pipe::PipeConnection& connection);
    // How long the session's wait may last: until the negotiate deadline or the next
    // heartbeat, at most kIdleCheckMs.
    int sessionWaitMs(int64_t negotiateBy);
    void resetSession(SessionState state);
    void handleLine(pipe::PipeConnection& connection, const std::string& line);
    void handleRequest(pipe::PipeConnection& connection, const ClientMessage& message, const Route& route);
    bool applyAction(const std::string& path, const nlohmann::json& value, nlohmann::json& applied, std::string& code,
                     std::string& text);
    nlohmann::json querySnapshot();
    // The snapshot's members into the open object, the route's keys where it has none; the
    // levels written (zero when the provider failed).
    RuntimeLevels writeSnapshotMembers(JsonLineWriter& out, const SnapshotProvider& provider, const Route& route);
    void sendHeartbeat(pipe::PipeConnection& connection);
    void sendRuntimeParams(pipe::PipeConnection& connection);
    bool writeLine(pipe::PipeConnection& connection, const nlohmann::json& message);
    bool writeText(pipe::PipeConnection& connection, const std::string& line);

    nlohmann::json envelope(const char* type);
    static void addRoute(nlohmann::json& message, const Route& route);
    std::string instanceIdLocked();
    // Every member of the route: the effect's own when known, else the message's, else the
    // one learned earlier on this connection. Caller holds m_mutex.
    Route effectiveRouteLocked(const Route& message) const;
    Route eventRouteLocked() const;
    int64_t now() const;

    const std::filesystem::path m_pipePath;
    const pipe::PeerCheck m_peerCheck;
    const Clock m_clock;

    std::filesystem::path m_paramsPath;
    std::string m_changeEventName;
    SnapshotProvider m_snapshotProvider;
    ApplyProvider m_applyProvider;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::unique_ptr<pipe::WakeSignal> m_wake;
    std::shared_ptr<pipe::PipeListener> m_listener;  // the server thread's once started

    mutable std::mutex m_mutex;
    Route m_active;
    Route m_default;
    std::string m_instanceId;
    std::string m_sessionId;
    SessionState m_state = SessionState::DISCONNECTED;
    std::atomic<int64_t> m_sessionCounter{0};
    int64_t m_lastHeartbeatMs = 0;
    bool m_runtimeParamsDue = true;
    double m_lastInputPeak = 0.0, m_lastTotalDelay = 0.0;
    bool m_hasLast = false;
    JsonLineWriter m_runtimeLine;  // the server thread's
    RuntimeLevelWatch m_levelWatch;
};

}  // namespace kavo::apo
