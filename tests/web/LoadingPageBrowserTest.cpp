// Opens the staged start page in a real browser (QtWebEngine, offscreen) against the agent's
// HTTP server and WebSocket transport, and follows it through a navigation.
#include "http/StaticHttpServer.h"
#include "web/AgentEndpoint.h"
#include "web/WsServerTransport.h"

#include "BrowserTestSupport.h"
#include "HttpTestClient.h"
#include "TempRoots.h"
#include "WsTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

using kavo::test::waitFor;

// Runs server, transport and browser view together and records the transport's signals in members,
// so a test waits for a recorded event instead of a fixed time.
class LoadingPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port; the tests read the real one back through
        // baseUrl() and port().
        ASSERT_TRUE(http.start(0));
        ASSERT_TRUE(transport.listen());
        QObject::connect(&transport, &kavo::web::WsServerTransport::messageFromUi, [this](const QJsonObject& m) { fromUi << m; });
        QObject::connect(&transport, &kavo::web::WsServerTransport::navigated, [this](const QString& page, const QString& id, bool ok) {
            navigated << QStringList{page, id, ok ? "true" : "false"};
        });
        QObject::connect(&transport, &kavo::web::WsServerTransport::uiConnected, [this] { ++connects; });
        // The view owns the page, and profile is declared before view, so the page is destroyed
        // first, as a QWebEngineProfile must outlive its pages.
        view.setPage(new QWebEnginePage(&profile, &view));
        view.resize(800, 600);
        view.show();
    }

    QUrl startUrl(const QString& token) const {
        // Port and token travel in the fragment, which a browser does not send in its HTTP
        // request.
        return QUrl(http.baseUrl().toString() + QString("ui/loading.html#kavoWsPort=%1&kavoToken=%2").arg(transport.port()).arg(token));
    }

    QString statusText() { return kavo::test::evaluate(view, "document.getElementById('status').textContent").toString(); }

    // A count rather than a flag: each loaded page reports once, so 2 means the page after a
    // navigation is up as well.
    int uiReadyCount() const {
        return int(std::count_if(fromUi.begin(), fromUi.end(), [](const QJsonObject& m) { return m.value("op") == "uiReady"; }));
    }

    // Declared before transport, whose initializer reads it; members are initialized in this
    // order.
    QString token = kavo::web::makeSessionToken();
    kavo::http::StaticHttpServer http{qEnvironmentVariable("KAVO_PROGRAM_DIR")};
    kavo::web::WsServerTransport transport{0, token};
    QWebEngineProfile profile;  // off the record
    QWebEngineView view;
    QList<QJsonObject> fromUi;
    QList<QStringList> navigated;
    int connects = 0;
};

TEST_F(LoadingPage, ConnectsWithTheTokenSaysReadyAndFollowsNavigation) {
    view.load(startUrl(token));
    // The longer limit leaves room for the browser's own start-up.
    ASSERT_TRUE(waitFor([&] { return uiReadyCount() == 1; }, 60000));
    EXPECT_EQ(fromUi.first(), (QJsonObject{{"op", "uiReady"}, {"page", "loading"}}));

    // The page goes where the agent sends it and takes the port and token along.
    const QUrl next(http.baseUrl().toString() + "ui/loading.html?step=2");
    // The query makes this a different document; a change of fragment alone would not load the
    // page again.
    transport.requestNavigate("device", next, "dev-1");
    ASSERT_TRUE(waitFor([&] { return uiReadyCount() == 2 && !navigated.isEmpty(); }, 30000));
    // The new document opens its own socket, so the transport reports a second connection.
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(navigated.first(), (QStringList{"device", "dev-1", "true"}));
    // The fragment is left out here because the page adds it to the address it was sent.
    EXPECT_EQ(view.url().toString(QUrl::RemoveFragment), next.toString());
    EXPECT_TRUE(view.url().fragment().contains("kavoToken=" + token));
}

// The page hands the agent's token to the HTTP server as a cookie, so the user's recordings load
// in the page and nowhere else.
TEST_F(LoadingPage, PageCarriesTheTokenToTheMicTestFiles) {
    kavo::test::TempDir mictest;
    QDir().mkpath(QString::fromStdString((mictest.path() / "cap1").string()));
    QFile take(QString::fromStdString((mictest.path() / "cap1/take.wav").string()));
    ASSERT_TRUE(take.open(QIODevice::WriteOnly));
    take.write("RIFF");
    take.close();
    http.addMount("/mictest/", QString::fromStdString(mictest.str()), token);
    // The file exists and this client sends no cookie, so 403 is a refusal, and the 200 below must
    // come from what the page adds.
    ASSERT_EQ(kavo::test::httpRequest(http.port(), "GET", "/mictest/cap1/take.wav").status, 403);

    view.load(startUrl(token));
    ASSERT_TRUE(waitFor([&] { return uiReadyCount() == 1; }, 60000));
    // fetch answers after the script has returned, so the status is parked on window and polled. 0
    // means no answer yet; a fetch that fails outright leaves it at 0 and the wait below runs out.
    kavo::test::evaluate(view, "window.takeStatus = 0; fetch('/mictest/cap1/take.wav').then(r => { window.takeStatus = r.status; }); 0");
    ASSERT_TRUE(waitFor([&] { return kavo::test::evaluate(view, "window.takeStatus").toInt() != 0; }, 30000));
    EXPECT_EQ(kavo::test::evaluate(view, "window.takeStatus").toInt(), 200);
}

TEST_F(LoadingPage, AWrongTokenIsShownAndNotRetried) {
    view.load(startUrl("not-the-token"));
    // A refused page sends nothing over the socket, so its visible text is what the test waits
    // for. The transport must not have counted it as connected either.
    ASSERT_TRUE(waitFor([&] { return statusText() == "The agent did not accept this window."; }, 60000));
    EXPECT_EQ(connects, 0);
    EXPECT_TRUE(fromUi.isEmpty());
}

}  // namespace
