// A live set's round trip through ApoBridgeService to the real effect and back: from the
// call of set() to its responseReceived, with KavoAudioEngine running the stream effect (and
// its chain, in real time) on a simulated microphone. Each set changes the value, so none is
// skipped as already acknowledged. Prints the median, the 99th percentile and the worst trip.
// Argument 0: no parameter file, the chain bypassed; 1: every unit of the chain on, so a live
// set also waits for the audio thread's block to leave the effect's state lock.
// The agent's log lines are discarded here: the trip, not the file logger, is measured.

#include "AudioEngineProcess.h"
#include "RoundTrips.h"
#include "TempRoots.h"

#include "services/ApoBridgeService.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using kavo::bench::runUntil;
using kavo::services::ApoBridgeService;

constexpr const char* kEndpointId = "{0.0.1.00000000}.{5e2c7a90-1d3b-4c8e-9f60-2a4b6c8d0e1f}";
constexpr const char* kGuid = "{5E2C7A90-1D3B-4C8E-9F60-2A4B6C8D0E1F}";

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "services_bridge_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// An apo_params.json that switches every unit of the chain on.
void writeEveryUnitOn(const std::filesystem::path& programData) {
    QJsonObject params{{"APO", QJsonObject{{"enable", 1}}}};
    for (const char* section : {"EqChain", "noise_gate", "compressor", "de_popper", "de_esser", "auto_gain", "ir_reverb",
                                "reverb_compressor", "limiter", "Rnnoise"})
        params.insert(section, QJsonObject{{"enable", 1}});
    const auto folder = programData / "Kavo" / "TalumaM1";
    std::filesystem::create_directories(folder);
    QFile file(QString::fromStdString((folder / "apo_params.json").string()));
    if (file.open(QIODevice::WriteOnly)) file.write(QJsonDocument(params).toJson());
}

void BM_SetRoundTrip(benchmark::State& state) {
    application();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    kavo::test::TempRoots roots;
    kavo::test::AudioEngineProcess engine;
    kavo::test::AudioEngineProcess::useSimulatedEndpoint(roots.base() / "devices.json", kEndpointId);
    if (state.range(0) == 1) writeEveryUnitOn(roots.programData());
    if (!engine.start({"--capture", kGuid, "--capture-ms", "600000"})) {
        state.SkipWithError("KavoAudioEngine did not start");
        return;
    }
    ApoBridgeService service;
    bool established = false;
    int answers = 0, failures = 0;
    QObject::connect(&service, &ApoBridgeService::handshakeStateChanged,
                     [&](const QString&, const QString&, bool any, const QString&, const QString&) { established = any; });
    QJsonObject lastResult;
    QObject::connect(&service, &ApoBridgeService::responseReceived,
                     [&](const QString&, const QString&, const QString&, const QString&, const QString&,
                         const QJsonObject& result) {
                         lastResult = result;
                         ++answers;
                     });
    QObject::connect(&service, &ApoBridgeService::requestFailed, [&] { ++failures; });
    service.setExpectedRoutes(QJsonArray{QJsonObject{{"deviceKey", "TalumaM1"}, {"endpointId", kEndpointId}}});
    if (!runUntil([&] { return established; }, 15000)) {
        state.SkipWithError("no session with the effect");
        return;
    }

    // The chain runs as the argument asks (the noise suppressor stands for every unit).
    service.get("TalumaM1", kEndpointId, "rnnoise/enable", 800);
    if (!runUntil([&] { return answers == 1; }, 5000) ||
        lastResult.value("value").toVariant().toBool() != (state.range(0) == 1)) {
        state.SkipWithError("the effect's chain is not in the state asked for");
        return;
    }

    int before = 0;
    kavo::bench::measureRoundTrips(
        state,
        [&](int n) {
            before = answers + failures;
            service.set("TalumaM1", kEndpointId, "compressor/threshold_db", (n % 2) ? -21.0 : -20.0, 800);
        },
        [&] { return answers + failures != before; });
    if (failures > 0) state.SkipWithError("a set failed");
    qInstallMessageHandler(nullptr);
}
BENCHMARK(BM_SetRoundTrip)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
