// The control-pipe client against a scripted server: framing, handshake, keep-alive, pool
// sizes, requests and their failures, the circuit of a route without a server, events, and
// the servers it refuses.

#include "BridgeTestSupport.h"
#include "FakeApoServer.h"
#include "LogCapture.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavo::test {
namespace {

// Runs ApoBridgeService and FakeApoServer in one process over the control pipe's socket. A test
// starts either side in the order it needs, then turns the event loop with waitFor until a
// recorded signal, a message kept by a server session or a log line shows the outcome. The service
// reads its time from the fixture's TestClock, so advancing that clock makes retry delays,
// keep-alive limits and route mutes due without waiting for them. Probe reads the service's inner
// state, such as its pool size, unrouted requests and skipped sets.
constexpr const char* kDevice = "TalumaM1";
constexpr const char* kEndpoint = "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}";
// The form the service sends and reports: the braced part at the end of kEndpoint, in capitals.
// Tests pass kEndpoint in and expect kGuid back.
constexpr const char* kGuid = "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}";
// Device key and normalised endpoint joined by "::", as the route-muted log line prints it.
const QString kRouteKey = QStringLiteral("TalumaM1::{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}");

// Pads the number to twelve decimal digits, so guidOf(7) ends in 000000000007. With digits only,
// the service's change to capitals leaves it as it is and it can be compared directly.
QString guidOf(int i) { return QStringLiteral("{00000000-0000-0000-0000-%1}").arg(i, 12, 10, QLatin1Char('0')); }

// SetUp starts neither side, because several tests depend on which comes up first. The order of
// the members matters: they are destroyed in reverse, so the service goes first, while the clock
// its callback reads and the recorder of its signals still exist.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables inherited from the shell would change the mode or disable the bridge. They
        // have to be gone before a service is made; the tests of those modes set their own values
        // before startService().
        for (const char* name : {"KAVO_DISABLE_APO_BRIDGE", "KAVO_DISABLE_APO_MULTI_BRIDGE", "KAVO_ENABLE_APO_MULTI_BRIDGE"})
            env.unset(name);
    }
    // A failed assertion in this helper marks the test as failed but returns from the helper only;
    // the test body goes on.
    void startServer() {
        server = std::make_unique<FakeApoServer>(services::pipe::controlPipePath());
        ASSERT_TRUE(server->listen());
    }
    void startService() {
        service = std::make_unique<ApoBridgeService>(ApoBridgeService::Environment{[this] { return clock.now(); }, {}});
        // Connected before the event loop turns again, so that the very first state report,
        // CONNECTED, is recorded too.
        sig.watch(*service);
    }
    // Server and service up, one connection ESTABLISHED.
    void establish() {
        startServer();
        startService();
        ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 1; })) << log.dump().toStdString();
    }
    // Index 0 is the first connection the server took. A session that ended keeps its place, so
    // after a reconnect session() is still the old one. Wait for the connection first, as at()
    // throws when the index is not there.
    FakeApoServer::Session& session(int i = 0) { return *server->sessions.at(i); }
    // Makes the pool's next connection attempt due instead of waiting out the retry delay.
    void skipRetryDelay() { clock.advance(2000); }
    // A server that stays silent on requests, keeping what it got.
    void silentServer() {
        // An empty optional stands for no answer at all; the request still appears in the
        // session's received messages, which the tests count.
        server->responder = [](FakeApoServer::Session&, const QJsonObject&) { return std::optional<QJsonObject>(); };
    }

    TempRoots roots;
    EnvScope env;
    LogCapture log;
    TestClock clock;
    BridgeSignals sig;
    std::unique_ptr<FakeApoServer> server;
    std::unique_ptr<ApoBridgeService> service;
};

TEST_F(Bridge, HandshakeReachesEstablishedWithTheProtocolsMessages) {
    establish();
    const QStringList expected{"CONNECTED", "NEGOTIATE_SENT", "NEGOTIATED", "ACTIVATE_SENT", "ESTABLISHED"};
    const QStringList reasons{"pipe connected", "negotiate enqueued", "negotiateAck received", "activate enqueued",
                              "activateAck received"};
    ASSERT_EQ(sig.states.size(), 5);
    // One connection passes through exactly these five states, and the established flag turns true
    // only with the last.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sig.states[i].state, expected[i]);
        EXPECT_EQ(sig.states[i].reason, reasons[i]);
        EXPECT_EQ(sig.states[i].established, i == 4);
    }
    EXPECT_EQ(sig.states.last().deviceKey, kDevice);
    EXPECT_EQ(sig.states.last().endpointId, kGuid);

    const QJsonObject negotiate = session().received.at(0);
    EXPECT_EQ(negotiate.value("type"), "negotiate");
    EXPECT_EQ(negotiate.value("schemaVersion"), 2);
    EXPECT_EQ(negotiate.value("pluginId"), "host");
    // The session id is given out by the server's negotiateAck, so the first message cannot carry
    // one; the activate that follows must.
    EXPECT_FALSE(negotiate.contains("sessionId"));
    const QJsonObject params = negotiate.value("params").toObject();
    EXPECT_EQ(params.value("clientId"), "KavoStudio");
    EXPECT_EQ(params.value("capabilities").toArray(),
              (QJsonArray{"request", "event", "heartbeat", "runtimeParams.v2"}));
    // Only the prefix of the nonce is checked, as the rest is not fixed.
    EXPECT_TRUE(params.value("nonce").toString().startsWith("n-"));
    const QJsonObject activate = session().received.at(1);
    EXPECT_EQ(activate.value("type"), "activate");
    EXPECT_EQ(activate.value("sessionId"), "sid-fake-1");

    EXPECT_TRUE(log.has(QtInfoMsg, "[APO-HS] service initialized mode=multi, proactive connect start"));
    EXPECT_TRUE(log.has(QtInfoMsg, "[APO-BRIDGE] connecting pipe=KavoStudio.Apo.Control.v1 conn="));
    EXPECT_TRUE(log.has(QtInfoMsg, "[APO-HS] state ACTIVATE_SENT -> ESTABLISHED reason=activateAck received conn="));
    EXPECT_TRUE(log.contains("sessionId=sid-fake-1 instanceId=iid-fake-1 deviceKey=TalumaM1 endpointId=" + QString(kGuid)));
}

TEST_F(Bridge, ReadsLinesSplitMergedPaddedAndInCapitals) {
    startServer();
    // The automatic handshake is switched off so that onMessage below decides the exact bytes and
    // how they are cut into writes.
    server->answerHandshake = false;
    server->onMessage = [this](FakeApoServer::Session& s, const QJsonObject& m) {
        if (m.value("type") == "negotiate") {
            // The acknowledgement arrives in two pieces, ends in CRLF, and an empty line follows.
            server->sendRaw(s, R"({"type":"NegotiateAck","sessionId":"  sid-padded  ",)");
            // The 30 ms let the service read the first half alone, so it has to keep an unfinished
            // line until its newline comes. With the socket as the timer's context, the second
            // half is dropped if the socket is destroyed in the meantime.
            QTimer::singleShot(30, s.socket, [this, &s] {
                server->sendRaw(s, R"("deviceKey":"TalumaM1","endpointId":")" + QByteArray(kGuid) + "\"}\r\n\n");
            });
        } else if (m.value("type") == "activate") {
            // The acknowledgement and an event in one write.
            server->sendRaw(s, R"({"type":"activateAck"})" "\n" R"({"type":"event","name":"hello"})" "\n");
        }
    };
    startService();
    ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 1; })) << log.dump().toStdString();
    // The padded id comes back trimmed, which also shows that "NegotiateAck" was recognised
    // despite its capital.
    EXPECT_EQ(session().ofType("activate").at(0).value("sessionId"), "sid-padded");
    // The event shared one write with activateAck, so the service has to go on through its buffer
    // after the line that established the session.
    ASSERT_TRUE(waitFor([&] { return sig.events.size() == 1; }));
    EXPECT_EQ(sig.events[0].name, "hello");
}

TEST_F(Bridge, BeforeEstablishedHandshakeAndPingsOvertakeQueuedRequests) {
    startServer();
    server->answerHandshake = false;
    startService();
    ASSERT_TRUE(waitFor([&] { return server->sessions.size() == 1 && session().countOf("negotiate") == 1; }));
    // The request is queued ahead of the ping, yet the ping must be written first, because
    // requests are held until the connection is ESTABLISHED.
    Probe::queue(*service, 0, "request", true, "r-1");
    Probe::queue(*service, 0, "ping", false);
    ASSERT_TRUE(waitFor([&] { return session().countOf("ping") == 1; }));
    // The ping, queued later, has already arrived, so the missing request is held back and not
    // merely slow.
    EXPECT_EQ(session().countOf("request"), 0);
    // An acknowledgement without a session id: the activate goes out without one.
    server->sendRaw(session(), R"({"type":"negotiateAck","deviceKey":"TalumaM1","endpointId":")" + QByteArray(kGuid) + "\"}\n");
    ASSERT_TRUE(waitFor([&] { return session().countOf("activate") == 1; }));
    EXPECT_FALSE(session().ofType("activate").at(0).contains("sessionId"));
    server->sendRaw(session(), "{\"type\":\"activateAck\"}\n");
    ASSERT_TRUE(waitFor([&] { return session().countOf("request") == 1; }));
    QStringList order;
    for (const QJsonObject& m : session().received) order << m.value("type").toString();
    // The whole order on the wire: the request queued first goes out last, after activateAck.
    EXPECT_EQ(order, (QStringList{"negotiate", "ping", "activate", "request"}));
}

// A socket file whose server is gone, so connecting to it is refused.
void makeStaleSocket(const QString& path) {
    // bind() creates the file, and closing the descriptor leaves it behind with nobody listening,
    // so a connect is refused rather than finding no file. bind() fails if the path exists, so a
    // server there must be gone first.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed field holds keeps the terminating null even for a path
    // that is too long.
    std::strncpy(addr.sun_path, path.toLocal8Bit().constData(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}

TEST_F(Bridge, ARepeatedSocketErrorIsLoggedOnceUntilAConnectSucceeds) {
    const QString path = services::pipe::controlPipePath();
    makeStaleSocket(path);
    startService();
    const QString line = "[APO-BRIDGE] socket error code=";
    ASSERT_TRUE(waitFor([&] { return log.count(line) == 1; }));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The changed time stamp proves that another attempt was made; without it, a log count
        // that stays at 1 could just mean that nothing was tried.
        const qint64 before = Probe::lastConnectAttemptMs(*service, 0);
        skipRetryDelay();
        ASSERT_TRUE(waitFor([&] { return Probe::lastConnectAttemptMs(*service, 0) != before; }));
    }
    // A condition that never holds turns the event loop for the full 100 ms, giving an unwanted
    // second line time to appear. The other quiet waits in these tests work the same way.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(log.count(line), 1);

    startServer();
    skipRetryDelay();
    ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 1; }));
    // The server going away may log its own error (the remote closed) first; the refused connect
    // that follows is logged again because a connect succeeded in between, and only once.
    server.reset();
    makeStaleSocket(path);
    skipRetryDelay();
    // Code 0 is Qt's connection-refused error, so the remote-closed error that may come first is
    // not counted. The expected two are the refusal before the server ran and the one after it
    // went away.
    const QString refused = line + "0 ";
    ASSERT_TRUE(waitFor([&] { return log.count(refused) == 2; })) << log.dump().toStdString();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const qint64 before = Probe::lastConnectAttemptMs(*service, 0);
        skipRetryDelay();
        ASSERT_TRUE(waitFor([&] { return Probe::lastConnectAttemptMs(*service, 0) != before; }));
    }
    waitFor([] { return false; }, 100);
    EXPECT_EQ(log.count(refused), 2) << log.dump().toStdString();
}

TEST_F(Bridge, OfTwoConnectionsOfOneRouteTheFirstCarriesItsRequests) {
    startServer();  // every session serves the one route
    startService();
    // The second route is there only to make the pool open two connections. The server answers
    // both with the first route, which gives that route two ESTABLISHED connections.
    service->setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", kDevice}, {"endpointId", kEndpoint}},
                                          QJsonObject{{"deviceKey", "Other"}, {"endpointId", guidOf(7)}}});
    ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 2; }));
    for (const auto& s : sig.states) EXPECT_TRUE(s.state != "ESTABLISHED" || s.established);
    service->get(kDevice, kEndpoint, "a/b", 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 1; }));
    // The request goes to one connection only and is not sent to both, or a set would be applied
    // twice.
    EXPECT_EQ(session(0).countOf("request"), 1);
    EXPECT_EQ(session(1).countOf("request"), 0);

    session(0).socket->disconnectFromServer();
    ASSERT_TRUE(waitFor([&] { return sig.reached("DISCONNECTED"); }));
    // The flag in a state report speaks for the route, not for the connection that changed: it
    // stays true as long as another connection serves the same route.
    EXPECT_TRUE(sig.states.last().established) << "the second connection is still ESTABLISHED";
    service->get(kDevice, kEndpoint, "a/b", 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 2; }));
    EXPECT_EQ(session(1).countOf("request"), 1);
}

TEST_F(Bridge, InvalidAndUnexpectedLinesLeaveTheSessionAlone) {
    establish();
    // The third line is nested past the parser's bound: refused like any other bad line.
    const QByteArray deep = "{\"type\":\"event\",\"payload\":" + QByteArray(200, '[') + QByteArray(200, ']') + "}";
    // Three lines are refused for different reasons: no JSON at all, valid JSON that is not an
    // object, and nesting that is too deep.
    server->sendRaw(session(), "not json\n[1,2]\n" + deep + "\n");
    // A well-formed message of a type the client does not handle is logged as ignored and not
    // counted among the invalid lines.
    server->send(session(), "error", {{"error", QJsonObject{{"code", "ERR_NOT_READY"}}}});
    // The answered set is the proof that the session outlived all four lines.
    service->set(kDevice, kEndpoint, "compressor/threshold_db", -20, 800);
    ASSERT_TRUE(waitFor([&] { return sig.answered() == 1; }));
    EXPECT_EQ(sig.responses.size(), 1);
    EXPECT_EQ(log.count("[APO-BRIDGE] invalid json line \""), 3);
    EXPECT_TRUE(log.has(QtWarningMsg, "[APO-BRIDGE] ignored message type= \"error\""));
    EXPECT_EQ(sig.count("DISCONNECTED"), 0);
}

TEST_F(Bridge, AnOverlongLineResetsTheConnectionAndFailsItsRequests) {
    establish();
    silentServer();
    service->set(kDevice, kEndpoint, "compressor/threshold_db", -20, 10000);
    ASSERT_TRUE(waitFor([&] { return session().countOf("request") == 1; }));
    // 70 * 1024 is 71680 bytes without a newline, past the 65536 allowed for a line. The client
    // gives up the connection instead of buffering on, and the waiting request fails then, well
    // before its own 10000 ms.
    server->sendRaw(session(), QByteArray(70 * 1024, 'x'));
    ASSERT_TRUE(waitFor([&] { return sig.failures.size() == 1; }));
    EXPECT_EQ(sig.failures[0].message, "APO bridge disconnected.");
    EXPECT_TRUE(log.has(QtWarningMsg, "[APO-BRIDGE] line over 65536 bytes dropped, connection reset"));
    skipRetryDelay();
    ASSERT_TRUE(waitFor([&] { return sig.count("ESTABLISHED") == 2; })) << log.dump().toStdString();
}

TEST_F(Bridge, APartialLineOfASessionThatEndedIsNotCarriedIntoTheNext) {
    establish();
    // Half a line with no newline, left in the client's buffer when the session ends. If it were
    // kept, the next session's negotiateAck would be glued to it, giving an invalid line and no
    // handshake.
    server->sendRaw(session(), R"({"type":"event","name":)");
    session().socket->disconnectFromServer();
    ASSERT_TRUE(waitFor([&] { return sig.reached("DISCONNECTED"); }));
    skipRetryDelay();
    ASSERT_TRUE(waitFor([&] { return sig.count("ESTABLISHED") == 2; })) << log.dump().toStdString();
    EXPECT_FALSE(log.contains("[APO-BRIDGE] invalid json line"));
}

TEST_F(Bridge, KeepAlivePingsUpTo15000MsWithoutPongAndDropsAfter) {
    establish();
    server->answerPings = false;
    clock.freeze();
    // Puts the frozen clock exactly 15000 ms after the last pong, however long the handshake took:
    // with a pong at 2000 and the clock at 2300 it advances 14700, to 17000. Without the freeze
    // the elapsed time could slip past the limit before the tick.
    clock.advance(Probe::lastPongMs(*service, 0) + 15000 - clock.now());
    // The tick is called directly, so the check runs at this very clock value and not whenever the
    // service's timer fires.
    Probe::keepAliveTick(*service);
    ASSERT_TRUE(waitFor([&] { return session().countOf("ping") >= 1; }));
    const QJsonObject ping = session().ofType("ping").at(0);
    EXPECT_EQ(ping.value("sessionId"), "sid-fake-1");
    EXPECT_TRUE(ping.value("params").toObject().value("nonce").toString().startsWith("n-"));
    EXPECT_EQ(Probe::establishedCount(*service), 1);

    // The limit is inclusive: at 15000 ms the session is still pinged, and one more millisecond
    // makes 15001 and drops it.
    clock.advance(1);
    Probe::keepAliveTick(*service);
    ASSERT_TRUE(waitFor([&] { return sig.reached("DISCONNECTED"); }));
    EXPECT_TRUE(log.has(QtWarningMsg, "[APO-BRIDGE] keepalive timeout elapsedMs=15001"));
}

TEST_F(Bridge, AnsweredPingsKeepTheSessionAlive) {
    establish();
    // The counterpart to the dropped session above: with pongs coming back over several rounds,
    // the time since the last pong never reaches the limit.
    EXPECT_TRUE(pingsAnswered(*service, clock, 3));
    EXPECT_EQ(sig.count("DISCONNECTED"), 0);
}

TEST_F(Bridge, PoolGrowsToOneConnectionPerExpectedRouteUpToEight) {
    startServer();
    QJsonArray routes;
    server->routes.clear();
    // Twelve routes, more than the pool's limit, with the server ready to serve each of them, so
    // that only the limit can stop the pool at 8.
    for (int i = 0; i < 12; ++i) {
        routes.append(QJsonObject{{"deviceKey", "Dev" + QString::number(i)}, {"endpointId", guidOf(i)}});
        server->routes.push_back({"Dev" + QString::number(i), guidOf(i)});
    }
    routes.append(QJsonObject{{"deviceKey", ""}, {"endpointId", guidOf(99)}});  // not counted
    startService();
    service->setExpectedRoutes(routes);
    // The same list again must change nothing; the count of 1 below shows that it is not even
    // logged as an update.
    service->setExpectedRoutes(routes);
    // Thirteen entries were given, but the one with the empty device key is left out, so the log
    // says 12.
    EXPECT_EQ(log.count("[APO-HS] expected routes updated count=12"), 1);
    ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 8; })) << log.dump().toStdString();

    // Fewer routes leave the pool as it is.
    service->setExpectedRoutes(QJsonArray{routes.at(0)});
    // Time passes on the clock and in the event loop, so the pool has the chance to act on the
    // shorter list. Eight sessions on the server as well show that no connection was closed and
    // opened anew.
    clock.advance(5000);
    waitFor([] { return false; }, 300);
    EXPECT_EQ(Probe::connectionCount(*service), 8);
    EXPECT_EQ(server->sessions.size(), 8u);
}

TEST_F(Bridge, SingleModeKeepsOneConnection) {
    struct Row {
        // Two ways into single mode: a disabling value wins even when the enabling variable is
        // "1", and an enabling variable of "0" is enough alone. " YES" also shows that spaces and
        // case do not matter. A null entry leaves the variable unset.
        const char *disableMulti, *enableMulti;
    } rows[] = {{" YES", "1"}, {nullptr, "0"}};
    for (const Row& row : rows) {
        EnvScope scope;
        if (row.disableMulti) scope.set("KAVO_DISABLE_APO_MULTI_BRIDGE", row.disableMulti);
        scope.set("KAVO_ENABLE_APO_MULTI_BRIDGE", row.enableMulti);
        startServer();
        startService();
        // Two routes would give two connections in multi mode, so a count of 1 shows that the mode
        // holds the pool back.
        service->setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", "A"}, {"endpointId", guidOf(1)}},
                                              QJsonObject{{"deviceKey", "B"}, {"endpointId", guidOf(2)}}});
        ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 1; }));
        clock.advance(5000);
        waitFor([] { return false; }, 300);
        EXPECT_EQ(Probe::connectionCount(*service), 1);
        EXPECT_TRUE(log.has(QtInfoMsg, "[APO-HS] service initialized mode=single"));
        // The service goes before the server, so it does not see a disconnection or start
        // reconnecting between the rows.
        service.reset();
        server.reset();
    }
}

TEST_F(Bridge, RequestsCarryTheRouteAndResponsesReachTheCaller) {
    establish();
    // The device key carries a space and a hyphen and the endpoint its long form; the message must
    // hold both normalised, TalumaM1 and the GUID in capitals. The path goes out unchanged,
    // capitals and {P} included, and the log takes module and param from its last two parts.
    service->set(" Taluma-M1", kEndpoint, "profiles/{P}/Compressor/threshold_db", -20.5, 800);
    service->get(kDevice, kEndpoint, "compressor/threshold_db", 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 2; }));

    const auto requests = session().ofType("request");
    ASSERT_EQ(requests.size(), 2);
    const QJsonObject set = requests[0];
    EXPECT_EQ(set.value("deviceKey"), kDevice);
    EXPECT_EQ(set.value("endpointId"), kGuid);
    EXPECT_EQ(set.value("op"), "set");
    EXPECT_EQ(set.value("path"), "profiles/{P}/Compressor/threshold_db");
    EXPECT_EQ(set.value("params").toObject().value("value"), -20.5);
    EXPECT_EQ(set.value("sessionId"), "sid-fake-1");
    EXPECT_EQ(set.value("pluginId"), "host");
    const QString id = set.value("requestId").toString();
    // 36 characters in lower case: a UUID written without braces.
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toLower());
    // A get has no value to carry, so the whole params member is left out.
    EXPECT_FALSE(requests[1].contains("params"));

    const auto& response = sig.responses[0];
    EXPECT_EQ(response.requestId, id);
    EXPECT_EQ(response.deviceKey, kDevice);
    EXPECT_EQ(response.endpointId, kGuid);
    EXPECT_EQ(response.op, "set");
    EXPECT_EQ(response.result.value("appliedValue"), -20.5);
    EXPECT_EQ(sig.responses[1].op, "get");
    EXPECT_TRUE(log.contains("module=Compressor param=threshold_db path=profiles/{P}/Compressor/threshold_db value=[-20.5] timeoutMs=800"));
    // The request counts itself: it is already pending when the line is written, and nothing waits
    // for a route.
    EXPECT_TRUE(log.has(QtInfoMsg, "[APO-P0] request sent requestId=" + id + " pending=1 waiting=0"));
}

TEST_F(Bridge, ResponseShapesEndTheirRequestAsSuccessOrFailure) {
    // In row order: without result or error, the remaining fields become the result; an empty
    // error object is no error, so the result beside it counts; an error without a code gets
    // ERR_APPLY_FAILED and its message is trimmed; an error without a message gets the general
    // text; a full error passes through as it is.
    struct Row {
        QJsonObject answer;
        bool ok;
        QJsonObject result;  // besides requestId and path
        QString code, message;
    } rows[] = {
        {{{"value", 5}}, true, {{"value", 5}}, {}, {}},
        {{{"error", QJsonObject{}}, {"result", QJsonObject{{"x", 1}}}}, true, {{"x", 1}}, {}, {}},
        {{{"error", QJsonObject{{"message", " boom "}}}}, false, {}, "ERR_APPLY_FAILED", "boom"},
        {{{"error", QJsonObject{{"code", "ERR_BAD_PATH"}}}}, false, {}, "ERR_BAD_PATH", "APO response error."},
        {{{"error", QJsonObject{{"code", "ERR_ROUTE_MISMATCH"}, {"message", "request route does not match this effect"}}}},
         false, {}, "ERR_ROUTE_MISMATCH", "request route does not match this effect"},
    };
    establish();
    for (const Row& row : rows) {
        // The responder holds a reference to the current row, which is sound only because each
        // round waits for its answer before the next row begins.
        server->responder = [&row](FakeApoServer::Session&, const QJsonObject&) { return std::optional(row.answer); };
        const int before = sig.answered();
        service->get(kDevice, kEndpoint, "a/b", 800);
        ASSERT_TRUE(waitFor([&] { return sig.answered() == before + 1; }));
        if (row.ok) {
            ASSERT_FALSE(sig.responses.isEmpty());
            QJsonObject expected = row.result;
            // The service adds the request's id and path to each result, so they are added to the
            // expected one as well.
            expected.insert("requestId", sig.responses.last().requestId);
            expected.insert("path", "a/b");
            EXPECT_EQ(sig.responses.last().result, expected);
        } else {
            ASSERT_FALSE(sig.failures.isEmpty());
            EXPECT_EQ(sig.failures.last().code, row.code);
            EXPECT_EQ(sig.failures.last().message, row.message);
            EXPECT_FALSE(sig.failures.last().isTimeout);
        }
    }
    // A refused route is an error of that request only: the session goes on serving.
    EXPECT_EQ(sig.count("DISCONNECTED"), 0);
    EXPECT_EQ(Probe::establishedCount(*service), 1);
    EXPECT_TRUE(log.has(QtWarningMsg, "[APO-RSP] error requestId="));
}

TEST_F(Bridge, AnAcknowledgedSetOfTheSameValueIsSkippedButNoOtherIs) {
    establish();
    const QString path = "compressor/threshold_db";
    service->set(kDevice, kEndpoint, path, -20, 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 1; }));
    service->set(kDevice, kEndpoint, path, -20, 800);  // acknowledged value: skipped
    service->set(kDevice, kEndpoint, path, -21, 800);
    service->get(kDevice, kEndpoint, path, 800);
    service->get(kDevice, kEndpoint, path, 800);
    // Five calls, four answers: the skipped set raises neither a response nor a failure. A caller
    // that counts its answers has to allow for that.
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 4; }));
    // The sets of -20 and -21 and both gets. Equal gets are not skipped, since the value on the
    // server may have changed between them.
    EXPECT_EQ(session().countOf("request"), 4);
    EXPECT_EQ(Probe::skippedSets(*service), 1u);
    EXPECT_TRUE(log.has(QtInfoMsg, "[APO-REQ] dedup skip (value unchanged) path=compressor/threshold_db skippedTotal=1"));
    EXPECT_TRUE(sig.failures.isEmpty());
}

TEST_F(Bridge, ASetThatFailedOrWasNotAnsweredIsWrittenAgain) {
    establish();
    const QString path = "compressor/threshold_db";
    int calls = 0;
    // The first set goes unanswered, the second is refused, the rest succeed.
    server->responder = [&calls](FakeApoServer::Session&, const QJsonObject& request) -> std::optional<QJsonObject> {
        // Counts the requests that reach the server, not the calls to set(), so a skipped set
        // would not use up one of the scripted answers.
        ++calls;
        if (calls == 1) return std::nullopt;
        if (calls == 2) return QJsonObject{{"error", QJsonObject{{"code", "ERR_APPLY_FAILED"}}}};
        return QJsonObject{{"result", QJsonObject{{"value", request.value("params").toObject().value("value")}}}};
    };
    for (int i = 0; i < 3; ++i) {
        // Each set waits for its outcome before the next is made, so whether it is written depends
        // on how the last one ended and not on one still under way.
        service->set(kDevice, kEndpoint, path, -20, 100);
        ASSERT_TRUE(waitFor([&] { return sig.answered() == i + 1; })) << i;
    }
    // Timed out, refused, acknowledged: three writes; the fourth set of the acknowledged value is skipped.
    service->set(kDevice, kEndpoint, path, -20, 100);
    // A skipped set sends no signal, so there is only a quiet period to wait for before the counts
    // are checked.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(sig.failures.size(), 2);
    EXPECT_EQ(sig.failures[0].code, "ERR_TIMEOUT");
    EXPECT_EQ(sig.failures[1].code, "ERR_APPLY_FAILED");
    EXPECT_EQ(session().countOf("request"), 3);
    EXPECT_EQ(sig.responses.size(), 1);
    EXPECT_EQ(Probe::skippedSets(*service), 1u);
}

TEST_F(Bridge, ASetStillOnItsWayKeepsAnEarlierAcknowledgementFromCounting) {
    establish();
    const QString path = "compressor/threshold_db";
    // The three calls follow each other without a turn of the event loop. Skipping the third
    // because -20 was sent before would leave -21 as the server's last value, though the caller
    // asked for -20 last.
    service->set(kDevice, kEndpoint, path, -20, 800);
    service->set(kDevice, kEndpoint, path, -21, 800);
    // -20 is acknowledged while -21 is still on its way, so a third set of -20 is written.
    service->set(kDevice, kEndpoint, path, -20, 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 3; }));
    EXPECT_EQ(session().countOf("request"), 3);
}

TEST_F(Bridge, ASetThatWaitedForItsRouteIsWrittenAndNotRecorded) {
    startService();
    // With no server there is no connection for the route, so the set is parked. Its 10000 ms
    // leave room for the server to start and the handshake to finish.
    service->set(kDevice, kEndpoint, "compressor/threshold_db", -20, 10000);
    EXPECT_TRUE(log.contains("timeoutMs=10000 routed=pending-route"));
    startServer();
    skipRetryDelay();
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 1; })) << log.dump().toStdString();
    EXPECT_TRUE(log.has(QtInfoMsg, "[APO-REQ] routed delayed requestId=" + sig.responses[0].requestId));
    // The same value was acknowledged just before and is still written, because an acknowledgement
    // of a set that had waited is not recorded. This one went straight to its route, so it is
    // recorded.
    service->set(kDevice, kEndpoint, "compressor/threshold_db", -20, 800);
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 2; }));
    service->set(kDevice, kEndpoint, "compressor/threshold_db", -20, 800);
    waitFor([] { return false; }, 100);
    // Of three equal sets the first two were written and the third was skipped.
    EXPECT_EQ(session().countOf("request"), 2);
    EXPECT_EQ(Probe::skippedSets(*service), 1u);
    EXPECT_TRUE(sig.failures.isEmpty());
}

TEST_F(Bridge, TimeOutsRunFromTheWriteWithAFloorOf100Ms) {
    establish();
    silentServer();
    // Pairs of the time-out given and the one used: 0 and -5 are raised to 100, while 100 and 800
    // stay as they are.
    const int timeouts[][2] = {{0, 100}, {-5, 100}, {100, 100}, {800, 800}};
    for (const auto& [given, effective] : timeouts) {
        const int before = int(sig.failures.size());
        service->get(kDevice, kEndpoint, "a/b", given);
        EXPECT_TRUE(log.contains(QStringLiteral("op=get path=a/b timeoutMs=%1 routed=conn=").arg(effective))) << given;
        ASSERT_TRUE(waitFor([&] { return sig.failures.size() == before + 1; }));
        EXPECT_EQ(sig.failures.last().code, "ERR_TIMEOUT");
        EXPECT_EQ(sig.failures.last().message, "APO request timed out.");
        EXPECT_TRUE(sig.failures.last().isTimeout);
    }
    EXPECT_TRUE(log.has(QtWarningMsg, "[APO-RSP] timeout requestId="));
    // A response after the time-out is unknown and dropped.
    const QString late = session().ofType("request").last().value("requestId").toString();
    server->send(session(), "response", {{"requestId", late}, {"result", QJsonObject{}}});
    ASSERT_TRUE(waitFor([&] { return log.contains("[APO-RSP] unknown requestId=" + late); }));
    EXPECT_TRUE(sig.responses.isEmpty());
}

TEST_F(Bridge, AResponseCountsOnlyOnTheConnectionItsRequestWasWrittenOn) {
    startServer();
    // Routes are handed out in the order of the connections, so session 0 serves A and session 1
    // serves B.
    server->routes = {{"A", guidOf(1)}, {"B", guidOf(2)}};
    silentServer();
    startService();
    service->setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", "A"}, {"endpointId", guidOf(1)}},
                                          QJsonObject{{"deviceKey", "B"}, {"endpointId", guidOf(2)}}});
    ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 2; }));
    service->get("A", guidOf(1), "a/b", 300);
    ASSERT_TRUE(waitFor([&] { return session(0).countOf("request") == 1; }));
    const QString id = session(0).ofType("request").at(0).value("requestId").toString();
    // The id is right but the connection is not: the answer is logged as unknown and the request
    // stays pending until its own 300 ms are over. Accepting it would let one effect answer for
    // another.
    server->send(session(1), "response", {{"requestId", id}, {"result", QJsonObject{}}});
    ASSERT_TRUE(waitFor([&] { return sig.failures.size() == 1; }));
    EXPECT_EQ(sig.failures[0].code, "ERR_TIMEOUT");
    EXPECT_TRUE(log.contains("[APO-RSP] unknown requestId=" + id));
    EXPECT_TRUE(sig.responses.isEmpty());
}

TEST_F(Bridge, RequestsWithoutAnEndpointFailAtOnceAndWithoutADeviceKeyWaitInVain) {
    establish();
    for (const char* endpoint : {"", "   "}) {
        const int before = int(sig.failures.size());
        service->set(" Taluma-M1 ", endpoint, "a/b", 1, 800);
        // Checked with no waitFor between: the failure signal is raised inside the call to set(),
        // so a caller has to be ready for it before set() returns.
        ASSERT_EQ(sig.failures.size(), before + 1);
        EXPECT_EQ(sig.failures.last().code, "ERR_BAD_REQUEST");
        EXPECT_EQ(sig.failures.last().message, "endpointId is required for APO requests.");
        // Even a rejected request reports its device key normalised, with spaces and hyphen
        // removed.
        EXPECT_EQ(sig.failures.last().deviceKey, kDevice);
        EXPECT_TRUE(sig.failures.last().endpointId.isEmpty());
    }
    EXPECT_TRUE(log.has(QtWarningMsg, "[APO-REQ] reject requestId="));

    // An empty device key is not rejected like an empty endpoint. The request is parked as
    // unrouted, no connection can match it, and it ends as ERR_NOT_READY with isTimeout set after
    // its 100 ms.
    service->set("", kEndpoint, "a/b", 1, 100);
    EXPECT_EQ(Probe::unroutedCount(*service), 1);
    ASSERT_TRUE(waitFor([&] { return sig.failures.size() == 3; }));
    EXPECT_EQ(sig.failures.last().code, "ERR_NOT_READY");
    EXPECT_TRUE(sig.failures.last().isTimeout);
    EXPECT_EQ(session().countOf("request"), 0);
}

TEST_F(Bridge, ADisconnectionFailsWrittenRequestsInOrderAndLeavesUnroutedOnes) {
    establish();
    silentServer();
    for (const char* path : {"a/one", "a/two", "a/three"}) service->set(kDevice, kEndpoint, path, 1, 10000);
    // No connection serves this route, so the request never belongs to the session that is about
    // to end.
    service->get("Other", guidOf(7), "a/unrouted", 10000);
    ASSERT_TRUE(waitFor([&] { return session().countOf("request") == 3; }));
    session().socket->disconnectFromServer();
    ASSERT_TRUE(waitFor([&] { return sig.failures.size() == 3; }));
    const QStringList paths{"a/one", "a/two", "a/three"};
    // Failures come in the order the requests were written and right after the disconnection, not
    // after the 10000 ms each was given. isTimeout is false, which tells them from requests that
    // ran out of time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sig.failures[i].path, paths[i]);
        EXPECT_EQ(sig.failures[i].code, "ERR_NOT_READY");
        EXPECT_EQ(sig.failures[i].message, "APO bridge disconnected.");
        EXPECT_FALSE(sig.failures[i].isTimeout);
    }
    // The parked get is still waiting: losing a connection ends only the requests written on it.
    EXPECT_EQ(Probe::unroutedCount(*service), 1);
    const auto& last = sig.states.last();
    EXPECT_EQ(last.state, "DISCONNECTED");
    EXPECT_EQ(last.deviceKey, kDevice);  // the route of the session that ended
    EXPECT_FALSE(last.established);
}

TEST_F(Bridge, ARouteWithoutAServerIsMutedAfterThreeTimeOutsAndAnswersAtOnce) {
    startService();
    const auto request = [&] { service->set(kDevice, kEndpoint, "a/b", 1, 100); };
    for (int i = 1; i <= 3; ++i) {
        request();
        // Up to the third time-out a request is parked and reports nothing at once; the count
        // moves only when its 100 ms have passed.
        EXPECT_EQ(sig.failures.size(), i - 1) << "waits for its time-out";
        ASSERT_TRUE(waitFor([&] { return sig.failures.size() == i; }));
        EXPECT_EQ(sig.failures.last().message, "No APO bridge instance is connected for this endpoint.");
        EXPECT_TRUE(sig.failures.last().isTimeout);
    }
    // Muted: answered at once, within the 5000 ms.
    request();
    // No event loop turn lies between the call and the check, so the fourth failure was raised
    // inside set().
    ASSERT_EQ(sig.failures.size(), 4);
    EXPECT_EQ(sig.failures.last().code, "ERR_NOT_READY");
    EXPECT_EQ(sig.failures.last().message, "APO route is muted after repeated connection failures.");
    EXPECT_FALSE(sig.failures.last().isTimeout);
    EXPECT_TRUE(log.has(QtInfoMsg, "[APO-REQ] route muted (circuit open) routeKey=" + kRouteKey + " droppedSinceOpen=1"));

    // After the mute the next request waits again, and its time-out mutes the route once more.
    clock.advance(5001);
    request();
    EXPECT_EQ(sig.failures.size(), 4);
    // The end of the mute does not clear the count of failures: this single time-out closes the
    // route again, which is why the next request is answered within the call and brings the total
    // to 6.
    ASSERT_TRUE(waitFor([&] { return sig.failures.size() == 5; }));
    EXPECT_TRUE(sig.failures.last().isTimeout);
    request();
    EXPECT_EQ(sig.failures.size(), 6);

    // A request that finds the route ESTABLISHED clears the count.
    clock.advance(5001);
    startServer();
    skipRetryDelay();
    ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 1; }));
    // This request finds the route ESTABLISHED, which resets the count. The rest of the test shows
    // it: one new time-out is the first of three again.
    request();
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 1; }));
    server.reset();
    // The service has to notice the loss first. A request made earlier would still be given to the
    // old connection and would not end as a time-out without a route.
    ASSERT_TRUE(waitFor([&] { return Probe::establishedCount(*service) == 0; }));
    request();
    ASSERT_TRUE(waitFor([&] { return sig.failures.size() == 7; }));
    request();
    EXPECT_EQ(sig.failures.size(), 7) << "one failure since the route was ESTABLISHED does not mute it";
}

TEST_F(Bridge, EventsFindTheirRouteInTheEnvelopeOrThePayload) {
    // Route keys in the envelope win over those in the payload and are copied over them,
    // normalised. Otherwise each missing key comes from the payload, where deviceId may stand in
    // for the endpoint ("ep-legacy" becomes "EP-LEGACY"). op serves as the name when name is
    // missing, and apoEvent when both are. Without a payload, the envelope's other members become
    // one. An event with half a route is still delivered, with a warning.
    struct Row {
        QByteArray line;
        QString deviceKey, endpointId, name, routeSource;
        QJsonObject payloadHas;
    } rows[] = {
        {R"({"type":"event","name":"levels","deviceKey":"Taluma-M1","endpointId":"x.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}","instanceId":"iid-9","payload":{"deviceKey":"old","endpointId":"old","v":1}})",
         kDevice, kGuid, "levels", "envelope",
         {{"deviceKey", kDevice}, {"endpointId", kGuid}, {"v", 1}, {"eventName", "levels"}, {"instanceId", "iid-9"}}},
        {R"({"type":"event","name":"levels","payload":{"deviceKey":"P1","endpointId":"{00000000-0000-0000-0000-000000000001}"}})",
         "P1", guidOf(1), "levels", "payload.deviceKey+payload.endpointId", {{"deviceKey", "P1"}}},
        {R"({"type":"event","op":"levels","payload":{"deviceKey":"P1","deviceId":"ep-legacy"}})",
         "P1", "EP-LEGACY", "levels", "payload.deviceKey+payload.deviceId(legacy-endpoint)", {{"endpointId", "EP-LEGACY"}}},
        {R"({"type":"event","name":"levels","deviceKey":"D","payload":{"deviceId":"ep-legacy"}})",
         "D", "EP-LEGACY", "levels", "payload.deviceId(legacy-endpoint)", {}},
        {R"({"type":"event","name":"bare","deviceKey":"D","endpointId":"E","extra":7})",
         "D", "E", "bare", "envelope",
         {{"name", "bare"}, {"extra", 7}, {"eventName", "bare"}, {"deviceKey", "D"}, {"endpointId", "E"}}},
        {R"({"type":"event","deviceKey":"D","endpointId":"E","payload":{"v":2}})",
         "D", "E", "apoEvent", "envelope", {{"eventName", ""}}},
        {R"({"type":"event","name":"half","payload":{"deviceKey":"OnlyKey"}})",
         "OnlyKey", "", "half", "payload.deviceKey", {}},
    };
    establish();
    for (const Row& row : rows) {
        const int before = int(sig.events.size());
        server->sendRaw(session(), row.line + "\n");
        ASSERT_TRUE(waitFor([&] { return sig.events.size() == before + 1; })) << row.line.constData();
        const auto& event = sig.events.last();
        EXPECT_EQ(event.deviceKey, row.deviceKey) << row.line.constData();
        EXPECT_EQ(event.endpointId, row.endpointId) << row.line.constData();
        EXPECT_EQ(event.name, row.name) << row.line.constData();
        // The row without a payload is the one that matters here: its payload is built from the
        // envelope, and type must not come along.
        EXPECT_FALSE(event.payload.contains("type"));
        for (auto it = row.payloadHas.begin(); it != row.payloadHas.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << row.line.constData() << " " << it.key().toStdString();
        EXPECT_TRUE(log.contains("routeSource=" + row.routeSource + " conn=")) << row.routeSource.toStdString();
    }
    EXPECT_TRUE(log.has(QtWarningMsg,
                        "[APO-EVT] missing route keys name=half deviceKey=OnlyKey endpointId=- routeSource=payload.deviceKey"));
}

TEST_F(Bridge, WithoutAWholeReaderARuntimeEventIsOnlyReadForTheHealth) {
    establish();
    bool wanted = true;
    // The service asks this callback, which reads the local flag by reference, so the test
    // switches between whole parsing and scanning by setting wanted before it sends.
    service->setWholeRuntimeEventsWanted([&] { return wanted; });
    // Some readings appear here twice with different values, so the comparison also shows which
    // source wins: delay.totalMs 1.25 against delay_total 1.5, and meter.inputPeak -35.5 against
    // input_peak 40.
    const QJsonObject payload{{"meter", QJsonObject{{"inputPeak", -35.5}, {"outputPeak", -35.5}}},
                              {"delay", QJsonObject{{"totalMs", 1.25},
                                                    {"totalMaxMs", 2.5},
                                                    {"bufferMs", 10},
                                                    {"cpuLoadPct", 12.5},
                                                    {"stages", QJsonObject{{"eqMs", 0.01}, {"limiterMs", 0.02},
                                                                           {"rnnoiseMs", 0.8}, {"noiseGateMs", 0.03},
                                                                           {"compressorMs", 0.04}}}}},
                              {"delay_total", 1.5},
                              {"input_peak", 40},
                              {"instanceId", " iid-1 "},
                              {"deviceKey", kDevice},
                              {"endpointId", kGuid},
                              {"auto_gain", QJsonObject{{"enable", 1}, {"frozen", 0}}},
                              {"processing_order", QJsonArray{"de_popper", "Rnnoise"}},
                              {"streamRole", "unknown"}};
    const QJsonObject routed{{"deviceKey", kDevice}, {"endpointId", kGuid}};
    const auto line = [&](const QJsonObject& envelope, const QJsonObject& body) {
        QJsonObject message = envelope;
        message.insert("type", "event");
        message.insert("name", "runtimeParams");
        message.insert("payload", body);
        return QJsonDocument(message).toJson(QJsonDocument::Compact);
    };
    const auto send = [&](const QByteArray& text) {
        // Events and readings are counted together, because a line ends as one or the other and
        // the helper does not know which; the caller checks that afterwards.
        const int before = int(sig.events.size() + sig.readings.size());
        server->sendRaw(session(), text + "\n");
        EXPECT_TRUE(waitFor([&] { return sig.events.size() + sig.readings.size() == before + 1; }));
    };
    const auto with = [&](std::initializer_list<std::pair<const char*, QJsonValue>> changes) {
        QJsonObject body = payload;
        for (const auto& [key, value] : changes) {
            // An undefined value removes the member; any other value replaces it or adds it.
            if (value.isUndefined()) body.remove(key);
            else body.insert(key, value);
        }
        return body;
    };

    // Read from the scan, each payload gives the health and the log line what the whole parse
    // gives them, and the log counts the members the whole payload would have had.
    const struct {
        const char* what;
        QJsonObject envelope, body;
    } rows[] = {
        {"everything", routed, payload},
        {"the envelope's instance", QJsonObject{{"deviceKey", kDevice}, {"endpointId", kGuid}, {"instanceId", "iid-env"}},
         payload},
        {"an escaped instance", routed, with({{"instanceId", "a\"b\\c/d\te"}})},
        {"the rate of the audio", routed,
         with({{"audio", QJsonObject{{"sampleRate", 44100}, {"sampleRateHz", "48000"}}}, {"sample_rate", 0}})},
        {"the rate in the payload", routed, with({{"sampleRateHz", 48000}, {"audio", QJsonObject{{"sampleRate", 8000}}}})},
        {"no total in the delay", routed, with({{"delay", QJsonObject{{"totalMs", 0}, {"bufferMs", 5}}}})},
        {"a meter without its peak", routed, with({{"meter", QJsonObject{{"outputPeak", 3}}}})},
        {"text where numbers go", routed,
         with({{"meter", "loud"}, {"delay", QJsonArray{1}}, {"input_peak", "40"}, {"instanceId", 7}})},
        {"little", routed, QJsonObject{{"streamRole", "unknown"}}},
    };
    // Each row goes out twice as the same bytes. The whole parse comes first and gives the
    // reference; the second pass must raise a reading with equal content and no event.
    for (const auto& row : rows) {
        wanted = true;
        send(line(row.envelope, row.body));
        ASSERT_FALSE(sig.events.isEmpty());
        const auto whole = sig.events.last();
        ASSERT_EQ(whole.name, "runtimeParams") << row.what;
        wanted = false;
        const int events = int(sig.events.size());
        send(line(row.envelope, row.body));
        ASSERT_EQ(sig.events.size(), events) << row.what << ": parsed whole";
        const auto read = sig.readings.last();
        EXPECT_EQ(read.deviceKey, whole.deviceKey) << row.what;
        EXPECT_EQ(read.endpointId, whole.endpointId) << row.what;
        // The reference runs the parsed payload through fromPayload(), so both ways have to agree
        // on fallbacks and on values of the wrong type, not only on plain ones.
        EXPECT_EQ(read.reading, services::RuntimeHealthReading::fromPayload(whole.payload)) << row.what;
        // The whole payload also holds the members the service adds, such as eventName, so the
        // scanned count has to include them although the scan never builds that payload.
        EXPECT_EQ(read.payloadKeys, whole.payload.size()) << row.what;
    }
    // Fixed values beside the comparison, in case both ways are wrong alike. Each row adds one
    // reading, so the index is the row's place. " iid-1 " is trimmed here, and in row 1 the
    // envelope's iid-env wins over it.
    EXPECT_EQ(sig.readings.first().reading.instanceId, "iid-1");
    EXPECT_EQ(sig.readings.first().reading.latencyMs, 1.25);
    EXPECT_EQ(sig.readings.first().reading.compressorMs, 0.04);
    EXPECT_EQ(sig.readings[1].reading.instanceId, "iid-env");
    // In row 3 the numeric audio.sampleRate of 44100 is used, neither the sampleRateHz given as
    // text nor the sample_rate of 0.
    EXPECT_EQ(sig.readings[3].reading.sampleRateHz, 44100);
    // In row 5 totalMs is 0, which does not count as a latency, so delay_total supplies 1.5.
    EXPECT_EQ(sig.readings[5].reading.latencyMs, 1.5);

    // The route only in the payload, another event, an odd line: each parsed whole as before.
    const auto parsedWhole = [&](const QByteArray& text) {
        // wanted is still false from the last row, so an event here instead of a reading means
        // that the service fell back to the full parser.
        const int events = int(sig.events.size());
        send(text);
        return sig.events.size() == events + 1;
    };
    EXPECT_TRUE(parsedWhole(line(QJsonObject{{"endpointId", kGuid}}, payload)));
    // Once its hyphens are dropped this device key is empty, so the envelope has no full route,
    // just as in the line above where the key is missing.
    EXPECT_TRUE(parsedWhole(line(QJsonObject{{"deviceKey", "--"}, {"endpointId", kGuid}}, payload)));
    EXPECT_TRUE(parsedWhole(line(routed, QJsonObject{})));
    EXPECT_TRUE(parsedWhole(R"({"type":"event","name":"heartbeat","deviceKey":"TalumaM1","endpointId":"E",)"
                            R"("payload":{"status":"active","extra":1}})"));
    QByteArray escaped = line(routed, payload);
    escaped.replace("\"auto_gain\"", "\"auto_g\\u0061in\"");
    EXPECT_TRUE(parsedWhole(escaped));
    QByteArray repeated = line(routed, payload);
    // The repeat sits inside delay, where the line scan checks form only. It is found when delay
    // is read as an object, so the service must still be able to turn to the full parse at that
    // point.
    repeated.replace("\"bufferMs\":10", "\"bufferMs\":10,\"bufferMs\":11");
    EXPECT_TRUE(parsedWhole(repeated)) << "an inner object the scanner does not take";
}

TEST_F(Bridge, FrequentEventsLogSparingly) {
    establish();
    // With the clock stopped, the events of a burst all carry the same time, so how fast the
    // machine runs does not decide which of them are logged.
    clock.freeze();
    const auto send = [&](const QByteArray& line, int count) {
        const int before = int(sig.events.size());
        for (int i = 0; i < count; ++i) server->sendRaw(session(), line + "\n");
        // Every event still has to be delivered; only the log lines are held back.
        ASSERT_TRUE(waitFor([&] { return sig.events.size() == before + count; }));
    };
    const QByteArray heartbeat = R"({"type":"event","name":"heartbeat","deviceKey":"TalumaM1","endpointId":"E"})";
    const QByteArray runtime = R"({"type":"event","name":"runtimeParams","deviceKey":"TalumaM1","endpointId":"E"})";
    const QByteArray runtimeFromPayload =
        R"({"type":"event","name":"runtimeParams","payload":{"deviceKey":"TalumaM1","endpointId":"E"}})";
    send(heartbeat, 3);
    send(runtime, 3);
    send(runtimeFromPayload, 2);
    EXPECT_EQ(log.count("[APO-EVT] deviceKey=TalumaM1 endpointId=E name=heartbeat"), 1);
    EXPECT_EQ(log.count("[APO-EVT] deviceKey=TalumaM1 endpointId=E name=runtimeParams routeSource=envelope"), 1);
    // A runtimeParams event that takes its route from the payload is logged each time, unlike the
    // three with an envelope route, which share one line.
    EXPECT_EQ(log.count("[APO-EVT] deviceKey=TalumaM1 endpointId=E name=runtimeParams routeSource=payload"), 2);
    // 2000 ms are enough for the next runtimeParams line but not for a heartbeat, which is logged
    // again only after the 600000 ms added below.
    clock.advance(2000);
    send(heartbeat, 1);
    send(runtime, 1);
    EXPECT_EQ(log.count("[APO-EVT] deviceKey=TalumaM1 endpointId=E name=heartbeat"), 1);
    EXPECT_EQ(log.count("[APO-EVT] deviceKey=TalumaM1 endpointId=E name=runtimeParams routeSource=envelope"), 2);
    clock.advance(600000);
    send(heartbeat, 1);
    EXPECT_EQ(log.count("[APO-EVT] deviceKey=TalumaM1 endpointId=E name=heartbeat"), 2);
}

TEST_F(Bridge, AnEventNamingAWaitingRouteLetsItsRequestsGo) {
    establish();
    // The one session serves TalumaM1, so this request finds no connection and is parked.
    service->get("Other", guidOf(7), "a/b", 10000);
    EXPECT_EQ(Probe::unroutedCount(*service), 1);
    // The event arrives on the session set up for TalumaM1 but names the other route. From then on
    // that connection counts as a way to it, and the parked get is written there and answered.
    server->sendRaw(session(), R"({"type":"event","name":"moved","deviceKey":"Other","endpointId":")" +
                                   guidOf(7).toUtf8() + "\"}\n");
    ASSERT_TRUE(waitFor([&] { return sig.responses.size() == 1; }));
    EXPECT_EQ(sig.responses[0].deviceKey, "Other");
    EXPECT_EQ(Probe::unroutedCount(*service), 0);
}

TEST_F(Bridge, DisabledBridgeStaysInertAndFailsEveryRequest) {
    // The spaces and the capital show that the value is trimmed and compared without regard to
    // case. It is set before startService() so that the new service finds it.
    env.set("KAVO_DISABLE_APO_BRIDGE", " On ");
    startServer();
    startService();
    service->setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", "A"}, {"endpointId", guidOf(1)}}});
    service->set(" Taluma-M1 ", kEndpoint, "a/b", 1, 800);
    // The failure is raised inside set(), and the server that is up and listening is not tried at
    // all.
    ASSERT_EQ(sig.failures.size(), 1);
    EXPECT_EQ(sig.failures[0].code, "ERR_BRIDGE_DISABLED");
    EXPECT_EQ(sig.failures[0].message, "APO bridge is disabled.");
    // The device key comes back exactly as given, while the endpoint is normalised; the rejection
    // for a missing endpoint reports the key normalised instead.
    EXPECT_EQ(sig.failures[0].deviceKey, " Taluma-M1 ");
    EXPECT_EQ(sig.failures[0].endpointId, kGuid);
    // Gives a connection attempt 300 ms to show itself before the server is checked for having no
    // session.
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(server->sessions.empty());
    EXPECT_TRUE(log.has(QtWarningMsg, "[APO-BRIDGE] disabled by KAVO_DISABLE_APO_BRIDGE"));
    EXPECT_FALSE(log.contains("[APO-HS]"));
}

// A server listening under another user's id, as root can make one: the socket is bound as
// root in the private runtime folder, then the process becomes "nobody" before it listens,
// which is the identity its clients see.
pid_t startForeignServer(const QString& path) {
    // Through this pipe the child tells the parent that it is listening; a connect before that
    // would be refused for the wrong reason.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const QByteArray file = path.toLocal8Bit();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, file.constData(), sizeof addr.sun_path - 1);
        // The child leaves by _exit(), so it runs none of the exit handlers and flushes none of
        // the buffers it copied from the test process.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
        // The group changes before the user: once the process is no longer root, it may not change
        // its group. Both happen before listen(), which fixes the identity that clients are shown.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        if (listen(fd, 8) != 0) _exit(3);
        [[maybe_unused]] auto n = write(ready[1], "r", 1);
        for (;;) accept(fd, nullptr, nullptr);  // accepted clients stay open
    }
    // With the parent's copy of the write end closed, a child that exits early leaves the pipe
    // without a writer. read() then returns 0 and the function gives -1 instead of blocking for
    // good.
    close(ready[1]);
    char c;
    const bool up = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return up ? pid : -1;
}

TEST_F(Bridge, AServerOfAnotherUserIsRefused) {
    // Changing to another user's id takes root, so for anyone else the test is skipped, not
    // failed.
    if (geteuid() != 0) GTEST_SKIP() << "only root can run a server under another user's id";
    const pid_t foreign = startForeignServer(services::pipe::controlPipePath());
    ASSERT_GT(foreign, 0);
    startService();
    service->set(kDevice, kEndpoint, "a/b", 1, 100);
    // The result is kept and checked only after the child has been killed and reaped, so a failed
    // expectation cannot leave the foreign server running.
    const bool refused = waitFor([&] { return log.contains("[APO-BRIDGE] refused server of another user"); });
    skipRetryDelay();
    waitFor([] { return false; }, 1500);  // further attempts are refused without another line
    kill(foreign, SIGKILL);
    // Collects the killed child so that no zombie process remains for the rest of the run.
    waitpid(foreign, nullptr, 0);
    EXPECT_TRUE(refused) << log.dump().toStdString();
    EXPECT_TRUE(sig.states.isEmpty()) << "never CONNECTED";
    EXPECT_EQ(log.count("[APO-BRIDGE] refused server of another user"), 1);
    // For the caller a refused server is the same as none: the request waits for a route and ends
    // as ERR_NOT_READY.
    ASSERT_EQ(sig.failures.size(), 1);
    EXPECT_EQ(sig.failures[0].code, "ERR_NOT_READY");
}

}  // namespace
}  // namespace kavo::test
