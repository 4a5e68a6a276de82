/*
 * Drives a control server through a real local connection, with JSON lines going in and replies
 * and events read back. A session runs negotiate, activate, then requests; a request either
 * queries the fixture's JSON snapshot or goes to its apply function, which records the path
 * tokens. The server calls back into the fixture from its own thread, so the snapshot and the
 * tokens sit behind a mutex. Time comes from an atomic clock that the tests move by hand, which
 * makes heartbeats and the negotiate deadline repeatable. Later tests cover broken input, stalled
 * or refused peers, and stopping.
 */
#include "apo/control/ApoBridgeServer.h"
#include "PipeTestClient.h"
#include "DeepJson.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kavo::apo {
namespace {

using nlohmann::json;
using test::PipeTestClient;
using Tokens = std::vector<std::string>;
using State = ApoBridgeServer::SessionState;

constexpr const char* kEndpointGuid = "{7C1A3B2D-0000-4000-8000-00000000A1B2}";
// The effect is given this full id, while replies and events carry just the braced GUID part.
const std::string kEndpointId = std::string("{0.0.1.00000000}.") + kEndpointGuid;

// A missing or non-numeric member reads as 0, so a snapshot without levels still gives usable
// numbers.
double numberMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A snapshot given as JSON, its members written as they stand.
ApoBridgeServer::SnapshotProvider jsonSnapshot(std::function<json()> snapshot) {
    const auto levels = [](const json& s) {
        return RuntimeLevels{numberMember(s, "input_peak"), numberMember(s, "delay_total")};
    };
    // The first callback reads the two levels alone, so the server can check for a change without
    // writing the snapshot. The second writes the members and returns the levels as well.
    return {[snapshot, levels] { return levels(snapshot()); },
            [snapshot, levels](JsonLineWriter& out) {
                // One copy serves both the written members and the returned levels. A second call
                // could see newer values, and the levels would then not match the event that was
                // sent.
                const json s = snapshot();
                for (auto it = s.begin(); it != s.end(); ++it) out.member(it.key(), *it);
                return levels(s);
            }};
}

// Each test gets a server on a path in its own temporary folder. Tests that need other settings
// reset that server first and build another with makeServer.
class BridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override { server = makeServer(pipe::sameUserPeer); }

    // The flags leave out the providers or the route, for the tests of an effect that is not
    // configured yet. Providers and route are set before start, so the server thread does not
    // begin serving without them.
    std::unique_ptr<ApoBridgeServer> makeServer(pipe::PeerCheck check, bool providers = true, bool route = true) {
        auto s = std::make_unique<ApoBridgeServer>(path, std::move(check), [this] { return clock.load(); });
        auto snapshotProvider = jsonSnapshot([this] { return snapshotCopy(); });
        // Wraps the levels callback to count its calls. The init capture copies the old callback
        // before the assignment replaces it, so the wrapper does not call itself. Levels returned
        // by the snapshot writer are not counted.
        snapshotProvider.levels = [this, levels = snapshotProvider.levels] {
            ++levelReads;
            return levels();
        };
        if (providers)
            s->configure("", "", std::move(snapshotProvider),
                         [this](const Tokens& tokens, const json& value, json& applied, std::string& error) {
                             return apply(tokens, value, applied, error);
                         });
        if (route) s->setRoute("TalumaM1", kEndpointId, "{C0C0C0C0-1111-2222-3333-444455556666}");
        s->start();
        return s;
    }

    // Returns a copy, so the mutex is released before the server thread goes through the members.
    json snapshotCopy() {
        std::lock_guard lock(mutex);
        return snapshot;
    }
    // Changes the snapshot without telling the server, unlike publishLevels.
    void setPeak(double peak) {
        std::lock_guard lock(mutex);
        snapshot["input_peak"] = peak;
    }
    // As the stream thread does after a block: the levels change, then are handed over.
    void publishLevels(double peak, double delay) {
        {
            // The inner scope releases the mutex before the hand-over. The mutex is not recursive,
            // so a levels read made during that call on this thread would otherwise deadlock.
            std::lock_guard lock(mutex);
            snapshot["input_peak"] = peak;
            snapshot["delay_total"] = delay;
        }
        server->levelsPublished({peak, delay});
    }

    // Runs for the server, and the first token picks the outcome: success, refusal with or without
    // a message, or an exception. Tokens are recorded before the outcome is chosen, so refused
    // actions count too. tokens[0] needs a non-empty list, which holds because a path such as "//"
    // is answered with ERR_BAD_PATH.
    bool apply(const Tokens& tokens, const json& value, json& applied, std::string& error) {
        std::lock_guard lock(mutex);
        appliedTokens.push_back(tokens);
        if (tokens[0] == "compressor" && value.is_number()) {
            // The applied value is what the reply reports, so an integer -18 goes back as -18.0.
            applied = value.get<double>();
            return true;
        }
        if (tokens[0] == "micTest") {
            applied = {{"state", "recording"}};
            return true;
        }
        // Leaves error empty; the server then supplies its own text, "realtime apply unsupported".
        if (tokens[0] == "silent") return false;
        if (tokens[0] == "throw") throw std::runtime_error("provider failed");
        error = "invalid " + tokens[0] + " value";
        return false;
    }

    // A failed connect is recorded, but the client is still returned, so the caller's next read
    // fails as well.
    std::unique_ptr<PipeTestClient> connectClient() {
        auto client = std::make_unique<PipeTestClient>();
        EXPECT_TRUE(client->connect(path));
        return client;
    }

    // Negotiated and activated; the activate's two events are read.
    std::unique_ptr<PipeTestClient> establish() {
        auto client = connectClient();
        // The order is fixed: an activate before the negotiate is refused. Reading the heartbeat
        // and then runtimeParams here means the caller's next read gets the answer to its own
        // message.
        client->send({{"type", "negotiate"}, {"schemaVersion", 2}, {"pluginId", "host"}});
        EXPECT_EQ(client->read().value()["type"], "negotiateAck");
        client->send({{"type", "activate"}});
        EXPECT_EQ(client->read().value()["type"], "activateAck");
        EXPECT_EQ(client->read().value()["payload"].value("status", ""), "active");
        EXPECT_EQ(client->read().value()["name"], "runtimeParams");
        return client;
    }

    // A value makes the request an action and its absence makes it a query, whatever op says:
    // "set" without a value reads, and "get" with one applies. A null requestId leaves that member
    // out.
    static json request(const std::string& path, std::optional<json> value = std::nullopt, const char* op = "set",
                        const char* requestId = "r-1") {
        json message = {{"type", "request"}, {"op", op}, {"path", path}, {"deviceKey", "TalumaM1"},
                        {"endpointId", kEndpointId}};
        if (requestId) message["requestId"] = requestId;
        if (value) message["params"] = {{"value", *value}};
        return message;
    }

    test::TempDir dir;
    std::filesystem::path path = dir.path() / "KavoStudio.Apo.Control.v1";
    // Atomic because the test moves it while the server thread reads it.
    std::atomic<int64_t> clock{1'700'000'000'000};
    std::mutex mutex;
    // The "7" member checks that a token of digits is taken as an array index and not as a member
    // name: a query for "7" does not find it.
    json snapshot = {{"input_peak", -40.0}, {"delay_total", 12.0}, {"micTest", {{"state", "idle"}}},
                     {"stages", {{{"name", "rnnoise"}}, {{"name", "limiter"}}}}, {"7", "digits"}};
    std::vector<Tokens> appliedTokens;
    std::atomic<int> levelReads{0};
    // Declared last so that it is destroyed first: its callbacks use the clock, the mutex and the
    // snapshot above.
    std::unique_ptr<ApoBridgeServer> server;
};

TEST_F(BridgeServerTest, HandshakeInAnyLetterCase) {
    auto client = connectClient();
    // A ping is answered before any negotiate, and its reply has no session id because none exists
    // yet.
    client->send({{"type", "Ping"}, {"requestId", "p0"}});
    auto pong = client->read().value();
    EXPECT_EQ(pong["type"], "pong");
    EXPECT_FALSE(pong.contains("sessionId"));
    EXPECT_EQ(pong["requestId"], "p0");

    client->send({{"type", "NEGOTIATE"}});
    auto ack = client->read().value();
    EXPECT_EQ(ack["type"], "negotiateAck");
    EXPECT_EQ(ack["schemaVersion"], 2);
    EXPECT_EQ(ack["timestamp"], clock.load());
    // The id is made of the clock's value and a counter, so the unmoved clock makes it
    // predictable.
    EXPECT_EQ(ack["sessionId"], "sid-" + std::to_string(clock.load()) + "-1");
    // rfind with position 0 is a prefix test; the part after the process id is left open.
    EXPECT_EQ(ack["instanceId"].get<std::string>().rfind("iid-" + std::to_string(getpid()) + "-", 0), 0u);
    EXPECT_EQ(ack["result"]["serverId"], "KavoAPO");
    EXPECT_EQ(ack["result"]["heartbeatMs"], 5000);
    EXPECT_EQ(ack["result"]["capabilities"].size(), 6u);
    EXPECT_EQ(ack["deviceKey"], "TalumaM1");
    EXPECT_EQ(ack["endpointId"], kEndpointGuid);  // the braced GUID of the endpoint id
    EXPECT_EQ(server->state(), State::NEGOTIATED);

    client->send({{"type", "activate"}});
    auto activated = client->read().value();
    EXPECT_EQ(activated["type"], "activateAck");
    EXPECT_EQ(activated["result"]["state"], "ESTABLISHED");
    EXPECT_EQ(activated["sessionId"], ack["sessionId"]);
    auto heartbeat = client->read().value();
    EXPECT_EQ(heartbeat["name"], "heartbeat");
    EXPECT_EQ(heartbeat["payload"]["instanceId"], ack["instanceId"]);
    EXPECT_EQ(heartbeat["endpointId"], kEndpointGuid);
    auto params = client->read().value();
    EXPECT_EQ(params["name"], "runtimeParams");
    EXPECT_EQ(params["payload"]["streamRole"], "unknown");
    // The snapshot has no output level, and the event reports the input peak in both places.
    EXPECT_EQ(params["payload"]["meter"], json({{"inputPeak", -40.0}, {"outputPeak", -40.0}}));
    EXPECT_EQ(params["payload"]["delay"], json({{"totalMs", 12.0}}));
    EXPECT_EQ(server->state(), State::ESTABLISHED);

    // Members go out in ascending key order, compactly.
    client->send({{"type", "ping"}});
    // The raw line is needed here because parsing would lose both the spacing and the member
    // order.
    const auto line = client->readLine().value();
    EXPECT_EQ(line.find(' '), std::string::npos);
    EXPECT_LT(line.find("\"deviceId\""), line.find("\"schemaVersion\""));
    EXPECT_LT(line.find("\"schemaVersion\""), line.find("\"type\""));
}

TEST_F(BridgeServerTest, ActivateBeforeNegotiateIsRefused) {
    auto client = connectClient();
    client->send({{"type", "activate"}, {"requestId", "a1"}});
    auto error = client->read().value();
    EXPECT_EQ(error["type"], "error");
    // The same code covers two stages that differ in text: no negotiate yet, and below, a
    // negotiate without an activate.
    EXPECT_EQ(error["error"], json({{"code", "ERR_NOT_READY"}, {"message", "negotiate not exchanged"}}));
    EXPECT_EQ(error["requestId"], "a1");
    EXPECT_FALSE(error.contains("deviceKey"));
    EXPECT_EQ(server->state(), State::CONNECTED);

    client->send({{"type", "negotiate"}});
    // Takes the negotiateAck off the connection so that the next read gets the refusal.
    client->read();
    client->send(request("compressor/threshold_db", -18));
    auto refused = client->read().value();
    EXPECT_EQ(refused["error"], json({{"code", "ERR_NOT_READY"}, {"message", "handshake not completed"}}));
    client->send({{"type", "ping"}});
    EXPECT_EQ(client->read().value()["type"], "pong");  // the connection stays
}

TEST_F(BridgeServerTest, RequestsGiveAppliedValueOrError) {
    auto client = establish();
    const json whole = snapshotCopy();
    // A row holds either a result or an error code with its text. Rows with params are actions and
    // the others are queries; queries that find nothing expect the whole snapshot.
    const struct {
        json message;
        std::optional<json> result;  // the "value" of the result, else the error below
        const char* code;
        const char* text;
    } cases[] = {
        {request("compressor/threshold_db", -18), json(-18.0), nullptr, nullptr},
        {request("profiles/P1/compressor/threshold_db", -10, "get"), json(-10.0), nullptr, nullptr},
        {request("micTest/start", json{{"captureId", "c1"}}), json({{"state", "recording"}}), nullptr, nullptr},
        {request("compressor/threshold_db", "loud"), std::nullopt, "ERR_APPLY_FAILED", "invalid compressor value"},
        {request("silent/x", 1), std::nullopt, "ERR_APPLY_FAILED", "realtime apply unsupported"},
        {request("throw/x", 1), std::nullopt, "ERR_APPLY_FAILED", "provider failed"},
        {request("//", 1), std::nullopt, "ERR_BAD_PATH", "unsupported path"},
        {request("compressor/threshold_db", 1, "set", nullptr), std::nullopt, "ERR_BAD_REQUEST", "missing requestId"},
        {request("micTest"), whole["micTest"], nullptr, nullptr},
        {request("stages/1/name", std::nullopt, "get"), json("limiter"), nullptr, nullptr},
        {request("7"), whole, nullptr, nullptr},
        {request("no/such/member"), whole, nullptr, nullptr},
        {request(""), whole, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        client->send(c.message);
        auto reply = client->readReply().value();
        EXPECT_EQ(reply["type"], "response");
        // The row without a requestId still gets a reply, carrying an empty string there.
        EXPECT_EQ(reply["requestId"], c.message.value("requestId", ""));
        EXPECT_EQ(reply["path"], c.message["path"]);
        EXPECT_EQ(reply["op"], c.message["op"]);
        EXPECT_EQ(reply["deviceKey"], "TalumaM1");
        if (c.result) {
            ASSERT_TRUE(reply.contains("result")) << reply.dump();
            const json& value = reply["result"]["value"];
            // The whole snapshot cannot be compared for equality because the reply adds the route
            // members, so one member and one route key stand for it.
            if (*c.result == whole) {
                // A query that finds nothing returns the whole snapshot, route keys added.
                EXPECT_EQ(value["micTest"], whole["micTest"]);
                EXPECT_EQ(value["endpointId"], kEndpointGuid);
            } else {
                EXPECT_EQ(value, *c.result);
            }
            // Actions report the value twice, as "value" and "appliedValue"; queries are checked
            // for "value" alone.
            if (c.message.contains("params")) {
                EXPECT_EQ(reply["result"]["appliedValue"], *c.result);
            }
        } else {
            EXPECT_EQ(reply["error"], json({{"code", c.code}, {"message", c.text}}));
        }
    }
    std::lock_guard lock(mutex);
    // The second request named profiles/P1/compressor/threshold_db, so the profile prefix is
    // removed before the provider sees the tokens. It was also sent as "get", which shows that its
    // value made it an action.
    EXPECT_EQ(appliedTokens[0], (Tokens{"compressor", "threshold_db"}));
    EXPECT_EQ(appliedTokens[1], (Tokens{"compressor", "threshold_db"}));
}

TEST_F(BridgeServerTest, TopLevelValueMakesAnAction) {
    auto client = establish();
    json message = request("compressor/ratio", std::nullopt, "get");
    // The value sits beside the path instead of under params, and still turns a "get" into an
    // action.
    message["value"] = 4;
    client->send(message);
    auto reply = client->readReply().value();
    EXPECT_EQ(reply["result"]["appliedValue"], 4.0);
}

TEST_F(BridgeServerTest, RequestForAnotherRouteIsRefused) {
    auto client = establish();
    // One field is wrong at a time while the other still matches, so either mismatch alone must
    // refuse the request.
    for (auto [key, value] : {std::pair{"deviceKey", "OtherMic"}, std::pair{"endpointId", "{0.0.1.00000000}.{AAAAAAAA-0000-4000-8000-000000000000}"}}) {
        json message = request("compressor/threshold_db", -30);
        message[key] = value;
        client->send(message);
        auto reply = client->readReply().value();
        EXPECT_EQ(reply["error"]["code"], "ERR_ROUTE_MISMATCH");
        EXPECT_EQ(reply["deviceKey"], "TalumaM1");  // replies name the effect actually reached
    }
    // Endpoint GUIDs compare in any letter case.
    json lower = request("compressor/threshold_db", -30);
    std::string guid = kEndpointGuid;
    for (auto& ch : guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower["endpointId"] = guid;
    client->send(lower);
    EXPECT_TRUE(client->readReply().value().contains("result"));
    std::lock_guard lock(mutex);
    // One entry, from the last request: the two refused ones did not reach the provider.
    EXPECT_EQ(appliedTokens.size(), 1u);
}

TEST_F(BridgeServerTest, ActionsWithoutProviderAreNotReady) {
    // The old server goes first because the new one uses the same path.
    server.reset();
    // Without providers the handshake and its two events still work. Actions are refused, and a
    // query gets an object with nothing but the route keys.
    server = makeServer(pipe::sameUserPeer, false);
    auto client = establish();
    client->send(request("compressor/threshold_db", -18));
    EXPECT_EQ(client->readReply().value()["error"],
              json({{"code", "ERR_NOT_READY"}, {"message", "realtime apply provider not configured"}}));
    client->send(request("anything"));
    const auto value = client->readReply().value()["result"]["value"];
    EXPECT_EQ(value, json({{"deviceKey", "TalumaM1"}, {"endpointId", kEndpointGuid}}));
}

TEST_F(BridgeServerTest, RouteLearnedFromClientWhenEffectHasNone) {
    server.reset();
    server = makeServer(pipe::sameUserPeer, true, false);
    auto client = connectClient();
    client->send({{"type", "negotiate"}});
    client->read();
    client->send({{"type", "activate"}});
    EXPECT_EQ(client->read().value()["type"], "activateAck");
    // No route known: no events at all.
    client->send({{"type", "ping"}});
    EXPECT_EQ(client->read().value()["type"], "pong");
    // The first message naming a device and an endpoint gives the server its route. The full id is
    // reduced to its GUID at once, as the pong shows, and the heartbeat held back since the
    // activate then follows.
    client->send({{"type", "ping"}, {"deviceKey", "TalumaM1"}, {"endpointId", kEndpointId}});
    auto pong = client->read().value();
    EXPECT_EQ(pong["endpointId"], kEndpointGuid);
    auto event = client->read().value();
    EXPECT_EQ(event["name"], "heartbeat");
    EXPECT_EQ(event["deviceKey"], "TalumaM1");
}

TEST_F(BridgeServerTest, EventsFollowClockAndSnapshot) {
    auto client = establish();
    // One millisecond short of the 5000 ms heartbeat. Reading the pong next proves that no event
    // was queued ahead of it.
    clock += 4999;
    client->send({{"type", "ping"}});
    EXPECT_EQ(client->read().value()["type"], "pong");
    // Nothing is sent after this step, so the session has to notice the due heartbeat by itself.
    clock += 1;
    auto heartbeat = client->read().value();
    EXPECT_EQ(heartbeat["name"], "heartbeat");

    setPeak(-36.0);  // under 5 apart: nothing
    client->send({{"type", "ping"}});
    EXPECT_EQ(client->read().value()["type"], "pong");
    // The peak is now exactly 5 above the -40 of the last event, and a move of 5 counts.
    publishLevels(-35.0, 12.0);
    auto params = client->read().value();
    EXPECT_EQ(params["name"], "runtimeParams");
    EXPECT_EQ(params["payload"]["input_peak"], -35.0);

    // An applied action checks at once, but sends only on a change.
    client->send(request("compressor/threshold_db", -20));
    EXPECT_TRUE(client->read().value().contains("result"));
    client->send({{"type", "ping"}});
    EXPECT_EQ(client->read().value()["type"], "pong");
}

// The stream side's levels decide the runtimeParams events: a move of 5 or more in either level
// from the last event's values sends one with the new values; smaller moves send nothing.
TEST_F(BridgeServerTest, PublishedLevelsSendRuntimeParamsOnAMoveOf5) {
    auto client = establish();  // its event carried -40 and 12
    // The rows build on one another. -35.5 is 4.5 from the event's -40 and stays quiet; -35 is
    // just 0.5 further, but 5 from that event, so it is sent and becomes the new base. After the
    // event at -40 and 17, the pair -37 and 13 is 3 and 4 away, and neither move reaches 5; the
    // two are not added together.
    const struct {
        const char* name;
        double peak, delay;
        bool sent;
    } cases[] = {
        {"peak 4.5 up", -35.5, 12.0, false},
        {"peak 5 up", -35.0, 12.0, true},
        {"peak 5 down", -40.0, 12.0, true},
        {"delay 4.9 up", -40.0, 16.9, false},
        {"delay 5 up", -40.0, 17.0, true},
        {"both under 5 from the last event", -37.0, 13.0, false},
        {"back to the last event's", -40.0, 17.0, false},
        {"peak 60 up", 20.0, 12.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publishLevels(c.peak, c.delay);
        if (c.sent) {
            const auto event = client->read().value_or(json::object());
            EXPECT_EQ(event.value("name", ""), "runtimeParams");
            EXPECT_EQ(event["payload"]["input_peak"], c.peak);
            EXPECT_EQ(event["payload"]["delay_total"], c.delay);
        }
        // A ping checks too: nothing else is due.
        client->send({{"type", "ping"}, {"requestId", c.name}});
        EXPECT_EQ(client->read().value_or(json::object()).value("requestId", ""), c.name);
    }
}

// While nothing is due the session sleeps: neither the passing time nor levels that did not
// move enough make it read the levels at a poll's pace (a 10 ms poll read them 50 times).
TEST_F(BridgeServerTest, EstablishedSessionSleepsUntilSomethingIsDue) {
    auto client = establish();
    const int before = levelReads;
    for (int block = 0; block < 50; ++block) {
        // Both peaks lie 2 from the last event's -40, so no block is a reason to send, although
        // the levels change each time.
        publishLevels(block % 2 ? -38.0 : -42.0, 12.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The bound is a ceiling and not an exact count: some wake-ups are tolerated over the 50
    // blocks, but not one read per block.
    EXPECT_LE(levelReads - before, 10);
    // Sleeping must not make the session deaf: a ping still wakes it, and the pong being next
    // shows that no event went out meanwhile.
    client->send({{"type", "ping"}, {"requestId", "awake"}});
    EXPECT_EQ(client->read().value_or(json::object()).value("requestId", ""), "awake");
}

TEST_F(BridgeServerTest, SessionCounterSpansConnections) {
    {
        // The inner scope closes this connection, which frees the server for the second client.
        // The clock stays put, so the counter alone tells the two ids apart.
        auto first = connectClient();
        first->send({{"type", "negotiate"}});
        EXPECT_EQ(first->read().value()["sessionId"], "sid-" + std::to_string(clock.load()) + "-1");
    }
    auto second = connectClient();
    second->send({{"type", "negotiate"}});
    auto ack = second->read().value();
    EXPECT_EQ(ack["sessionId"], "sid-" + std::to_string(clock.load()) + "-2");
    // A new negotiate on an established session ends it until the next activate.
    second->send({{"type", "activate"}});
    // Takes just the activateAck; the two activation events are still unread, which is why
    // readReply is used from here on.
    second->read();
    second->send({{"type", "negotiate"}});
    EXPECT_EQ(second->readReply().value()["type"], "negotiateAck");
    second->send(request("micTest/stop", json::object()));
    EXPECT_EQ(second->readReply().value()["error"]["message"], "handshake not completed");
}

TEST_F(BridgeServerTest, FramingEdgesAndBadLines) {
    auto client = connectClient();
    // The first three lines are broken JSON, an array and a type the server does not serve. They
    // get no answer, so the first reply belongs to "a", whose CR LF ending is accepted.
    client->sendRaw("not json\n[1,2]\n{\"type\":\"pong\"}\n{\"type\":\"ping\",\"requestId\":\"a\"}\r\n");
    EXPECT_EQ(client->read().value()["requestId"], "a");
    client->sendRaw("{\"type\":\"ping\",\"requestId\":\"b\"}\n{\"type\":\"ping\",\"requestId\":\"c\"}\n");
    EXPECT_EQ(client->read().value()["requestId"], "b");
    EXPECT_EQ(client->read().value()["requestId"], "c");
    // The line arrives in two writes and must be kept until its newline comes; the write before it
    // carried two lines at once.
    client->sendRaw("{\"type\":\"pi");
    client->sendRaw("ng\",\"requestId\":\"d\"}\n");
    EXPECT_EQ(client->read().value()["requestId"], "d");
    // Members of the wrong type read as empty and the server goes on.
    client->sendRaw("{\"type\":7,\"requestId\":[1]}\n{\"type\":\"ping\",\"requestId\":{}}\n");
    auto pong = client->read().value();
    EXPECT_FALSE(pong.contains("requestId"));
}

// A same-user client that sends requests and never reads fills the socket; the server's
// writes give up at their deadline or at the stop signal, so neither the next client nor
// stop() waits on it. (Before, a blocking send held the server thread until the client went.)
TEST_F(BridgeServerTest, ClientThatNeverReadsIsDroppedAndHoldsNeitherTheNextClientNorStop) {
    auto stalled = connectClient();
    ASSERT_TRUE(stalled->floodWithoutReading("{\"type\":\"ping\",\"requestId\":\"flood\"}\n"));
    auto next = connectClient();
    next->send({{"type", "ping"}, {"requestId", "next"}});
    // The long timeout leaves the server time to give up on the stalled client before it takes
    // this one.
    EXPECT_EQ(next->read(10000).value_or(json::object()).value("requestId", ""), "next");

    auto again = connectClient();
    ASSERT_TRUE(again->floodWithoutReading("{\"type\":\"ping\",\"requestId\":\"flood\"}\n"));
    // stop runs on another thread so that the wait can be bounded. The future from std::async
    // blocks in its destructor until stop returns, so a hang would otherwise move to the end of
    // the test.
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) again->close();  // lets a blocked server thread go, so the test can end
    EXPECT_TRUE(returned);
}

// The server serves one client at a time: a peer that has not negotiated when the deadline
// passes (silent, part of a line, or pings alone) is dropped, and the client queued behind it
// is served.
TEST_F(BridgeServerTest, PeerThatDoesNotNegotiateIsDroppedForTheNextClient) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"silent", ""},
        {"part of a line", "{\"type\":\"nego"},
        {"pings alone", "{\"type\":\"ping\",\"requestId\":\"p\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connectClient();
        // None of these bytes amounts to a negotiate, and the pings show that traffic alone does
        // not extend the deadline.
        peer->sendRaw(c.bytes);
        auto next = connectClient();
        next->send({{"type", "negotiate"}, {"schemaVersion", 2}});
        // The clock moves on until the peer's deadline has passed, whenever the server took it.
        std::optional<json> ack;
        // Stepping is needed because the deadline counts from when the server takes the peer, a
        // moment the test cannot see; one jump made before that would have no effect. The loop
        // ends at the first answer.
        for (int i = 0; i < 100 && !ack; ++i) {
            clock += 2000;
            ack = next->read(100);
        }
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ((*ack)["type"], "negotiateAck");
        while (const auto line = peer->readLine()) EXPECT_NE(line->find("pong"), std::string::npos) << *line;
        EXPECT_TRUE(peer->closedByServer());
        // A negotiated client keeps its session however long it then stays.
        clock += 60000;
        // The negotiate lifted the deadline, so the extra minute does not end this session even
        // though it was never activated.
        next->send({{"type", "ping"}, {"requestId", "later"}});
        EXPECT_EQ(next->readReply().value_or(json::object()).value("requestId", ""), "later");
    }
}

TEST_F(BridgeServerTest, LineNestedBeyondTheBoundIsDroppedBeforeParsing) {
    auto client = connectClient();
    const auto ping = [](const char* id, int levels) {
        return std::string("{\"type\":\"ping\",\"requestId\":\"") + id + "\",\"v\":" + test::nestedJsonArrays(levels) + "}\n";
    };
    // The line's object counts as a level: 64 arrays make 65 and are dropped, 63 make 64 and pass.
    // "bound" being the first reply shows that "deep" got none.
    client->sendRaw(ping("deep", 64));   // 65 levels with the line's own object
    client->sendRaw(ping("bound", 63));  // 64
    EXPECT_EQ(client->read().value()["requestId"], "bound");
    // Far beyond the bound the outcome is the same: no reply, and the next line on the connection
    // is served.
    client->sendRaw(ping("very deep", 20000));
    client->send({{"type", "ping"}, {"requestId", "after"}});
    EXPECT_EQ(client->read().value()["requestId"], "after");
}

TEST_F(BridgeServerTest, OversizeLineIsDroppedAndConnectionServed) {
    auto client = connectClient();
    // A valid ping, but far beyond the line bound: never answered.
    client->sendRaw("{\"type\":\"ping\",\"requestId\":\"big\",\"pad\":\"" + std::string(300 * 1024, 'x') + "\"}\n");
    // The rest of the long line has to be discarded up to its newline; otherwise its tail would
    // run into this ping.
    client->send({{"type", "ping"}, {"requestId", "small"}});
    EXPECT_EQ(client->read().value()["requestId"], "small");
}

TEST_F(BridgeServerTest, PeerOfAnotherUserIsRefused) {
    server.reset();
    std::atomic<int> checks{0};
    // The check decides per connection, and a refusal closes it before the ping is answered. The
    // count of 1 shows that it is asked once.
    server = makeServer([&](int) {
        ++checks;
        return false;
    });
    auto client = connectClient();
    client->send({{"type", "ping"}});
    EXPECT_FALSE(client->read().has_value());
    EXPECT_TRUE(client->closedByServer());
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(server->state(), State::DISCONNECTED);
}

TEST_F(BridgeServerTest, StopEndsSessionAndWait) {
    auto client = establish();
    server->stop();
    EXPECT_FALSE(client->read().has_value());
    // The client sees a closed connection and not just silence, so it can tell a stop from a slow
    // server.
    EXPECT_TRUE(client->closedByServer());
    EXPECT_EQ(server->state(), State::DISCONNECTED);
    server->start();  // waiting for a client again; destruction must wake that wait
}

TEST_F(BridgeServerTest, StoppingOneServerLeavesTheOtherServing) {
    auto other = makeServer(pipe::sameUserPeer);
    // Two servers wait on the same name; stopping one must not hand its wake-up to the other.
    server->stop();
    // Connects after the stop, so it also shows that the path still leads to the remaining server.
    auto client = connectClient();
    client->send({{"type", "ping"}});
    auto pong = client->read().value();
    // Both servers have the same route, so the instance id is what tells which one answered.
    EXPECT_EQ(pong["instanceId"], other->instanceId());
    other.reset();
    // The path is gone once the last server has been destroyed.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kavo::apo
