// The mic test service: recording requests, polling, a.wav, the renders and the page's messages.

#include "services/mictest/MicTestService.h"

#include "EventLoopWait.h"
#include "TempRoots.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace kavo;
using namespace kavo::mictest;

namespace {

// Drives the mic test service through a whole recording with the effect's side played by the test.
// The service's requests to the effect land in one list and its messages to the page in another,
// while a helper writes the raw and meta files an ended recording leaves. The usual order is
// start, write those files, poll once by hand, then wait for the message, since renders finish on
// a worker and need the event loop. Failures found during the poll itself are reported before it
// returns. Tests share the service's capture table, where a new start replaces the old capture.
struct Sent {
    QString deviceKey, endpointId, path;
    QJsonObject value;
};

class MicTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.configure("/unused", QUrl("http://127.0.0.1:8123/"), output());
        service.setApoSender([this](const QString& key, const QString& endpoint, const QString& path,
                                    const QJsonValue& v) { sent.push_back({key, endpoint, path, v.toObject()}); });
        // No context object is given, so Qt runs the lambda during the emit itself. That lets
        // tests check messages straight after pollCapture when no worker is involved.
        QObject::connect(&service, &MicTestService::emitToWeb, [this](const QJsonObject& m) { messages.push_back(m); });
        QDir().mkpath(programData());
        writeFile(programData() + "/apo_params.json", R"({"compressor": {"enable": true}, "limiter": {"enable": true}})");
    }
    QString programData() const { return QString::fromStdString((roots.programData() / "Kavo").string()); }
    QString output() const { return QString::fromStdString((roots.local() / "KavoStudio" / "mictest").string()); }
    // Returns nothing because ASSERT_TRUE needs a void function; a failure ends this helper but
    // not the test calling it.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // What the effect leaves when a recording ends.
    void record(const QString& id, int rate, int channels, int frames, const QByteArray& metaOverride = {}) {
        // The raw file holds frames times channels samples whatever metaOverride says, so a test
        // can make the two files disagree. An empty override selects the default meta, whose
        // dropped count of 3 is there to be recognised in the ready message.
        const QString dir = programData() + "/mictest/" + id;
        QDir().mkpath(dir);
        std::vector<float> s(std::size_t(frames) * channels);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.2f * std::sin(0.01f * float(i));
        writeFile(dir + "/pre_f32.raw", QByteArray(reinterpret_cast<const char*>(s.data()), qsizetype(s.size() * 4)));
        writeFile(dir + "/meta.json", metaOverride.isEmpty()
                                          ? QJsonDocument(QJsonObject{{"fs", rate}, {"ch", channels}, {"frames", frames},
                                                                      {"dropped", 3}, {"format", "f32"}})
                                                .toJson()
                                          : metaOverride);
    }
    QString startOne(int durationMs = 3000) {
        return service.start("TalumaM1", "{ep}", durationMs).value("captureId").toString();
    }
    // Counts the messages since the test began or last cleared the list, not new ones, and accepts
    // more than n. Tests that need an exact number check the size afterwards.
    bool waitMessages(std::size_t n) {
        return test::waitFor([&] { return messages.size() >= n; });
    }

    test::TempRoots roots;
    MicTestService service;
    std::vector<Sent> sent;
    std::vector<QJsonObject> messages;
};

}  // namespace

TEST_F(MicTest, StartClampsTheDurationAndAsksTheEffectToRecord) {
    // Zero, negative and too long durations all become the maximum of 15000 ms, while 14999 and 1
    // pass unchanged.
    const struct {
        int asked, sentMs;
    } cases[] = {{0, 15000}, {-5, 15000}, {20000, 15000}, {14999, 14999}, {1, 1}};
    for (const auto& c : cases) {
        const QJsonObject r = service.start("TalumaM1", "{ep}", c.asked);
        EXPECT_TRUE(r.value("ok").toBool());
        EXPECT_EQ(r.value("durationMs").toInt(), c.sentMs) << c.asked;
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().path, "micTest/start");
        EXPECT_EQ(sent.back().deviceKey, "TalumaM1");
        EXPECT_EQ(sent.back().endpointId, "{ep}");
        EXPECT_EQ(sent.back().value.value("durationMs").toInt(), c.sentMs);
        EXPECT_EQ(sent.back().value.value("captureId").toString(), r.value("captureId").toString());
    }
    // Five starts leave one entry, because each start drops the capture before it.
    EXPECT_EQ(service.captures().size(), 1);
    // The id carries a whole random UUID, and only characters the effect accepts.
    EXPECT_TRUE(QRegularExpression("^t\\d{13}-[0-9a-f]{32}$").match(MicTestService::newCaptureId()).hasMatch());
    EXPECT_NE(MicTestService::newCaptureId(), MicTestService::newCaptureId());

    MicTestService bare;
    EXPECT_EQ(bare.start("k", "e", 100), (QJsonObject{{"ok", false}, {"error", "apo sender not configured"}}));
    EXPECT_EQ(bare.stop("k", "e"), (QJsonObject{{"ok", false}, {"error", "apo sender not configured"}}));
}

TEST_F(MicTest, ASecondStartRemovesTheFirstCapture) {
    const QString first = startOne();
    // Gives the first capture files in both places, the effect's folder and the service's output,
    // so the second start has both to remove.
    record(first, 48000, 1, 4800);
    QDir().mkpath(output() + "/" + first);
    const QString second = startOne();
    EXPECT_FALSE(QFileInfo::exists(programData() + "/mictest/" + first));
    EXPECT_FALSE(QFileInfo::exists(output() + "/" + first));
    EXPECT_FALSE(service.captures().contains(first));
    ASSERT_TRUE(service.captures().contains(second));
    EXPECT_NE(service.captures()[second].pollTimer, nullptr);
    service.pollCapture(first);  // nothing: not in the table
    EXPECT_TRUE(messages.empty());
}

TEST_F(MicTest, NoMetaTimesOutOnTheTickPastDurationPlusFourSeconds) {
    const QString id = startOne(15000);
    // Waiting time is counted in polls and not read from a clock, so calls in a loop can stand in
    // for it. 126 * 150 = 18900 ms is still within 15000 + 4000.
    for (int tick = 1; tick <= 126; ++tick) service.pollCapture(id);
    EXPECT_TRUE(messages.empty());
    service.pollCapture(id);  // 127 x 150 = 19050 > 19000
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (QJsonObject{{"op", "micTest"}, {"event", "error"}, {"captureId", id},
                                        {"error", "capture timed out (no meta.json)"}}));
    // A timeout takes the capture out of the table, unlike the failures in the next test, which
    // keep it.
    EXPECT_EQ(service.requestRender("", "", id).value("error").toString(), "unknown captureId (record first)");
}

TEST_F(MicTest, FinalizeFailures) {
    // Three metas lack a usable rate or frame count, and one good meta loses its raw file. 480
    // real frames are written each time, so the empty capture error rests on the meta alone.
    const struct {
        QByteArray meta;
        bool raw;
        const char* error;
    } cases[] = {
        {R"({"fs": 0, "ch": 1, "frames": 100})", true, "empty capture (no audio — is an app using the mic?)"},
        {R"({"fs": 48000, "ch": 1})", true, "empty capture (no audio — is an app using the mic?)"},
        {"not json", true, "empty capture (no audio — is an app using the mic?)"},
        {R"({"fs": 48000, "ch": 1, "frames": 480})", false, "pre_f32.raw missing"},
    };
    for (const auto& c : cases) {
        messages.clear();
        const QString id = startOne();
        record(id, 48000, 1, 480, c.meta);
        if (!c.raw) QFile::remove(programData() + "/mictest/" + id + "/pre_f32.raw");
        service.pollCapture(id);
        ASSERT_EQ(messages.size(), 1u) << c.error;
        EXPECT_EQ(messages[0].value("error").toString(), QString::fromUtf8(c.error));
        EXPECT_TRUE(service.captures().contains(id));  // kept, timer stopped
        EXPECT_EQ(service.captures()[id].pollTimer, nullptr);
        // Never finalised: a render is refused at once, not "ok" and an error later.
        EXPECT_EQ(service.requestRender("", "", id), (QJsonObject{{"ok", false}, {"error", "render: bad fs/ch"}}));
    }
}

TEST_F(MicTest, ARecordingBecomesAWavAndRenderedVariants) {
    QStringList hookCalls;
    service.setRenderHook([&](const QString& key) { hookCalls << key; });
    const QString id = startOne(1000);
    record(id, 48000, 2, 48000);
    service.pollCapture(id);
    ASSERT_TRUE(waitMessages(1));
    const QJsonObject ready = messages[0];
    EXPECT_EQ(ready.value("event").toString(), "ready") << QJsonDocument(ready).toJson().constData();
    EXPECT_EQ(ready.value("aUrl").toString(), "http://127.0.0.1:8123/mictest/" + id + "/a.wav");
    EXPECT_EQ(ready.value("bUrl").toString(), "http://127.0.0.1:8123/mictest/" + id + "/b1.wav");
    EXPECT_EQ(ready.value("fs").toInt(), 48000);
    EXPECT_EQ(ready.value("ch").toInt(), 2);
    EXPECT_EQ(ready.value("frames").toInt(), 48000);
    EXPECT_EQ(ready.value("dropped").toInt(), 3);
    EXPECT_EQ(ready.value("durationMs").toInt(), 1000);
    EXPECT_EQ(QFileInfo(output() + "/" + id + "/a.wav").size(), 44 + 48000 * 2 * 4);
    EXPECT_EQ(QFileInfo(output() + "/" + id + "/b1.wav").size(), 44 + 48000 * 2 * 4);
    EXPECT_EQ(hookCalls, QStringList{"TalumaM1"});

    // Three requests during a render: one further render, numbered one higher.
    EXPECT_EQ(service.requestRender("", "", id), (QJsonObject{{"ok", true}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(service.requestRender("", "", id), (QJsonObject{{"ok", true}, {"queued", true}}));
    ASSERT_TRUE(waitMessages(3));
    ASSERT_TRUE(test::waitFor([&] { return !service.captures()[id].rendering; }));
    // Gives the message of a surplus fourth render the chance to arrive before the exact count is
    // taken.
    QCoreApplication::processEvents();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].value("bUrl").toString(), "http://127.0.0.1:8123/mictest/" + id + "/b2.wav");
    EXPECT_EQ(messages[2].value("bUrl").toString(), "http://127.0.0.1:8123/mictest/" + id + "/b3.wav");
    EXPECT_EQ(messages[2].value("event").toString(), "rendered");
    EXPECT_EQ(service.captures()[id].renderCount, 3);
    // Five renders were asked for, counting the automatic first one, but three were made, and the
    // hook ran once for each.
    EXPECT_EQ(hookCalls.size(), 3);
}

TEST_F(MicTest, AFailingFirstRenderSendsErrorNeverReady) {
    QFile::remove(programData() + "/apo_params.json");
    const QString id = startOne(1000);
    record(id, 16000, 1, 1600);
    service.pollCapture(id);
    ASSERT_TRUE(waitMessages(1));
    EXPECT_EQ(messages[0].value("event").toString(), "error");
    EXPECT_EQ(messages[0].value("error").toString(), "cannot read params: " + programData() + "/apo_params.json");
    writeFile(programData() + "/apo_params.json", R"({"limiter": {"enable": 1}})");
    // The capture survives its failed render and can be tried again. The failed try used up number
    // 1, hence b2.wav below, and the event is rendered because ready belongs to the first render
    // alone.
    EXPECT_EQ(service.requestRender("", "", id), (QJsonObject{{"ok", true}}));
    ASSERT_TRUE(waitMessages(2));
    EXPECT_EQ(messages[1].value("event").toString(), "rendered");
    EXPECT_TRUE(QFileInfo::exists(output() + "/" + id + "/b2.wav"));
}

TEST_F(MicTest, StopAsksTheCapturesRouteToFinish) {
    // With no capture running, the caller's own route is used and the id is empty, yet the stop is
    // still sent.
    EXPECT_EQ(service.stop("K", "E"), (QJsonObject{{"ok", true}, {"captureId", ""}, {"finalizing", true}}));
    EXPECT_EQ(sent.back().path, "micTest/stop");
    EXPECT_EQ(sent.back().deviceKey, "K");
    EXPECT_EQ(sent.back().value, (QJsonObject{{"stop", true}, {"captureId", ""}}));
    const QString id = startOne();
    // A running capture wins over the arguments: the stop goes to the route it was started on,
    // though the caller names another device.
    EXPECT_EQ(service.stop("other", "").value("captureId").toString(), id);
    EXPECT_EQ(sent.back().deviceKey, "TalumaM1");
    EXPECT_EQ(sent.back().endpointId, "{ep}");
    EXPECT_NE(service.captures()[id].pollTimer, nullptr);  // still polling for meta.json
}

TEST_F(MicTest, UrlsAndParameterFiles) {
    // The slash between base and path is added when missing and never doubled in these cases, and
    // a path already in the base is kept.
    const struct {
        const char* base;
        const char* want;
    } urls[] = {{"http://127.0.0.1:9/", "http://127.0.0.1:9/mictest/t1-x/a.wav"},
                {"http://127.0.0.1:9", "http://127.0.0.1:9/mictest/t1-x/a.wav"},
                {"http://127.0.0.1:9/ui/", "http://127.0.0.1:9/ui/mictest/t1-x/a.wav"}};
    for (const auto& u : urls) {
        MicTestService s;
        s.configure("", QUrl(u.base), output());
        EXPECT_EQ(s.captureFileUrl("t1-x", "a.wav"), u.want) << u.base;
    }
    const QString endpoint = "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}";
    // Asked before the device has a file of its own, so the shared one is the answer. The order of
    // steps matters: each parameter file written below is more specific than the last and takes
    // over.
    EXPECT_EQ(MicTestService::apoParamsPathFor("TalumaM1", endpoint), programData() + "/apo_params.json");
    QDir().mkpath(programData() + "/TalumaM1");
    writeFile(programData() + "/TalumaM1/apo_params.json", "{}");
    EXPECT_EQ(MicTestService::apoParamsPathFor("TalumaM1", endpoint), programData() + "/TalumaM1/apo_params.json");
    // An empty key, dots, separators or a colon would not name one plain folder below the data
    // directory, so these keys fall back to the shared file.
    for (const char* key : {"", ".", "..", "a/b", "a\\b", "c:"})
        EXPECT_EQ(MicTestService::apoParamsPathFor(key, endpoint), programData() + "/apo_params.json") << key;

    // The device's own copy, where the route file leads its endpoint's effect, comes first.
    const QString roaming = QString::fromStdString((roots.roaming() / "KavoStudio").string());
    QDir().mkpath(roaming + "/TalumaM1/USB-SN2");
    writeFile(roaming + "/TalumaM1/USB-SN2/apo_params.json", "{}");
    // The route holds the bare upper-case GUID while the first question uses the full id in lower
    // case; both forms have to find it.
    writeFile(roaming + "/apo_routes.json", R"({"version": 1, "routes": [
        {"deviceKey": "TalumaM1", "endpointId": "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}", "stableDeviceId": "USB-SN2"}]})");
    EXPECT_EQ(MicTestService::apoParamsPathFor("TalumaM1", endpoint), roaming + "/TalumaM1/USB-SN2/apo_params.json");
    EXPECT_EQ(MicTestService::apoParamsPathFor("TalumaM1", "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}"),
              roaming + "/TalumaM1/USB-SN2/apo_params.json");
    // Another endpoint has no route: the shared copy.
    EXPECT_EQ(MicTestService::apoParamsPathFor("TalumaM1", "{0.0.1.00000000}.{11111111-2222-3333-4444-555555555555}"),
              programData() + "/TalumaM1/apo_params.json");
    EXPECT_TRUE(QFileInfo(output()).isDir());
}

TEST_F(MicTest, AWorkerThatCannotStartLeavesNoCaptureRendering) {
    bool refuse = true;
    // Holds refuse by reference, so flipping it later lets the same starter through. Returning
    // false tells the service that the work was not taken and will not run.
    service.setWorkerStarter([&](std::function<void()> work) {
        if (refuse) return false;
        return MicTestService::startDetachedThread(std::move(work));
    });
    const QString id = startOne(1000);
    record(id, 48000, 1, 4800);
    service.pollCapture(id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].value("error").toString(), "render: cannot start worker");
    EXPECT_FALSE(service.captures()[id].rendering);
    refuse = false;
    EXPECT_EQ(service.requestRender("", "", id), (QJsonObject{{"ok", true}}));  // not "queued" behind a lost worker
    ASSERT_TRUE(waitMessages(2));
    EXPECT_EQ(messages[1].value("event").toString(), "rendered");
}
