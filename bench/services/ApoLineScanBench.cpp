// What the agent spends on one "runtimeParams" line of the effect while no page reads it: the
// scan and the health reading, against parsing the line whole and reading the same from it.
// The line is one the engine wrote for the demo's stream.

#include "services/ApoLineScan.h"
#include "services/RuntimeHealthReading.h"

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using kavo::services::RuntimeHealthReading;

// Two benchmarks draw a RuntimeHealthReading from the same stored line by different routes: one
// scans the line and reads the payload it found, the other builds the full JSON tree and looks the
// payload up. Both consume the same field and count the same bytes, so their times and throughputs
// compare directly. The line is built once at program start, outside the timing. Its raw string
// pieces are joined with nothing between them and break in the middle of keys and values, so a
// character added at a join becomes part of the JSON.
const QByteArray kLine =
    R"({"deviceKey":"TalumaM1","endpointId":"{3D9B2E41-7C5A-4F18-B2E6-0A1C9D8E7F60}","instanceId":"iid-10943-11)"
    R"(047-1798377896386","name":"runtimeParams","payload":{"auto_gain":{"current_gain_db":0.0,"desired_gain_db)"
    R"(":0.0,"enable":0,"fast_drop_active":0,"frozen":1,"input_confidence":0.0,"input_level_db":-120.0,"input_n)"
    R"(oise_floor_db":-60.0,"instant_desired_gain_db":0.0,"noise_floor_db":-75.0,"noise_guard_active":0,"peak_g)"
    R"(uard_active":0,"speech_confidence":0.0,"speech_level_db":-120.0,"voice_confidence":0.0},"channel_probe":)"
    R"({"in_l_db":-54.24067306518555,"in_r_db":-54.24067306518555,"out_l_db":-89.05074310302734,"out_r_db":-89.)"
    R"(05074310302734},"de_esser":{"confidence":0.0,"detector_db":-240.0,"enable":0,"gain_reduction_db":0.0,"re)"
    R"(lative_db":0.0,"score_db":0.0,"slow_db":-240.0,"voice_db":-240.0},"de_popper":{"confidence":0.0,"enable")"
    R"(:0,"fast_db":-240.0,"gain_reduction_db":0.0,"pop_score_db":0.0,"relative_db":0.0,"slow_db":-240.0,"trans)"
    R"(ient_db":0.0,"voice_db":-240.0},"delay":{"bufferMs":10.0,"cpuLoadPct":9.3,"stages":{"autoGainMaxMs":0.0,)"
    R"("autoGainMs":0.0,"compressorMaxMs":0.01,"compressorMs":0.0,"deEsserMaxMs":0.0,"deEsserMs":0.0,"dePopperM)"
    R"(axMs":0.0,"dePopperMs":0.0,"eqMaxMs":0.02,"eqMs":0.01,"irReverbMaxMs":0.0,"irReverbMs":0.0,"limiterMaxMs)"
    R"(":0.03,"limiterMs":0.01,"noiseGateMaxMs":0.06,"noiseGateMs":0.01,"reverbCompressorMaxMs":0.0,"reverbComp)"
    R"(ressorMs":0.0,"rnnoiseMaxMs":1.06,"rnnoiseMs":0.88},"streamFs":48000,"totalMaxMs":1.13,"totalMs":0.93,"v)"
    R"(alidFrames":480},"delay_ms":0.93,"delay_total":0.93,"deviceKey":"TalumaM1","endpointId":"{3D9B2E41-7C5A-)"
    R"(4F18-B2E6-0A1C9D8E7F60}","input_peak":41,"instanceId":"iid-10943-11047-1798377896386","ir_reverb":{"enab)"
    R"(le":0,"latency_ms":0.0,"tail_ms":80.0,"tap_count":8,"wet_peak_db":-120.0},"limiter":{"enable":1,"gain_re)"
    R"(duction_db":0.0,"latency_ms":2.0},"meter":{"inputPeak":41.0,"outputPeak":41.0},"micTest":{"captureId":"")"
    R"(,"ch":0,"dropped":0,"frames":0,"fs":0,"state":"idle"},"noise_gate":{"effective_threshold_db":-33.7588272)"
    R"(09472656,"enable":1,"env_db":-26.590566635131836,"gain_db":0.0,"gate_open":1,"noise_floor_db":-43.713287)"
    R"(353515625},"processing_order":["de_popper","Rnnoise","EqChain","de_esser","noise_gate","auto_gain","comp)"
    R"(ressor","reverb_compressor","ir_reverb","limiter"],"reverb_compressor":{"direct_db":-120.0,"enable":0,"g)"
    R"(ain_reduction_db":0.0,"high_reduction_db":0.0,"latency_ms":32.0,"learning_gate":0.0,"low_reduction_db":0)"
    R"(.0,"mid_reduction_db":0.0,"noise_floor_db":-120.0,"residual_tail_confidence":0.0,"room_db":-120.0,"tail_)"
    R"(confidence":0.0,"tail_score_db":-120.0,"target_reduction_db":0.0,"voice_protect":0.0},"rnnoise":{"enable)"
    R"(":1,"vad_probability":0.007869213819503784,"vad_smooth":0.2046097218990326},"schemaVersion":2,"streamRol)"
    R"(e":"unknown"},"schemaVersion":2,"sessionId":"sid-1798377896387-1","timestamp":1798377901076,"type":"even)"
    R"(t"}
)";

// The ScannedLine lives outside the loop and is filled again on each pass, so constructing it is
// not part of the per-line cost. The payload it holds is then wrapped in a ScannedObject for the
// reading.
void BM_RuntimeLineScanned(benchmark::State& state) {
    kavo::services::ScannedLine scanned;
    for (auto _ : state) {
        bool refused = false;
        // A line that is not taken marks the run as failed, so that an early refusal cannot pass
        // for a fast scan.
        if (!kavo::services::scanApoLine(kLine, scanned)) state.SkipWithError("the line was not taken");
        const RuntimeHealthReading reading =
            RuntimeHealthReading::read(kavo::services::ScannedObject(scanned.payload, &refused));
        // Without a visible use of the result the compiler could drop work whose outcome nobody
        // reads.
        benchmark::DoNotOptimize(reading.latencyMs);
    }
    // Turns the iteration count into bytes per second: 1,000 passes over a 3,000-byte line would
    // count as 3,000,000 bytes.
    state.SetBytesProcessed(state.iterations() * kLine.size());
}
BENCHMARK(BM_RuntimeLineScanned);

// The document and its objects are local to the loop body, so each pass pays for building the tree
// and for freeing it again.
void BM_RuntimeLineParsedWhole(benchmark::State& state) {
    for (auto _ : state) {
        // fromJson builds every member of the line, including those the reading does not use.
        // Input that is not valid JSON gives a null document, whose object() is empty.
        const QJsonObject message = QJsonDocument::fromJson(kLine).object();
        const RuntimeHealthReading reading =
            RuntimeHealthReading::fromPayload(message.value(QLatin1StringView("payload")).toObject());
        benchmark::DoNotOptimize(reading.latencyMs);
    }
    state.SetBytesProcessed(state.iterations() * kLine.size());
}
BENCHMARK(BM_RuntimeLineParsedWhole);

}  // namespace
