// The backend router without an effect: routing by target and path, the route health table and
// its snapshot, and the handling of the effect's answers and events on a clock the test moves.

#include "RouterTestSupport.h"

#include "LogCapture.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace kavo::test {
namespace {

using services::BackendRouter;

constexpr const char* kDevice = "TalumaM1";
constexpr const char* kGuid = "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}";
// The route key is device key, "::" and endpoint id with the GUID in upper case. The same string
// is the host's lookup key and the routeKey of the health record, so changing its shape or case
// breaks both kinds of check.
const QString kRoute = QString(kDevice) + "::" + kGuid;

// Builds a router on a recording host and a frozen clock, then plays the effect by emitting the
// bridge's own signals. Tests read the outcome right after each emit from three places: the
// messages the host recorded, the captured log lines and the health snapshot. Only kRoute resolves
// to a device ("dev-1"), so the key "Other" stands for a route that no device owns.
class Router : public ::testing::Test {
protected:
    void SetUp() override {
        clock.freeze();
        // This one entry is what turns a route into "dev-1". Without it nearly every page event
        // would be dropped or sent to the shell instead.
        host.routes.insert(kRoute, "dev-1");
        router = std::make_unique<BackendRouter>(&host, nullptr,
                                                 routerEnvironment(clock, roots.base().c_str() + QString("/no-pipe")));
    }
    ApoBridgeService& bridge() { return *router->bridge(); }
    void handshake(const QString& state, const QString& reason = "ok", const QString& key = kDevice,
                   const QString& endpoint = kGuid) {
        // The connected flag is derived from the state, so a test cannot send a contradictory
        // pair: only "ESTABLISHED" counts as connected.
        emit bridge().handshakeStateChanged(state, reason, state == "ESTABLISHED", key, endpoint);
    }
    // Op, path and error code are fixed; only the request id and the timeout flag vary. The code
    // is ERR_TIMEOUT even when the flag is false, so a check on timeouts has to read the flag.
    void fail(const QString& requestId, bool timeout = false) {
        emit bridge().requestFailed(kDevice, kGuid, requestId, "set", "compressor/threshold_db", "ERR_TIMEOUT",
                                    "no answer", timeout);
    }
    // The rate is 48000 in each of these events, so a later check for 48000 shows the value was
    // kept, while another rate must come from another source.
    void runtime(double peak) {
        emit bridge().apoEventReceived(kDevice, kGuid, "runtimeParams",
                                       {{"meter", QJsonObject{{"inputPeak", peak}}}, {"sampleRate", 48000}});
    }
    QJsonObject route(const QString& key, const QString& endpoint) const {
        return {{"deviceKey", key}, {"endpointId", endpoint}, {"deviceId", "dev-1"}, {"displayName", "Taluma M1"}};
    }

    TempRoots roots;
    LogCapture log;
    TestClock clock;
    RecordingRouterHost host;
    // Declared last so that it is destroyed first: the router holds a pointer to the host, which
    // has to outlive it.
    std::unique_ptr<BackendRouter> router;
};

// An explicit target is trimmed, lower-cased and wins over the path: "qt" with /apo/state/level is
// unrouted, not sent to the effect. With an empty target the path prefix decides, /apo/ or /mcu/,
// and anything else falls to "qt". Gets take no target, so only their path counts.
TEST_F(Router, RoutesSetsAndGetsByTargetAndPath) {
    const struct {
        const char* op;
        QString target;
        QString path;
        QString expected;  // "apo", or the page event that follows
        QString eventTarget;
    } cases[] = {
        {"set", " APO ", "compressor/threshold_db", "apo", {}},
        {"set", "", "/apo/state/level", "apo", {}},
        {"set", "Mcu", "/mic/gain", "setNotDelivered", "mcu"},
        {"set", "", "/mcu/mic/gain", "setNotDelivered", "mcu"},
        {"set", "qt", "/apo/state/level", "unroutedSet", "qt"},
        {"set", "", "/profiles/P1/name", "unroutedSet", "qt"},
        {"get", {}, "/apo/state/level", "apo", {}},
        {"get", {}, "/mcu/mic/gain", "getNotImplemented", "mcu"},
        {"get", {}, "/profiles/P1/name", "unroutedGet", "qt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((QString(c.op) + " [" + c.target + "] " + c.path).toStdString());
        host.messages.clear();
        // The prefix matches both the routeSet and the routeGet lines, so one counter serves both
        // ops. It is compared with its earlier value because the log is not cleared between cases.
        const int before = log.count("[APO-P0] route");
        if (QString(c.op) == "set") router->routeSet(kDevice, c.path, 0.5, c.target, kGuid);
        else router->routeGet(kDevice, c.path, kGuid);
        if (c.expected == "apo") {
            // With no effect connected, the log line is the only trace of a request handed to the
            // bridge; the page hears nothing yet.
            EXPECT_EQ(log.count("[APO-P0] route"), before + 1);
            EXPECT_TRUE(host.messages.isEmpty());
            continue;
        }
        EXPECT_EQ(log.count("[APO-P0] route"), before);
        // An assertion, not an expectation, since the checks below index the first message.
        ASSERT_EQ(host.messages.size(), 1);
        EXPECT_EQ(host.messages[0].name, c.expected);
        EXPECT_EQ(host.messages[0].deviceId, "dev-1");
        EXPECT_EQ(host.messages[0].target, c.eventTarget);
        EXPECT_EQ(host.messages[0].payload.value("path").toString(), c.path);
        if (c.expected == "unroutedSet") {
            // The payload carries the target as asked for, normalised, while the message's own
            // target is the one chosen. For /profiles/P1/name with no target these are "" and
            // "qt".
            EXPECT_EQ(host.messages[0].payload.value("target").toString(), c.target.trimmed().toLower());
        }
    }
    EXPECT_TRUE(log.contains("[ROUTER] forward stub target=mcu deviceKey=TalumaM1 path=/mic/gain value=[0.5]"));

    // An unknown device hears nothing; an APO get with no endpoint still reaches the bridge.
    host.messages.clear();
    router->routeGet("Other", "/mcu/mic/gain", kGuid);
    // The target alone would send this to the controller, but the route has no device id to
    // address a message to.
    router->routeSet("Other", "/mic/gain", 1, "mcu", kGuid);
    EXPECT_TRUE(host.messages.isEmpty());
    router->routeGet(kDevice, "/apo/state/level", "");
    // An empty endpoint is printed as "-" in the log.
    EXPECT_TRUE(log.contains("[APO-P0] routeGet deviceKey=TalumaM1 endpointId=- path=/apo/state/level"));
}

// With an empty port name the page still hears of the activation, with the empty comPort in it,
// but no serial port object exists afterwards.
TEST_F(Router, ActivationReachesTheSerialPortOnlyWithAPortName) {
    router->onDeviceActivated("dev-1", "");
    ASSERT_EQ(host.messages.size(), 1);
    EXPECT_EQ(host.messages[0].name, "deviceActivated");
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(host.messages[0].payload, (QJsonObject{{"comPort", ""}}));
    EXPECT_EQ(router->serialPort(), nullptr);
}

// Walks one route's record through its life, then checks how several routes add up to the overall
// status.
TEST_F(Router, HealthFollowsRoutesHandshakesRequestsAndRuntime) {
    // Lower case on purpose: the record must still come out under the upper-case kRoute, or the
    // handshakes below, sent with kGuid, would land on a second record.
    const QString lowerGuid = QString(kGuid).toLower();
    router->setApoRoutes(QJsonArray{route(kDevice, lowerGuid)});
    QJsonObject snapshot = router->healthSnapshot();
    ASSERT_EQ(snapshot["routes"].toArray().size(), 1);
    QJsonObject r = snapshot["routes"].toArray()[0].toObject();
    EXPECT_EQ(r["routeKey"].toString(), kRoute);
    // Pins the number of fields in a route record; adding or removing one has to be matched here.
    EXPECT_EQ(r.size(), 26);
    EXPECT_EQ(r["handshakeState"].toString(), "UNKNOWN");
    EXPECT_EQ(r["displayName"].toString(), "Taluma M1");
    EXPECT_EQ(log.count("[APO-HEALTH] trigger=routes_updated routeKey=" + kRoute), 1);

    // Each step, then the record's status and reason and the snapshot's overall status.
    const struct {
        // The steps are a sequence, not independent cases: each starts from the record the one
        // before left. The failure, for example, gives "degraded" and not "offline" because the
        // session from the step before is still up.
        const char* step;
        std::function<void()> act;
        QString status;
        QString reason;
        QString overall;
        bool apoLoaded;
    } steps[] = {
        {"expected", [] {}, "pending", "route_expected", "pending", false},
        {"established", [&] { handshake("ESTABLISHED", "session up"); }, "active", "session up", "active", true},
        {"failed request", [&] { fail("r1", true); }, "suppressed", "request_failed", "degraded", true},
        {"later success", [&] { clock.advance(10); emit bridge().responseReceived(kDevice, kGuid, "r2", "set", "p", {}); },
         "active", "request_ok", "active", true},
        {"runtime event", [&] { runtime(-12); }, "active", "runtime_event", "active", true},
        {"disconnected, no reason", [&] { handshake("DISCONNECTED", ""); }, "suppressed", "handshake_state_changed",
         "offline", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        // The clock is frozen, so without this the steps would share timestamps and a success
        // could not be told to be later than a failure.
        clock.advance(5);
        s.act();
        snapshot = router->healthSnapshot();
        r = snapshot["routes"].toArray()[0].toObject();
        EXPECT_EQ(r["realtimeStatus"].toString(), s.status);
        // The last step sends an empty reason, and the record then shows the stand-by text
        // "handshake_state_changed".
        EXPECT_EQ(r["reason"].toString(), s.reason);
        EXPECT_EQ(snapshot["overallStatus"].toString(), s.overall);
        EXPECT_EQ(snapshot["apoLoaded"].toBool(), s.apoLoaded);
        EXPECT_EQ(snapshot["routeMatched"].toBool(), s.apoLoaded);
    }
    // The failure of r1 set an error code and the timeout flag; the success of r2 came after it,
    // and neither is left at the end.
    EXPECT_EQ(r["lastErrorCode"].toString(), "");
    EXPECT_FALSE(r["lastRequestTimedOut"].toBool());
    EXPECT_EQ(r["sampleRateHz"].toDouble(), 48000);
    EXPECT_GT(r["lastRuntimeAtMs"].toInteger(), 0);
    // Still 1 although the route is now disconnected: the count reflects a request that succeeded,
    // not a live session.
    EXPECT_EQ(snapshot["summary"].toObject()["applySuccessRouteCount"].toInt(), 1);
    EXPECT_EQ(snapshot["handshakeState"].toString(), "DISCONNECTED");
    EXPECT_EQ(log.count("[APO-HEALTH] trigger=request_failure"), 1);
    // Runtime events update the record without a health line of their own.
    EXPECT_FALSE(log.contains("[APO-HEALTH] trigger=runtime"));

    // A runtime event without a rate keeps the one seen before.
    emit bridge().apoEventReceived(kDevice, kGuid, "runtimeParams", {{"instanceId", "i2"}});
    r = router->healthSnapshot()["routes"].toArray()[0].toObject();
    EXPECT_EQ(r["sampleRateHz"].toDouble(), 48000);
    EXPECT_EQ(r["lastInstanceId"].toString(), "i2");

    // Two routes, one established: degraded; routes no longer listed go, each with its line.
    router->setApoRoutes(QJsonArray{route(kDevice, kGuid), route("Other", "{0000}")});
    handshake("ESTABLISHED");
    EXPECT_EQ(router->healthSnapshot()["overallStatus"].toString(), "degraded");
    // Each call replaces the whole list, so leaving "Other" out removes its record.
    router->setApoRoutes(QJsonArray{route(kDevice, kGuid)});
    EXPECT_TRUE(log.contains("[APO-HEALTH] trigger=route_removed routeKey=Other::{0000}"));
    router->setApoRoutes(QJsonArray{});
    snapshot = router->healthSnapshot();
    EXPECT_EQ(snapshot["overallStatus"].toString(), "no_routes");
    EXPECT_TRUE(snapshot["routes"].toArray().isEmpty());
}

TEST_F(Router, AnswersBecomeAcknowledgementsAndDeltas) {
    host.livePaths.insert("compressor/threshold_db");
    const struct {
        const char* name;
        QString op;
        QString path;
        QJsonObject result;
        QString event;
        // An empty optional means no delta at all; one holding a JSON null means a delta whose
        // value is null.
        std::optional<QJsonValue> delta;
    } cases[] = {
        {"value and applied value", "set", "compressor/threshold_db", {{"value", -20}, {"appliedValue", -21}}, "setAck",
         QJsonValue(-20)},
        {"applied value only", "set", "compressor/threshold_db", {{"appliedValue", -21}}, "setAck", QJsonValue(-21)},
        {"null value counts", "get", "compressor/threshold_db", {{"value", QJsonValue::Null}}, "getResult",
         QJsonValue(QJsonValue::Null)},
        {"neither", "set", "compressor/threshold_db", {{"ok", true}}, "setAck", std::nullopt},
        // Answered, but no setting: the page hears the answer, the document stays as it was.
        {"a mic-test start", "set", "micTest/start", {{"value", QJsonObject{{"state", "recording"}}}}, "setAck",
         std::nullopt},
        {"an unknown get of the effect", "get", "/apo/snapshot", {{"value", QJsonObject{{"chain", 1}}}}, "getResult",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.messages.clear();
        // The op picks the event, setAck or getResult. The delta takes "value" first and
        // "appliedValue" only when there is none: -20 beside -21 gives -20. A path missing from
        // livePaths gives no delta whatever the result holds.
        emit bridge().responseReceived(kDevice, kGuid, "r1", c.op, c.path, c.result);
        ASSERT_EQ(host.events(c.event).size(), 1);
        EXPECT_EQ(host.events(c.event)[0].payload.value("result").toObject(), c.result);
        EXPECT_EQ(host.deltas().size(), c.delta ? 1 : 0);
        if (c.delta) { EXPECT_EQ(host.deltas()[0].value, *c.delta); }
    }
    // The param is the last segment of the path. The first two cases both carry an applied value
    // of -21, so either can supply this line.
    EXPECT_TRUE(log.contains("stage=router.ack status=ok target=apo deviceKey=TalumaM1 endpointId=" + QString(kGuid) +
                             " requestId=r1 module=unknown param=threshold_db path=compressor/threshold_db value=[-21]"));

    // No device for the route: nothing reaches a page.
    host.messages.clear();
    emit bridge().responseReceived("Other", kGuid, "r9", "set", "p", {{"value", 1}});
    EXPECT_TRUE(host.messages.isEmpty());
    EXPECT_TRUE(log.contains("[APO-P0] uiAck dropped unresolved route deviceKey=Other"));
}

TEST_F(Router, FailuresAreAnnouncedOncePerSecondYetEveryRequestIsAnswered) {
    handshake("ESTABLISHED");
    // Drops what the handshake itself sent, so the counts below belong to the failures.
    host.messages.clear();
    fail("r1");
    EXPECT_EQ(host.events("requestFailed").size(), 1);
    ASSERT_EQ(host.events("realtimeStatus").size(), 1);
    EXPECT_EQ(host.events("realtimeStatus")[0].payload["reason"].toString(), "request_failed");
    EXPECT_EQ(log.count("[APO-P0] uiError"), 1);

    // 400 ms later: no warning, no status event, but its own answer and the health record.
    clock.advance(400);
    fail("r2");
    EXPECT_EQ(log.count("[APO-P0] uiError"), 1);
    EXPECT_EQ(host.events("realtimeStatus").size(), 1);
    ASSERT_EQ(host.events("requestFailed").size(), 2);
    EXPECT_EQ(host.events("requestFailed")[1].payload["requestId"].toString(), "r2");
    EXPECT_EQ(router->healthSnapshot()["routes"].toArray()[0].toObject()["lastRequestId"].toString(), "r2");

    // 1200 ms after the first: reported again.
    clock.advance(800);
    // r3 comes 800 ms after r2 but 1200 ms after r1. It is reported because the second runs from
    // the last failure announced; a silent one does not restart it.
    fail("r3");
    EXPECT_EQ(log.count("[APO-P0] uiError"), 2);
    EXPECT_EQ(host.events("realtimeStatus").size(), 2);
}

TEST_F(Router, RuntimeEventsWithoutAPageOnlyMoveTheHealthRecord) {
    handshake("ESTABLISHED");
    host.messages.clear();
    host.page = false;
    clock.advance(10);
    runtime(-7);
    // flushPending tells whether runtime events are waiting for the page; with no page nothing is
    // queued.
    EXPECT_FALSE(router->flushPending());
    const QJsonObject r = router->healthSnapshot()["routes"].toArray()[0].toObject();
    EXPECT_EQ(r["lastRuntimeAtMs"].toInteger(), clock.now());
    EXPECT_EQ(r["sampleRateHz"].toDouble(), 48000);
    // A reading the bridge only scanned moves the same record and writes the same lines.
    clock.advance(2000);
    services::RuntimeHealthReading reading;
    reading.sampleRateHz = 44100;
    reading.latencyMs = 1.25;
    reading.inputPeak = -6;
    reading.rnnoiseMs = 0.8;
    reading.instanceId = "iid-7";
    // The last argument is the number of payload keys, which the log repeats as payloadKeys=12.
    // Reading fields left unset, such as the buffer time, print as zero.
    emit bridge().runtimeHealthReceived(kDevice, kGuid, reading, 12);
    EXPECT_FALSE(router->flushPending());
    const QJsonObject scanned = router->healthSnapshot()["routes"].toArray()[0].toObject();
    EXPECT_EQ(scanned["lastRuntimeAtMs"].toInteger(), clock.now());
    EXPECT_EQ(scanned["sampleRateHz"].toDouble(), 44100);
    EXPECT_EQ(scanned["lastLatencyMs"].toDouble(), 1.25);
    EXPECT_EQ(scanned["lastInstanceId"].toString(), "iid-7");
    EXPECT_TRUE(log.contains("name=runtimeParams payloadKeys=12"));
    EXPECT_TRUE(log.contains("instanceId=iid-7 input_peak=-6.0 delay_total=1.250 buffer_ms=0.000 cpu_load_pct=0.0 "
                             "rnnoise_ms=0.800"));
    // Other events still reach the module (its device health reads the heartbeats).
    emit bridge().apoEventReceived(kDevice, kGuid, "heartbeat", {{"status", "active"}});
    EXPECT_EQ(host.names(), QStringList{"heartbeat"});

    host.page = true;
    runtime(-8);
    router->flushPendingUiEvents();
    ASSERT_EQ(host.events("runtimeParams").size(), 1);
    // Only -8 arrives: the -7 sent while there was no page was not held back for later.
    EXPECT_EQ(host.events("runtimeParams")[0].payload["meter"].toObject()["inputPeak"].toDouble(), -8);
}

TEST_F(Router, RuntimeEventsAreCoalescedAndWithheldWhileTheRouteIsNotUsable) {
    // Not ESTABLISHED: health moves, the page hears nothing.
    runtime(-1);
    EXPECT_FALSE(router->flushPending());
    // No setApoRoutes call comes before this, so a record does not depend on a configured list. A
    // runtime event alone leaves it "pending".
    EXPECT_EQ(router->healthSnapshot()["routes"].toArray()[0].toObject()["realtimeStatus"].toString(), "pending");

    handshake("ESTABLISHED");
    host.messages.clear();
    runtime(-1);
    runtime(-2);
    runtime(-3);
    EXPECT_TRUE(router->flushPending());
    EXPECT_TRUE(host.events("runtimeParams").isEmpty());
    // Delivers the queue at once, so the test need not wait. The three readings -1, -2 and -3
    // become one event holding the newest.
    router->flushPendingUiEvents();
    ASSERT_EQ(host.events("runtimeParams").size(), 1);
    const QJsonObject payload = host.events("runtimeParams")[0].payload;
    EXPECT_EQ(payload["meter"].toObject()["inputPeak"].toDouble(), -3);
    EXPECT_EQ(payload["deviceKey"].toString(), kDevice);
    EXPECT_EQ(payload["endpointId"].toString(), kGuid);

    // After a failure the route's runtime events wait 3000 ms; a success lifts that at once.
    fail("r1");
    clock.advance(2999);
    runtime(-4);
    EXPECT_FALSE(router->flushPending());
    clock.advance(1);
    runtime(-5);
    // The wait ends at exactly 3000 ms: 2999 still withholds, 3000 lets the event through.
    EXPECT_TRUE(router->flushPending());
    // Empties the queue, so that the false after r2 can only mean -6 was withheld.
    router->flushPendingUiEvents();

    fail("r2");  // more than 1000 ms after r1: reported, marks the route
    runtime(-6);
    EXPECT_FALSE(router->flushPending());
    host.messages.clear();
    // The clock has not moved since r2, so only this success can lift the wait. Its path is no
    // live setting, which makes no difference here.
    emit bridge().responseReceived(kDevice, kGuid, "r3", "set", "p", {});
    ASSERT_EQ(host.events("realtimeStatus").size(), 1);
    EXPECT_EQ(host.events("realtimeStatus")[0].payload["reason"].toString(), "request_ok");
    runtime(-7);
    EXPECT_TRUE(router->flushPending());
}

TEST_F(Router, EventsReachTheirDeviceOrTheShell) {
    handshake("ESTABLISHED");
    host.livePaths.insert("compressor/threshold_db");
    host.messages.clear();

    emit bridge().apoEventReceived(kDevice, "", "heartbeat", {{"n", 1}});
    ASSERT_EQ(host.events("unroutableApoEvent").size(), 1);
    EXPECT_EQ(host.events("unroutableApoEvent")[0].deviceId, "__shell__");
    EXPECT_EQ(host.events("unroutableApoEvent")[0].payload["reason"].toString(), "missing-route-keys");
    // The original payload is nested, not merged, so the shell sees it as the effect sent it.
    EXPECT_EQ(host.events("unroutableApoEvent")[0].payload["payload"].toObject(), (QJsonObject{{"n", 1}}));

    emit bridge().apoEventReceived(kDevice, kGuid, "heartbeat", {{"n", 2}});
    ASSERT_EQ(host.events("heartbeat").size(), 1);
    // For a resolved route the two route keys are merged into the event's own payload.
    EXPECT_EQ(host.events("heartbeat")[0].payload,
              (QJsonObject{{"n", 2}, {"deviceKey", kDevice}, {"endpointId", kGuid}}));

    // A value the effect reports changes the document only where the plug-in allows live values.
    const QJsonObject result{{"value", -18}};
    // The spaces around the path are trimmed before it is matched with the live paths, and the
    // delta carries the trimmed path.
    emit bridge().apoEventReceived(kDevice, kGuid, "paramChanged", {{"path", " compressor/threshold_db "}, {"result", result}});
    emit bridge().apoEventReceived(kDevice, kGuid, "paramChanged", {{"path", "name"}, {"result", result}});
    ASSERT_EQ(host.deltas().size(), 1);
    EXPECT_EQ(host.deltas()[0].name, "compressor/threshold_db");
    // Refusing the delta for "name" does not hold back the event; both still reach the page.
    EXPECT_EQ(host.events("paramChanged").size(), 2);
    EXPECT_TRUE(log.contains("delta refused, not a live path deviceId=dev-1 name=paramChanged path=name"));

    emit bridge().apoEventReceived("Other", kGuid, "heartbeat", {});
    // Both route keys are present here but no device owns them, hence a different reason. The
    // first unroutable event is still recorded, so the last one is read.
    EXPECT_EQ(host.events("unroutableApoEvent").last().payload["reason"].toString(), "unresolved-route");

    // A global disconnection goes to the shell with scope "global".
    host.messages.clear();
    // An empty device key and endpoint mark a handshake change that belongs to no single route.
    handshake("DISCONNECTED", "gone", "", "");
    ASSERT_EQ(host.events("realtimeStatus").size(), 1);
    EXPECT_EQ(host.events("realtimeStatus")[0].deviceId, "__shell__");
    EXPECT_EQ(host.events("realtimeStatus")[0].payload["scope"].toString(), "global");
    EXPECT_EQ(host.events("realtimeStatus")[0].payload["status"].toString(), "suppressed");
}

}  // namespace
}  // namespace kavo::test
