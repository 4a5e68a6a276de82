// The facade: the agent's own "/global/" settings and reports, everything else to the router.

#include "services/SystemServices.h"

#include "common/FileLogger.h"
#include "services/DiagnosticsBundleService.h"

#include "EventLoopWait.h"
#include "LogCapture.h"
#include "RouterTestSupport.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace kavo::test {
namespace {

using services::BackendRouter;
using services::SystemServices;

// Drives a SystemServices facade with page-style sets and gets, then reads the outcome from the
// messages its host recorded, the captured log and the process-wide log level. SetUp builds the
// facade with a router, and a test may call make(false) to replace it with one that has none. The
// facade owns the host, so the fixture holds only a raw pointer, which each make() renews. The
// logger outlives a test, so TearDown puts its level back.
class Facade : public ::testing::Test {
protected:
    void SetUp() override { make(true); }
    void TearDown() override { FileLogger::instance().setLevel(levelBefore); }
    void make(bool withRouter) {
        auto recording = std::make_unique<RecordingRouterHost>();
        // Taken before the move further down, which leaves `recording` empty.
        host = recording.get();
        // The host looks routes up by trimmed device key, "::" and upper-cased endpoint id, so the
        // key stored here must have that exact form.
        host->routes.insert("TalumaM1::{A}", "dev-1");
        const QString pipe = roots.base().c_str() + QString("/no-pipe");
        auto router = [this, pipe, withRouter](services::RouterHost* h, DevicePluginManager* m, QObject* parent) {
            return withRouter ? new BackendRouter(h, m, routerEnvironment(clock, pipe), parent) : nullptr;
        };
        const QString program = roots.base().c_str() + QString("/program");
        // A fixed UTC time keeps the export independent of the machine's clock and zone.
        auto diagnostics = std::make_unique<services::DiagnosticsBundleService>(services::DiagnosticsSetup{
            program, {}, nullptr, [] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC); }});
        facade = std::make_unique<SystemServices>(std::move(recording), nullptr, router, std::move(diagnostics));
    }

    // Initialised when the fixture is constructed, before a test can change the level.
    const int levelBefore = FileLogger::instance().level();
    TempRoots roots;
    LogCapture log;
    TestClock clock;
    RecordingRouterHost* host = nullptr;
    // Declared last so that it is destroyed first: the router's time function refers to `clock`,
    // which must still exist then.
    std::unique_ptr<SystemServices> facade;
};

TEST_F(Facade, LogLevelTakesWholeNumbersOnly) {
    const struct {
        const char* name;
        QJsonValue value;
        int expected;
    } cases[] = {
        {"4 is TRACE", 4, 4}, {"7 becomes INFO", 7, 2}, {"0 is ERROR", 0, 0},
        {"a text keeps the level", "3", 0}, {"a fraction keeps the level", 2.5, 0}, {"null keeps it", QJsonValue(), 0},
    };
    // The rows share one facade and depend on their order. The 0 row leaves ERROR behind, and the
    // three refused values after it must still find 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        facade->routeSet("TalumaM1", "/global/logLevel", c.value, "", "{A}");
        EXPECT_EQ(FileLogger::instance().level(), c.expected);
    }
    EXPECT_TRUE(host->messages.isEmpty());
    // The value is logged inside a JSON array, so the text "3" keeps its quotes and cannot be
    // mistaken for the number.
    EXPECT_TRUE(log.contains("set log level ignored, not a whole number: [\"3\"]"));
}

TEST_F(Facade, GlobalSwitchesStayInTheAgentAndOtherPathsGoToTheRouter) {
    facade->routeSet("TalumaM1", "/global/enableQtLog", true, "apo", "{A}");
    facade->routeSet("TalumaM1", "/global/enableJsLog", true, "apo", "{A}");
    EXPECT_TRUE(log.contains("enable Qt Log = true"));
    EXPECT_TRUE(log.contains("enable Js Log = true"));
    // The path decides, not the target: "apo" is given above, yet the router logs no set.
    EXPECT_FALSE(log.contains("[APO-P0] routeSet"));
    EXPECT_TRUE(host->messages.isEmpty());

    // Another letter case is not a global setting.
    facade->routeSet("TalumaM1", "/global/LogLevel", 1, "", "{A}");
    ASSERT_EQ(host->events("unroutedSet").size(), 1);
    facade->routeSet("TalumaM1", "/apo/x", 1, "", "{A}");
    EXPECT_TRUE(log.contains("[APO-P0] routeSet deviceKey=TalumaM1"));
}

TEST_F(Facade, ReportsGoToTheShell) {
    // One route is registered so that routeCount below has something to count.
    facade->setApoRoutes(QJsonArray{QJsonObject{{"deviceKey", "TalumaM1"}, {"endpointId", "{a}"}}});
    facade->routeGet("AnyDevice", "/global/apo/health", "");
    ASSERT_EQ(host->events("healthSnapshot").size(), 1);
    const auto report = host->events("healthSnapshot")[0];
    EXPECT_EQ(report.deviceId, "__shell__");
    EXPECT_EQ(report.target, "apo");
    EXPECT_EQ(report.payload["routeCount"].toInt(), 1);

    facade->routeGet("AnyDevice", "/global/diagnostics/export", "");
    // The bundle is not ready when routeGet returns, so the test waits up to two minutes for its
    // event.
    ASSERT_TRUE(waitFor([&] { return host->events("diagnosticsBundle").size() == 1; }, 120000));
    const auto bundle = host->events("diagnosticsBundle")[0];
    EXPECT_EQ(bundle.deviceId, "__shell__");
    EXPECT_EQ(bundle.target, "qt");
    EXPECT_TRUE(bundle.payload["ok"].toBool()) << QJsonDocument(bundle.payload).toJson().toStdString();
    EXPECT_TRUE(bundle.payload["zipPath"].toString().endsWith(".zip"));
}

TEST_F(Facade, WithoutARouterTheSnapshotIsEmptyAndNothingIsForwarded) {
    make(false);
    facade->routeGet("TalumaM1", "/global/apo/health", "{A}");
    ASSERT_EQ(host->events("healthSnapshot").size(), 1);
    // The page still gets an answer to its request, only with an empty payload.
    EXPECT_TRUE(host->events("healthSnapshot")[0].payload.isEmpty());
    facade->routeSet("TalumaM1", "/profiles/x", 1, "", "{A}");
    facade->onDeviceActivated("dev-1", "");
    // The one message is the snapshot above; the set and the activation added none. The count
    // starts from zero because make(false) brought a new host.
    EXPECT_EQ(host->messages.size(), 1);
}

}  // namespace
}  // namespace kavo::test
