// The device serial port on a pseudo-terminal: what the device writes arrives as "cdcRx"
// events, the agent never writes, and a port that went away is opened again on the device's
// next activation.

#include "RouterTestSupport.h"

#include "EventLoopWait.h"
#include "LogCapture.h"
#include "PseudoTerminal.h"
#include "TempRoots.h"

#include <gtest/gtest.h>

#include <QSerialPort>


namespace kavo::test {
namespace {

using services::BackendRouter;

class SerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        router = std::make_unique<BackendRouter>(&host, nullptr,
                                                 routerEnvironment(clock, roots.base().c_str() + QString("/no-pipe")));
    }
    QString received() const {
        QString text;
        for (const auto& m : host.events("cdcRx")) text += m.payload["raw"].toString();
        return text;
    }

    TempRoots roots;
    LogCapture log;
    TestClock clock;
    RecordingRouterHost host;
    std::unique_ptr<BackendRouter> router;
};

TEST_F(SerialPort, BytesFromTheDeviceArriveAsCdcRxOfTheActivatedDevice) {
    Pty pty;
    ASSERT_FALSE(pty.path().isEmpty());
    router->onDeviceActivated("dev-1", pty.path());
    ASSERT_EQ(host.events("cdcOpened").size(), 1);
    EXPECT_EQ(host.events("cdcOpened")[0].payload, (QJsonObject{{"comPort", pty.path()}}));
    EXPECT_EQ(router->serialPort()->openMode(), QIODevice::ReadOnly);
    EXPECT_EQ(router->serialPort()->baudRate(), 115200);

    // Activated again on the same port: no second open.
    router->onDeviceActivated("dev-1", pty.path());
    EXPECT_EQ(host.events("cdcOpened").size(), 1);
    EXPECT_EQ(host.events("deviceActivated").size(), 2);

    ASSERT_TRUE(pty.write("gain=12\n"));
    ASSERT_TRUE(waitFor([&] { return received() == "gain=12\n"; })) << received().toStdString();
    for (const auto& m : host.events("cdcRx")) {
        EXPECT_EQ(m.deviceId, "dev-1");
        EXPECT_EQ(m.target, "mcu");
    }

    // A character cut between two arrivals is not glued together again.
    host.messages.clear();
    const QByteArray euro = "\xE2\x82\xAC";
    ASSERT_TRUE(pty.write(euro.left(1)));
    ASSERT_TRUE(waitFor([&] { return host.events("cdcRx").size() == 1; }));
    ASSERT_TRUE(pty.write(euro.mid(1)));
    ASSERT_TRUE(waitFor([&] { return host.events("cdcRx").size() == 2; }));
    EXPECT_TRUE(received().contains(QChar::ReplacementCharacter));
    EXPECT_FALSE(received().contains(QString::fromUtf8(euro)));

    // Whatever the page sends to the device controller, nothing reaches the port.
    router->routeSet("TalumaM1", "/mcu/mic/gain", 3, "mcu", "{X}");
    EXPECT_FALSE(pty.masterHasInput());
}

TEST_F(SerialPort, AFailedOpenIsReportedAndRetriedOnTheNextActivation) {
    const QString missing = QString::fromStdString((roots.base() / "ttyACM9").string());
    router->onDeviceActivated("dev-1", missing);
    ASSERT_EQ(host.events("cdcOpenFailed").size(), 1);
    EXPECT_EQ(host.events("cdcOpenFailed")[0].payload["comPort"].toString(), missing);
    EXPECT_FALSE(host.events("cdcOpenFailed")[0].payload["err"].toString().isEmpty());
    router->onDeviceActivated("dev-1", missing);
    EXPECT_EQ(host.events("cdcOpenFailed").size(), 2);

    // Another device on another port: the events follow the newly activated device.
    Pty pty;
    router->onDeviceActivated("dev-2", pty.path());
    ASSERT_EQ(host.events("cdcOpened").size(), 1);
    EXPECT_EQ(host.events("cdcOpened")[0].deviceId, "dev-2");
}

TEST_F(SerialPort, APortThatWentAwayIsClosedAndOpenedAgainWhenTheDeviceReturns) {
    auto pty = std::make_unique<Pty>();
    const QString first = pty->path();
    router->onDeviceActivated("dev-1", first);
    ASSERT_TRUE(router->serialPort()->isOpen());

    pty.reset();  // unplugged: both ends of the terminal are gone
    ASSERT_TRUE(waitFor([&] { return !router->serialPort()->isOpen(); })) << log.dump().toStdString();

    Pty back;  // plugged in again
    router->onDeviceActivated("dev-1", back.path());
    ASSERT_EQ(host.events("cdcOpened").size(), 2);
    ASSERT_TRUE(back.write("hello"));
    ASSERT_TRUE(waitFor([&] { return received() == "hello"; }));
}

}  // namespace
}  // namespace kavo::test
