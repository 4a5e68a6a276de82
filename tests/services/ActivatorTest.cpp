// The endpoint activator's route bookkeeping, retries and warnings, over a scripted engine.
// The activator's own timers are bypassed by calling the retry tick and the drain directly,
// except in the one case that shows the timers drive them.

#include "services/ApoEndpointActivator.h"

#include "EventLoopWait.h"
#include "LogCapture.h"

#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavo::services {
namespace {

// Each endpoint has a full id, as the engine lists it, and a bare upper-case GUID, as route keys
// and log lines show it. Routes in these tests use either form, and both must lead to the same key
// and the same stream.
constexpr auto kFullId = "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}";
constexpr auto kGuid = "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}";
constexpr auto kOtherFullId = "{0.0.1.00000000}.{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
constexpr auto kOtherGuid = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

// What the scripted engine offers and what was asked of it.
struct EngineScript {
    QList<CaptureEndpoint> endpoints;
    bool listFails = false;
    QString openError;  // non-empty: every open fails with it
    // Records successful opens only. Its size after an open is the number of the new stream, so
    // the first stream is 1.
    QStringList opened;
    // Raised and lowered by the streams' constructor and destructor, so it shows whether the
    // activator really destroyed a stream and did not merely drop its route.
    int liveStreams = 0;
    // Numbers stay in the set, but a reopened stream gets a new number and therefore starts out
    // alive.
    QSet<int> endedStreams;  // stream numbers that report an end on their next drain
};

// A stream that reports its own lifetime to the script and ends when the test lists its number. It
// shares ownership of the script, so its destructor can still update the count however late it
// runs.
class ScriptedStream : public CaptureStream {
public:
    ScriptedStream(std::shared_ptr<EngineScript> script, int number) : script_(std::move(script)), number_(number) {
        ++script_->liveStreams;
    }
    ~ScriptedStream() override { --script_->liveStreams; }
    bool drain() override { return !script_->endedStreams.contains(number_); }

private:
    std::shared_ptr<EngineScript> script_;
    int number_;
};

// Answers from the script at the time of each call, so a test can change the engine's behaviour
// while an activator is using it. The activator owns this object, and the test steers it through
// the shared script.
class ScriptedEngine : public CaptureBackend {
public:
    explicit ScriptedEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
    std::optional<QList<CaptureEndpoint>> activeCaptureEndpoints(QString* error) const override {
        if (script_->listFails) {
            if (error) *error = QStringLiteral("no engine");
            // No value means that the engine could not be asked, which differs from an empty list,
            // where it answered and has no active endpoint.
            return std::nullopt;
        }
        return script_->endpoints;
    }
    // Does not compare the id with the endpoint list. It records exactly what it was given, so a
    // test can see whether the activator passed the engine's full id.
    std::unique_ptr<CaptureStream> openStream(const QString& endpointId, QString* error) const override {
        if (!script_->openError.isEmpty()) {
            *error = script_->openError;
            return nullptr;
        }
        // Appended before the stream is made, because the size after the append becomes the
        // stream's number.
        script_->opened.append(endpointId);
        return std::make_unique<ScriptedStream>(script_, int(script_->opened.size()));
    }

private:
    std::shared_ptr<EngineScript> script_;
};

// Adds a deviceId the activator has no use for; the expected route keys are built from the other
// two fields.
QJsonObject route(const QString& deviceKey, const QString& endpointId) {
    return {{QStringLiteral("deviceKey"), deviceKey}, {QStringLiteral("endpointId"), endpointId},
            {QStringLiteral("deviceId"), QStringLiteral("ignored")}};
}

class Activator : public ::testing::Test {
protected:
    void SetUp() override {
        // A switch inherited from the developer's shell would disable the activator or alter its
        // first log line, so both are removed before a test as well as after it.
        unsetenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR");
        unsetenv("KAVO_DISABLE_APO_ACTIVATOR");
        script->endpoints = {{QString::fromLatin1(kFullId), QStringLiteral("Microphone (Taluma M1)")},
                             {QString::fromLatin1(kOtherFullId), QStringLiteral("Headset")}};
    }
    void TearDown() override {
        unsetenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR");
        unsetenv("KAVO_DISABLE_APO_ACTIVATOR");
    }
    std::unique_ptr<ApoEndpointActivator> make() {
        // The clock reads the fixture's now through this, so the activator must not outlive the
        // fixture. The tests keep it in a local variable.
        return std::make_unique<ApoEndpointActivator>(std::make_shared<ScriptedEngine>(script), [this] { return now; });
    }

    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Time in milliseconds as the activator sees it. It moves only when a test adds to it, which
    // makes the spacing of warnings exact.
    qint64 now = 1'000'000;
};

// Runs each pair of values through a new activator and checks three things: the first log line,
// whether a route is accepted, and whether a stream opens. The debug value is trimmed and
// lower-cased, so " Yes " is logged as "yes". The legacy value appears in the line but leaves the
// activator enabled.
TEST_F(Activator, DebugSwitchDisablesItAndTheLegacySwitchIsOnlyLogged) {
    const struct {
        const char* debugValue;  // null: unset
        const char* legacyValue;
        bool enabled;
        const char* line;
    } cases[] = {
        {" Yes ", nullptr, false, "[APO-ACT] enable-check enabled=false debugDisableEnv=yes legacyDisableEnv="},
        {"ON", nullptr, false, "[APO-ACT] enable-check enabled=false debugDisableEnv=on legacyDisableEnv="},
        {"1", nullptr, false, "[APO-ACT] enable-check enabled=false debugDisableEnv=1 legacyDisableEnv="},
        {"0", nullptr, true, "[APO-ACT] enable-check enabled=true debugDisableEnv=0 legacyDisableEnv="},
        {"false", nullptr, true, "[APO-ACT] enable-check enabled=true debugDisableEnv=false legacyDisableEnv="},
        {"off", nullptr, true, "[APO-ACT] enable-check enabled=true debugDisableEnv=off legacyDisableEnv="},
        {nullptr, nullptr, true, "[APO-ACT] enable-check enabled=true debugDisableEnv= legacyDisableEnv="},
        {nullptr, "1", true, "[APO-ACT] enable-check enabled=true debugDisableEnv= legacyDisableEnv=1"},
    };
    for (const auto& c : cases) {
        // Both branches are needed because the variables outlast a case: without the unset, a null
        // entry would inherit the value of the row before.
        if (c.debugValue) setenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR", c.debugValue, 1);
        else unsetenv("KAVO_DEBUG_DISABLE_APO_ACTIVATOR");
        if (c.legacyValue) setenv("KAVO_DISABLE_APO_ACTIVATOR", c.legacyValue, 1);
        else unsetenv("KAVO_DISABLE_APO_ACTIVATOR");
        // Must exist before make(), since the enable-check line is written during construction.
        test::LogCapture log;
        auto activator = make();
        // value(0) gives an empty string when nothing was logged, so the comparison fails cleanly
        // instead of reading past the list.
        EXPECT_TRUE(log.lines().value(0) == QString::fromLatin1(c.line)) << c.line << "\n" << log.dump().toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("[APO-ACT] disabled")), !c.enabled) << c.line;
        activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid))});
        EXPECT_EQ(activator->pendingRouteKeys().size(), c.enabled ? 1 : 0) << c.line;
        activator->processPendingRoute();
        EXPECT_EQ(script->liveStreams, c.enabled ? 1 : 0) << c.line;
        // Destroying the activator closes its stream, which brings liveStreams back to 0 for the
        // next case. The clear then restarts the stream numbers at 1.
        activator.reset();
        script->opened.clear();
    }
}

// Six entries come in and one route is left. "Taluma-M1" and "TalumaM1" reduce to the same key
// once punctuation is gone, and the full id and the GUID name the same endpoint. The other four
// lack a usable device key or endpoint, or are not objects, and are skipped without affecting
// their neighbours.
TEST_F(Activator, RouteSetKeepsOneRoutePerKeyAndSkipsIncompleteOnes) {
    auto activator = make();
    activator->setExpectedRoutes({
        route(QStringLiteral("Taluma-M1"), QString::fromLatin1(kFullId)),  // first of one key wins
        route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid)),
        route(QStringLiteral(" -./ "), QString::fromLatin1(kOtherGuid)),   // nothing left of the device key
        route(QStringLiteral("Headset"), QStringLiteral("  ")),
        QJsonValue(42),                                                    // not an object
        QJsonObject{{QStringLiteral("deviceKey"), 7}, {QStringLiteral("endpointId"), QString::fromLatin1(kGuid)}},
    });
    EXPECT_EQ(activator->pendingRouteKeys(), QStringList{QStringLiteral("TalumaM1::") + QString::fromLatin1(kGuid)});
    test::LogCapture log;
    activator->processPendingRoute();
    EXPECT_EQ(script->opened, QStringList{QString::fromLatin1(kFullId)});  // the full id the engine gave
    EXPECT_TRUE(log.contains(QStringLiteral("[APO-ACT] capture session started deviceKey=TalumaM1 endpointId=") +
                             QString::fromLatin1(kGuid)))
        << log.dump().toStdString();
    EXPECT_TRUE(activator->pendingRouteKeys().isEmpty());

    // Listing a running route again changes nothing.
    activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kFullId))});
    activator->processPendingRoute();
    // The listed id now has the long form while the running route was shown by its GUID; they must
    // match, or a second stream would open here.
    EXPECT_EQ(script->opened.size(), 1);
    EXPECT_EQ(script->liveStreams, 1);
}

// Follows two routes through opening, partial removal, return and complete removal. The live count
// shows what is open now, while the list of opens shows whether a stream was reopened or simply
// left alone.
TEST_F(Activator, StreamsOpenAndCloseAsRoutesComeAndGo) {
    auto activator = make();
    const QJsonObject taluma = route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid));
    const QJsonObject headset = route(QStringLiteral("Headset"), QString::fromLatin1(kOtherGuid));
    activator->setExpectedRoutes({taluma, headset});
    activator->processPendingRoute();  // one route per tick
    EXPECT_EQ(script->liveStreams, 1);
    activator->processPendingRoute();
    EXPECT_EQ(script->liveStreams, 2);
    EXPECT_EQ(activator->runningRouteKeys().size(), 2);

    test::LogCapture log;
    activator->setExpectedRoutes({headset});
    EXPECT_EQ(script->liveStreams, 1);
    // Compares the complete log, so touching the route that stays listed would fail the test too.
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("[APO-ACT] capture session stopped endpointId=") + QString::fromLatin1(kGuid)});
    EXPECT_EQ(activator->runningRouteKeys(), QStringList{QStringLiteral("Headset::") + QString::fromLatin1(kOtherGuid)});

    // A route that comes back is opened afresh.
    activator->setExpectedRoutes({taluma, headset});
    activator->processPendingRoute();
    EXPECT_EQ(script->liveStreams, 2);
    // Two opens at the start and one for the returning route; the headset's stream was kept
    // throughout.
    EXPECT_EQ(script->opened.size(), 3);

    // An empty set closes everything and drops what waits.
    script->endpoints.clear();
    activator->setExpectedRoutes({route(QStringLiteral("Other"), QString::fromLatin1(kGuid))});
    activator->setExpectedRoutes({});
    EXPECT_EQ(script->liveStreams, 0);
    EXPECT_TRUE(activator->runningRouteKeys().isEmpty());
    EXPECT_TRUE(activator->pendingRouteKeys().isEmpty());
}

// Drives the attempts by hand with a clock that moves one retry interval per tick. The event loop
// does not run in this test, so the activator's timers cannot add attempts and the count of 40 is
// exact.
TEST_F(Activator, UnresolvedRouteIsTriedFortyTimesWithAWarningAtMostEveryFiveSeconds) {
    script->endpoints.clear();  // not an active capture endpoint (yet)
    auto activator = make();
    const QJsonObject taluma = route(QStringLiteral("TalumaM1"), QString::fromLatin1(kFullId));
    test::LogCapture log;
    activator->setExpectedRoutes({taluma});
    for (int tick = 1; tick <= 39; ++tick) {
        activator->processPendingRoute();
        now += ApoEndpointActivator::kRetryIntervalMs;
        // If this reset the count, only 37 attempts would have been counted by the fortieth tick,
        // 36 in the rest of the loop and one after it, and the route would still be pending.
        if (tick == 3) activator->setExpectedRoutes({taluma});  // listing it again keeps its count
    }
    EXPECT_EQ(activator->pendingRouteKeys().size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("[APO-ACT] giving up")), 0);
    activator->processPendingRoute();  // the fortieth
    EXPECT_TRUE(activator->pendingRouteKeys().isEmpty());
    // A route that is given up moves from pending to watched, so it is still known to the
    // activator.
    EXPECT_EQ(activator->watchedRouteKeys(), QStringList{QStringLiteral("TalumaM1::") + QString::fromLatin1(kGuid)});
    EXPECT_TRUE(log.has(QtWarningMsg, QStringLiteral("[APO-ACT] giving up route after 40 attempts deviceKey=TalumaM1 endpointId=") +
                                          QString::fromLatin1(kGuid)))
        << log.dump().toStdString();
    // 40 attempts 750 ms apart span 29250 ms: warnings at 0, 5250, 10500, 15750, 21000 and 26250 ms.
    EXPECT_EQ(log.count(QStringLiteral("[APO-ACT] capture endpoint not resolved deviceKey=TalumaM1 endpointId=") +
                        QString::fromLatin1(kGuid)),
              6);

    // A later update that lists it starts a new series, which succeeds once the endpoint is there.
    script->endpoints = {{QString::fromLatin1(kFullId), QStringLiteral("Microphone")}};
    // Listing a watched route moves it back to pending at once, before the next tick runs.
    activator->setExpectedRoutes({taluma});
    EXPECT_TRUE(activator->watchedRouteKeys().isEmpty());
    activator->processPendingRoute();
    EXPECT_EQ(script->liveStreams, 1);
}

// As written, a route given up stayed closed until the agent restarted: an engine that came up
// more than 30 s after the agent never had its effect loaded.
TEST_F(Activator, AfterItsLastAttemptARouteIsWatchedQuietlyAndOpensWhenItsEndpointAppears) {
    // Here the list itself fails, as with no engine running, whereas the previous test had an
    // engine with an empty list.
    script->listFails = true;  // no engine yet
    // Three attempts, then a slow retry every 20 ms. Unlike the tests that use make(), this one
    // lets the timers do the work.
    auto activator = std::make_unique<ApoEndpointActivator>(std::make_shared<ScriptedEngine>(script), [this] { return now; },
                                                            ApoEndpointActivator::Timing{0, 10, 3, 20});
    const QString key = QStringLiteral("TalumaM1::") + QString::fromLatin1(kGuid);
    test::LogCapture log;
    activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid)),
                                  route(QStringLiteral("Headset"), QString::fromLatin1(kOtherGuid))});
    // Waiting runs the event loop, and with it the timers, until both routes have used up their
    // attempts.
    ASSERT_TRUE(test::waitFor([&] { return activator->watchedRouteKeys().size() == 2; })) << log.dump().toStdString();
    EXPECT_TRUE(log.has(QtWarningMsg, QStringLiteral("[APO-ACT] giving up route after 3 attempts deviceKey=TalumaM1")));
    EXPECT_TRUE(log.has(QtInfoMsg, QStringLiteral("[APO-ACT] watching route every 20 ms deviceKey=TalumaM1 endpointId=") +
                                       QString::fromLatin1(kGuid)));
    const int linesBefore = int(log.lines().size());
    // The condition is never true, so this simply runs the event loop for the full 200 ms, enough
    // for about ten retries at 20 ms.
    test::waitFor([] { return false; }, 200);  // about ten slow retries
    // The slow retries fail just as the attempts did but must not log, or an absent engine would
    // fill the log for as long as it is away.
    EXPECT_EQ(int(log.lines().size()), linesBefore) << log.dump().toStdString();

    // A route the update drops is no longer watched; one it lists again starts a new series.
    activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid))});
    EXPECT_TRUE(activator->watchedRouteKeys().isEmpty());
    EXPECT_EQ(activator->pendingRouteKeys(), QStringList{key});
    // Waits until the new series is used up as well, so that the open below comes from the slow
    // retry and not from one of the three attempts.
    ASSERT_TRUE(test::waitFor([&] { return activator->watchedRouteKeys() == QStringList{key}; }));
    script->listFails = false;  // the engine starts
    ASSERT_TRUE(test::waitFor([&] { return script->liveStreams == 1; }));
    EXPECT_EQ(activator->runningRouteKeys(), QStringList{key});
    EXPECT_TRUE(activator->watchedRouteKeys().isEmpty());
    // One open in total, with the engine's full id although the route gave the bare GUID.
    EXPECT_EQ(script->opened, QStringList{QString::fromLatin1(kFullId)});
}

// The endpoint is listed but opening it fails, which is a different path from an endpoint that
// cannot be resolved. The warning must carry the engine's own error text, and the route must stay
// pending for the next tick.
TEST_F(Activator, FailedOpenCountsAsAnAttemptAndSaysWhy) {
    script->openError = QStringLiteral("the effect could not be loaded");
    auto activator = make();
    test::LogCapture log;
    activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid))});
    activator->processPendingRoute();
    EXPECT_TRUE(log.has(QtWarningMsg, QStringLiteral("[APO-ACT] open capture stream failed endpointId=") +
                                          QString::fromLatin1(kGuid) + QStringLiteral(" error=the effect could not be loaded")))
        << log.dump().toStdString();
    EXPECT_EQ(activator->pendingRouteKeys().size(), 1);
    script->openError.clear();
    // The clock has not moved since the failure: a tick called directly tries the route at once.
    activator->processPendingRoute();
    EXPECT_EQ(script->liveStreams, 1);
}

// As written, an ended stream kept its table entry, so the route stayed dead until the route
// set dropped and re-listed it.
TEST_F(Activator, EndedStreamIsReopenedWithoutARouteChange) {
    auto activator = make();
    activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid))});
    activator->processPendingRoute();
    // Draining a stream that has not ended must leave it open, which the next line confirms before
    // the end is staged.
    activator->drainCaptureStreams();
    ASSERT_EQ(script->liveStreams, 1);

    test::LogCapture log;
    // Stream 1 is the first one opened. Its next drain returns false, which is how the activator
    // learns that it ended.
    script->endedStreams.insert(1);
    // Keeps the reopening from succeeding straight away, so the test can see the route waiting
    // between the two streams.
    script->listFails = true;  // the engine is restarting
    activator->drainCaptureStreams();
    EXPECT_EQ(script->liveStreams, 0);
    EXPECT_TRUE(log.has(QtWarningMsg, QStringLiteral("[APO-ACT] capture session ended endpointId=") + QString::fromLatin1(kGuid)))
        << log.dump().toStdString();
    // The ended stream is gone, yet its route is pending again although nobody called
    // setExpectedRoutes().
    EXPECT_EQ(activator->pendingRouteKeys(), QStringList{QStringLiteral("TalumaM1::") + QString::fromLatin1(kGuid)});
    activator->processPendingRoute();
    EXPECT_EQ(script->liveStreams, 0);

    script->listFails = false;
    activator->processPendingRoute();
    EXPECT_EQ(script->liveStreams, 1);
    // The second open creates stream 2, which is not in endedStreams and so stays alive.
    EXPECT_EQ(script->opened.size(), 2);
    EXPECT_TRUE(activator->pendingRouteKeys().isEmpty());
}

// Calls neither the retry tick nor the drain itself. Both the first open and the recovery after
// the stream ends have to come from the activator's timers while waitFor runs the event loop.
TEST_F(Activator, TimersDriveTheFirstAttemptAndTheReopening) {
    auto activator = make();
    activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid))});
    // Listing a route only queues it; nothing opens before the event loop runs.
    EXPECT_EQ(script->liveStreams, 0);
    ASSERT_TRUE(test::waitFor([&] { return script->liveStreams == 1; }));
    script->endedStreams.insert(1);
    // Both conditions are needed: two opens show that the route was reopened, and one live stream
    // shows that the ended one was destroyed.
    ASSERT_TRUE(test::waitFor([&] { return script->opened.size() == 2 && script->liveStreams == 1; }));
}

// Destroying the activator must close streams whose routes are still listed. The fixture holds its
// own reference to the script, so the count can be read after the activator, its backend and its
// streams are gone.
TEST_F(Activator, DestructionStopsEveryStream) {
    auto activator = make();
    activator->setExpectedRoutes({route(QStringLiteral("TalumaM1"), QString::fromLatin1(kGuid)),
                                  route(QStringLiteral("Headset"), QString::fromLatin1(kOtherGuid))});
    // Two ticks, because one tick opens one route.
    activator->processPendingRoute();
    activator->processPendingRoute();
    ASSERT_EQ(script->liveStreams, 2);
    test::LogCapture log;
    activator.reset();
    EXPECT_EQ(script->liveStreams, 0);
    // One stop line per stream: destruction reports the end of a session just as removing its
    // route does.
    EXPECT_EQ(log.count(QStringLiteral("[APO-ACT] capture session stopped endpointId=")), 2);
}

}  // namespace
}  // namespace kavo::services
