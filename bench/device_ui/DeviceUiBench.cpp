// The device UI module's recurring cost. One scan runs every 800 ms on the agent's GUI thread:
// BM_ScanTenDevices times a whole doScan (simulated discovery, tables, documents, the page
// decision) with ten Taluma M1 attached. BM_IdleAgentCpuShare runs the staged KavoAgent on the
// demo fixture (one device) for 60 s without a page and reports the share of one core it used
// (target: at most 0.5 %).

#include "MicFixture.h"
#include "ModuleConfig.h"

#include "device/DeviceUiModule.h"
#include "plugins/DevicePluginManager.h"
#include "web/IUiTransport.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

namespace {

using namespace kavo;

// A page channel that only takes messages, so the scan runs as it does with a page attached.
class SilentTransport : public web::IUiTransport {
public:
    bool pageConnected() const override { return true; }
    void send(const QJsonObject&) override {}
    void requestNavigate(const QString&, const QUrl&, const QString&) override {}
    void setUiReady(bool) override {}
};

void BM_ScanTenDevices(benchmark::State& state) {
    QTemporaryDir roots;
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "ProgramData"})
        qputenv(name, QDir(roots.path()).filePath(name).toUtf8());
    const QString fixture = QDir(roots.path()).filePath("ten.txt");
    kavo::test::writeMicFixture(fixture, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    DevicePluginManager plugins;
    if (!plugins.initialize(KAVO_PROGRAM_DIR "/plugins/devices", KAVO_PROGRAM_DIR, QUrl("http://127.0.0.1:1/"))) {
        state.SkipWithError("plug-ins not staged");
        return;
    }
    SilentTransport transport;
    device::DeviceUiModule module(&plugins, nullptr, device::createSimulatedPlatformDeviceService(fixture));
    module.setTransport(&transport);
    const device::DeviceUiConfig config =
        kavo::test::moduleConfig(plugins, KAVO_PROGRAM_DIR, QUrl("http://127.0.0.1:1/"), 24 * 3600 * 1000);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    module.start(config);
    module.doScan();  // documents of first sight are loaded and written once
    for (auto _ : state) module.doScan();
    if (module.devices().size() != 10) state.SkipWithError("expected ten devices");
    qInstallMessageHandler(nullptr);
}
BENCHMARK(BM_ScanTenDevices)->Unit(benchmark::kMicrosecond);

qint64 cpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    return fields.size() > 13 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;  // utime, stime
}

void BM_IdleAgentCpuShare(benchmark::State& state) {
    const int seconds = 60;
    for (auto _ : state) {
        QTemporaryDir roots;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"LOCALAPPDATA", "APPDATA", "ProgramData", "XDG_CONFIG_HOME"})
            env.insert(name, QDir(roots.path()).filePath(name));
        const QString runtime = QDir(roots.path()).filePath("runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("KAVO_DEVICE_FIXTURE", KAVO_PROGRAM_DIR "/devices/taluma-m1-demo.json");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess agent;
        agent.setProcessEnvironment(env);
        agent.start(KAVO_PROGRAM_DIR "/KavoAgent", {});
        if (!agent.waitForStarted(5000)) {
            state.SkipWithError("KavoAgent did not start");
            return;
        }
        QThread::sleep(3);  // start-up is not idle time
        const qint64 before = cpuTicks(agent.processId());
        QThread::sleep(seconds);
        const qint64 after = cpuTicks(agent.processId());
        agent.terminate();
        agent.waitForFinished(10000);
        if (before < 0 || after < 0) {
            state.SkipWithError("agent ended early");
            return;
        }
        const double cpuSeconds = double(after - before) / double(::sysconf(_SC_CLK_TCK));
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpuSeconds / seconds;
    }
}
BENCHMARK(BM_IdleAgentCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
