// Two microphones of one model through the assembled agent: the module and the engine stand-in
// on one two-device fixture, the page played by the test. Each device's effect reads its own
// parameter copy (the shared one is gone while two are plugged in), and so does the mic test's
// render; the effect's answers reach the page at the path it set and the settings document only
// where a setting lives.

#include "AgentAssembly.h"
#include "EventLoopWait.h"
#include "FakeTransport.h"

#include "common/FolderRootsQt.h"
#include "services/mictest/MicTestRender.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>

namespace kavo::test {
namespace {

QJsonObject readObject(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TwoMicrophones : public ::testing::Test {
protected:
    void SetUp() override {
        agent.deviceFixture = QStringLiteral(KAVO_SOURCE_DIR "/tests/services/fixtures/two-taluma-m1.json");
        agent.page = &page;
        const QString failed = agent.start();
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString() << " did not start";
        ASSERT_TRUE(waitFor([&] { return agent.module->devices().size() == 2; }, 30000));
        ASSERT_TRUE(waitFor([&] {
            return agent.services->healthSnapshot().value("summary").toObject().value("establishedRouteCount").toInt() == 2;
        }, 60000)) << QJsonDocument(agent.services->healthSnapshot()).toJson().toStdString();
    }

    // The last message of `op` for the device that satisfies `match`, waiting for it.
    QJsonObject waitForMessage(const QString& op, const std::function<bool(const QJsonObject&)>& match, int ms = 30000) {
        QJsonObject found;
        waitFor([&] {
            for (const QJsonObject& m : page.sentWithOp(op))
                if (match(m)) found = m;
            return !found.isEmpty();
        }, ms);
        return found;
    }

    // Waits until the effects' answers to the profile each route sends on its handshake stop
    // coming (one second without a delta), so they do not cross the test's own change.
    void settle() {
        for (int round = 0; round < 30; ++round) {
            const auto before = page.sentWithOp("delta").size();
            waitFor([] { return false; }, 1000);
            if (page.sentWithOp("delta").size() == before) return;
        }
    }

    // The device's settings document as saved (its folder is named by its registered id).
    QJsonObject savedDocument(const QString& deviceId) const {
        const QString folder = agent.module->cacheFolderIdForDevice(deviceId);
        return readObject(roots::qt::roamingProductDir() + "/TalumaM1/" + folder + "/state.json");
    }

    FakeTransport page;
    AgentAssembly agent;
};

TEST_F(TwoMicrophones, EachDeviceRendersItsMicTestWithItsOwnParametersAndKeepsAnswersOutOfItsSettings) {
    const QString first = agent.module->devices().at(0).deviceId;
    const QString second = agent.module->devices().at(1).deviceId;
    EXPECT_FALSE(QFile::exists(roots::qt::programDataProductDir() + "/TalumaM1/apo_params.json"))
        << "the shared copy would give both effects one device's parameters";

    // A change on the second device: stored under its active profile, announced at the page's path.
    settle();
    page.fromPage({{"op", "set"}, {"page", "device"}, {"deviceId", second}, {"path", "compressor/threshold_db"},
                   {"value", -27}, {"target", "apo"}, {"requestId", "r1"}});
    const QJsonObject delta = waitForMessage("delta", [&](const QJsonObject& m) {
        return m.value("deviceId") == second && m.value("value") == -27;
    });
    ASSERT_FALSE(delta.isEmpty()) << "the effect did not acknowledge the change";
    EXPECT_EQ(delta.value("path").toString(), "compressor/threshold_db");
    EXPECT_EQ(delta.value("value").toInt(), -27);
    const QString active = agent.module->cacheRoot(second).value("activeProfile").toString();
    const QJsonObject profile = agent.module->cacheRoot(second).value("profiles").toObject().value(active).toObject();
    EXPECT_EQ(profile.value("compressor").toObject().value("threshold_db").toInt(), -27);
    EXPECT_FALSE(agent.module->cacheRoot(second).contains("compressor"));

    // The mic test of the second device (recording waits for the effect's first heartbeats).
    QJsonObject ack;
    for (int attempt = 0; attempt < 20; ++attempt) {
        page.clear();
        page.fromPage({{"op", "micTest"}, {"action", "start"}, {"page", "device"}, {"deviceId", second},
                       {"durationMs", 1000}, {"requestId", "m1"}});
        ack = waitForMessage("micTest", [](const QJsonObject& m) { return m.value("event") == "ack"; }, 5000);
        if (ack.value("ok").toBool()) break;
        waitFor([] { return false; }, 500);
    }
    ASSERT_TRUE(ack.value("ok").toBool()) << QJsonDocument(ack).toJson().toStdString();
    const QString captureId = ack.value("captureId").toString();
    const QJsonObject done = waitForMessage(
        "micTest", [](const QJsonObject& m) { return m.value("event") == "ready" || m.value("event") == "error"; }, 60000);
    ASSERT_EQ(done.value("event").toString(), "ready") << QJsonDocument(done).toJson().toStdString();

    // b1.wav is what the render makes of the recording with the second device's own copy, which
    // differs from the first device's by the change above.
    const QJsonArray routes = readObject(roots::qt::roamingProductDir() + "/apo_routes.json").value("routes").toArray();
    QHash<QString, QString> copies;
    for (const QJsonValue& r : routes)
        copies.insert(r.toObject().value("deviceId").toString(),
                      roots::qt::roamingProductDir() + "/TalumaM1/" + r.toObject().value("stableDeviceId").toString() +
                          "/apo_params.json");
    ASSERT_TRUE(QFile::exists(copies.value(first)) && QFile::exists(copies.value(second)));
    const QJsonObject secondCompressor = readObject(copies.value(second)).value("compressor").toObject();
    EXPECT_EQ(secondCompressor.value("threshold_db").toInt(), -27);
    EXPECT_NE(readObject(copies.value(first)).value("compressor").toObject(), secondCompressor);
    const QString raw = roots::qt::programDataProductDir() + QStringLiteral("/mictest/") + captureId + "/pre_f32.raw";
    const QString expected = QString::fromStdString(agent.roots.base().string()) + "/expected.wav";
    ASSERT_EQ(mictest::renderOffline(raw.toStdString(), copies.value(second).toStdString(), uint32_t(done.value("fs").toInt()),
                                     uint16_t(done.value("ch").toInt()), expected.toStdString()),
              "");
    const QString b1 = agent.config.mictestDir + "/" + captureId + "/b1.wav";
    EXPECT_EQ(readBytes(b1), readBytes(expected));

    // The recording's answers were never settings: nothing of them is saved.
    ASSERT_TRUE(waitFor([&] { return !agent.module->saveTimerActive(); }));
    agent.module->saveDirtyDevices();
    const QJsonObject saved = savedDocument(second);
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_FALSE(saved.contains("micTest")) << QJsonDocument(saved).toJson().toStdString();
}

}  // namespace
}  // namespace kavo::test
