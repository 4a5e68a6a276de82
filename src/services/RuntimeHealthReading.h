#pragma once
// What the route health and its metrics log line read of a "runtimeParams" event's payload.
// The rules are written once over a small view of a JSON object, so the reading is the same
// whether the payload was parsed whole or only scanned.

#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>

namespace kavo::services {

struct RuntimeHealthReading {
    double sampleRateHz = 0;  // 0: none given
    double latencyMs = 0;     // 0: none given
    double inputPeak = -1;
    double bufferMs = 0;
    double cpuLoadPct = 0;
    double rnnoiseMs = 0;
    double eqMs = 0;
    double noiseGateMs = 0;
    double compressorMs = 0;
    QString instanceId;  // trimmed

    bool operator==(const RuntimeHealthReading&) const = default;

    static RuntimeHealthReading fromPayload(const QJsonObject& payload);

    // `Object` offers number(key, fallback) (the member's value when it is a number, else the
    // fallback), contains(key), object(key) (the member's object, else an empty one) and
    // text(key) (the member's string, else an empty one).
    template <class Object>
    static RuntimeHealthReading read(const Object& payload);
};

template <class Object>
RuntimeHealthReading RuntimeHealthReading::read(const Object& payload) {
    RuntimeHealthReading r;
    const Object audio = payload.object(QLatin1StringView("audio"));
    for (const double rate : {payload.number(QLatin1StringView("sampleRateHz"), 0),
                              payload.number(QLatin1StringView("sampleRate"), 0),
                              payload.number(QLatin1StringView("sample_rate"), 0),
                              audio.number(QLatin1StringView("sampleRateHz"), 0),
                              audio.number(QLatin1StringView("sampleRate"), 0)}) {
        if (rate > 0) {
            r.sampleRateHz = rate;
            break;
        }
    }
    const Object delay = payload.object(QLatin1StringView("delay"));
    const double total = delay.number(QLatin1StringView("totalMs"), 0);
    r.latencyMs = total > 0 ? total : payload.number(QLatin1StringView("delay_total"), 0);
    const Object meter = payload.object(QLatin1StringView("meter"));
    r.inputPeak = meter.contains(QLatin1StringView("inputPeak")) ? meter.number(QLatin1StringView("inputPeak"), -1)
                                                                 : payload.number(QLatin1StringView("input_peak"), -1);
    r.bufferMs = delay.number(QLatin1StringView("bufferMs"), 0);
    r.cpuLoadPct = delay.number(QLatin1StringView("cpuLoadPct"), 0);
    const Object stages = delay.object(QLatin1StringView("stages"));
    r.rnnoiseMs = stages.number(QLatin1StringView("rnnoiseMs"), 0);
    r.eqMs = stages.number(QLatin1StringView("eqMs"), 0);
    r.noiseGateMs = stages.number(QLatin1StringView("noiseGateMs"), 0);
    r.compressorMs = stages.number(QLatin1StringView("compressorMs"), 0);
    r.instanceId = payload.text(QLatin1StringView("instanceId")).trimmed();
    return r;
}

}  // namespace kavo::services
