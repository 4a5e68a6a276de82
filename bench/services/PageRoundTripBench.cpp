// The agent's whole road for a live change, measured from the page's side of the WebSocket:
// a "set" frame of the device page -> transport -> device UI module -> Taluma M1 plug-in ->
// agent services -> control pipe -> KavoAPO in the engine stand-in, and back as the "setAck"
// event. The page is a WebSocket client on loopback in this process; the agent is assembled
// as KavoAgent's main assembles it. Log lines are discarded: the road, not the file logger,
// is measured.
//
// BM_PageRoundTrip: median, 99th percentile and worst trip.
// BM_PageFlood: 1000 page frames a second for 60 s; the process's resident memory is sampled
// every 10 s with the allocator's bytes in use (the page side keeps nothing), and their growth
// after the first sample is reported.

#include "AgentAssembly.h"
#include "RoundTrips.h"

#include <benchmark/benchmark.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace kavo;

namespace {

using kavo::bench::runUntil;
using kavo::test::AgentAssembly;

QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "services_page_bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("KAVO_PROGRAM_DIR")) qputenv("KAVO_PROGRAM_DIR", KAVO_PROGRAM_DIR);
    static QGuiApplication app(argc, argv);
    return app;
}

// Bytes the allocator has handed out and not had back: unlike the resident size, this does not
// count freed memory the allocator keeps for reuse.
long heapInUseKiB() { return long(mallinfo2().uordblks / 1024); }

long residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The agent with its device page open on the demo microphone and the effect's session up; the
// page's socket counts the answers ("setAck" or "requestFailed" events) of threshold sets.
class PageSide {
public:
    bool open(benchmark::State& state) {
        if (!agent.start().isEmpty()) return fail(state, "a part of the agent or the engine did not start");
        if (!runUntil([&] { return !agent.module->devices().isEmpty(); }, 15000)) return fail(state, "no device");
        device = agent.module->devices().at(0);
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            // Only the threshold's answers: the activation's own sync sets are answered too.
            if (frame.value("op") != "event" || frame["payload"]["path"] != "compressor/threshold_db") return;
            if (frame.value("name") == "setAck") ++acks;
            if (frame.value("name") == "requestFailed") ++failures;
        });
        socket.open(QUrl(QString("ws://127.0.0.1:%1/?token=%2").arg(agent.transport.port()).arg(agent.token)));
        if (!runUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000))
            return fail(state, "the page could not connect");
        agent.module->switchToDeviceMode(device.deviceId);
        send({{"op", "__navigated"}, {"page", "device"}, {"deviceId", device.deviceId}, {"ok", true}});
        send({{"op", "uiReady"}, {"page", "device"}, {"deviceId", device.deviceId}});
        agent.routeDevice(device);
        if (!runUntil([&] { return agent.apoLoaded(); }, 30000)) return fail(state, "no session with the effect");
        runUntil([] { return false; }, 500);  // the activation's own sync sets settle
        return true;
    }
    void send(const QJsonObject& frame) {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }
    void set(double value) {
        send({{"op", "set"}, {"page", "device"}, {"deviceId", device.deviceId}, {"path", "compressor/threshold_db"},
              {"value", value}, {"target", "apo"}, {"requestId", QString("bench-%1").arg(++serial)}});
    }

    AgentAssembly agent;
    LogicalDevice device;
    QWebSocket socket;
    int acks = 0;
    int failures = 0;
    int serial = 0;

private:
    static bool fail(benchmark::State& state, const char* why) {
        state.SkipWithError(why);
        return false;
    }
};

void BM_PageRoundTrip(benchmark::State& state) {
    application();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    {
        PageSide page;
        if (!page.open(state)) return;
        int before = 0;
        kavo::bench::measureRoundTrips(
            state,
            [&](int n) {
                before = page.acks + page.failures;
                page.set((n % 2) ? -21.0 : -20.0);
            },
            [&] { return page.acks + page.failures != before; });
        if (page.failures > 0) state.SkipWithError("a set failed");
    }
    qInstallMessageHandler(nullptr);
}
BENCHMARK(BM_PageRoundTrip)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_PageFlood(benchmark::State& state) {
    application();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    {
        PageSide page;
        if (!page.open(state)) return;
        for (auto _ : state) {
            std::vector<long> samples{residentKiB()};
            std::vector<long> heap{heapInUseKiB()};
            int sent = 0;
            QTimer tick;  // ten frames every 10 ms
            QObject::connect(&tick, &QTimer::timeout, [&] {
                for (int i = 0; i < 10; ++i) page.set(-20.0 - double(sent++ % 20));
            });
            QTimer sample;
            QObject::connect(&sample, &QTimer::timeout, [&] {
                samples.push_back(residentKiB());
                heap.push_back(heapInUseKiB());
            });
            tick.start(10);
            sample.start(10000);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            runUntil([&] { return std::chrono::steady_clock::now() >= end; }, 65000);
            tick.stop();
            runUntil([&] { return page.acks + page.failures >= sent; }, 10000);
            samples.push_back(residentKiB());
            heap.push_back(heapInUseKiB());
            state.counters["frames"] = sent;
            state.counters["acks"] = page.acks;
            state.counters["failures"] = page.failures;
            state.counters["rss_first_kib"] = double(samples.at(1));
            state.counters["rss_last_kib"] = double(samples.back());
            state.counters["rss_growth_after_first_kib"] = double(samples.back() - samples.at(1));
            state.counters["rss_max_kib"] = double(*std::max_element(samples.begin(), samples.end()));
            for (std::size_t i = 1; i + 1 < samples.size(); ++i) {
                const QString at = QString::number(i * 10).rightJustified(2, '0');
                state.counters[QString("rss_at_%1s_kib").arg(at).toStdString()] = double(samples[i]);
                state.counters[QString("heap_at_%1s_kib").arg(at).toStdString()] = double(heap[i]);
            }
            state.counters["heap_growth_after_first_kib"] = double(heap.back() - heap.at(1));
        }
    }
    qInstallMessageHandler(nullptr);
}
BENCHMARK(BM_PageFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
