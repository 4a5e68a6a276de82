// The whole product on one machine, driven from a real browser (QtWebEngine, offscreen): the
// staged KavoAgent with its plug-ins and the staged engine stand-in KavoAudioEngine, whose
// KavoAPO runs on the simulated Taluma M1 only because the agent's endpoint activator holds a
// stream on it. The picker lists the microphone, the device page opens, an EQ band's gain and
// the compressor's threshold are changed on the page; the processed stream has changed within
// 100 ms of stream time after the page got the effect's setAck, the change is on disk once the
// save window has passed, and after every program was restarted the page shows the values and
// the effect still applies them; the processed stream has no hole in the second after each
// change (its save included); a mic test records and renders.
//
// The stream is measured on the engine's monitor files (the capture before and after the
// effect, written period by period): a thread samples the processed file's length against the
// wall clock, which the page's Date.now() shares, so the moment the page received its setAck
// is a position in the stream.
#include "AudioEngineProcess.h"
#include "BrowserTestSupport.h"
#include "StagedProgram.h"

#include "apo/host/WavFile.h"
#include "common/JsonFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

namespace {

using namespace kavo;
using kavo::test::evaluate;
using kavo::test::q;
using kavo::test::StagedProgram;
using kavo::test::waitFor;
namespace fs = std::filesystem;

constexpr double kRate = 48000;
constexpr int kBand = 3;  // the default EQ's 1 kHz peaking band (gain 0 dB, Q 1)

double epochMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Records, in every page the profile opens, when each setAck (the plug-in's answer and the
// effect's event) and the effect's first live values arrived, by the page's own clock.
QWebEngineScript ackRecorder() {
    QWebEngineScript script;
    script.setName("kavo-ack-recorder");
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(R"JS(
(function () {
  var Native = window.WebSocket;
  window.__kavoAcks = [];
  window.__kavoLive = false;
  function Recording(url, protocols) {
    var socket = protocols === undefined ? new Native(url) : new Native(url, protocols);
    socket.addEventListener("message", function (e) {
      var at = Date.now();
      var m;
      try { m = JSON.parse(e.data); } catch (x) { return; }
      if (m.op === "setAck") window.__kavoAcks.push({ at: at, path: String(m.path), ok: !!m.ok, effect: false });
      if (m.op === "event" && m.name === "setAck" && m.payload) window.__kavoAcks.push({ at: at, path: String(m.payload.path), ok: true, effect: true });
      if (m.op === "event" && m.name === "runtimeParams") window.__kavoLive = true;
    });
    return socket;
  }
  Recording.prototype = Native.prototype;
  ["CONNECTING", "OPEN", "CLOSING", "CLOSED"].forEach(function (k) { Recording[k] = Native[k]; });
  window.WebSocket = Recording;
})();
)JS");
    return script;
}

// Where the samples of a WAV file begin: after its "data" chunk's head (0: not there yet).
std::uintmax_t dataOffset(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::string head(256, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    const auto at = head.substr(0, std::size_t(in.gcount())).find("data");
    return at == std::string::npos ? 0 : at + 8;
}

// The processed monitor's length over wall-clock time.
class StreamClock {
public:
    explicit StreamClock(fs::path wav) : wav_(std::move(wav)), thread_([this] { run(); }) {}
    ~StreamClock() {
        stop_ = true;
        thread_.join();
    }
    // Frames in the file at epoch millisecond `ms`, between the samples around it; nullopt
    // outside what was sampled.
    std::optional<double> framesAt(double ms) const {
        std::lock_guard lock(mutex_);
        const auto after = std::find_if(samples_.begin(), samples_.end(), [&](const auto& s) { return s.first >= ms; });
        if (after == samples_.end() || after == samples_.begin()) return std::nullopt;
        const auto before = after - 1;
        const double span = after->first - before->first;
        return before->second + (span > 0 ? (ms - before->first) / span * (after->second - before->second) : 0);
    }
    double frames() const {
        std::lock_guard lock(mutex_);
        return samples_.empty() ? 0 : samples_.back().second;
    }
    double lastSampleAt() const {
        std::lock_guard lock(mutex_);
        return samples_.empty() ? 0 : samples_.back().first;
    }

private:
    void run() {
        constexpr double frameBytes = 2 * sizeof(float);  // stereo float
        std::uintmax_t header = 0;
        while (!stop_) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(wav_, ec);
            if (!ec && header == 0) header = dataOffset(wav_);
            if (!ec && header > 0 && size >= header) {
                std::lock_guard lock(mutex_);
                samples_.emplace_back(epochMs(), double((size - header) / std::uintmax_t(frameBytes)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    fs::path wav_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<double, double>> samples_;  // epoch ms, frames
    std::thread thread_;
};

// Energies of one 20 ms stretch (hop 10 ms: stretch i begins at frame 480 i) of the left
// channel before and after the effect: in all, around the band's 1 kHz and in a reference
// region at 200-400 Hz.
constexpr std::size_t kLength = 960, kHop = 480;
struct Stretch {
    double in = 0, out = 0, inBand = 0, outBand = 0, inRef = 0, outRef = 0;
    bool voiced = false;  // the voice, not a pause between syllables, where the ratios are noise
    // What the effect does to the band beside the reference: the EQ band's gain, whatever the
    // broadband units (compressor, limiter) do at the same time.
    double bandDb() const { return 10 * std::log10((outBand / inBand) / (outRef / inRef)); }
    // What the effect does to the level: here the compressor's gain.
    double levelDb() const { return 10 * std::log10(out / in); }
};
using Measure = double (Stretch::*)() const;

std::vector<Stretch> stretches(const host::WavAudio& in, const host::WavAudio& out) {
    const std::size_t frames = std::min(in.frames(), out.frames());
    std::vector<double> hann(kLength);
    for (std::size_t n = 0; n < kLength; ++n) hann[n] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kLength);
    const auto energy = [&](const std::vector<float>& x, std::size_t at, std::initializer_list<double> freqs) {
        double sum = 0;
        for (double f : freqs) {
            std::complex<double> acc;
            for (std::size_t n = 0; n < kLength; ++n)
                acc += hann[n] * double(x[(at + n) * 2]) * std::polar(1.0, -2 * std::numbers::pi * f * double(n) / kRate);
            sum += std::norm(acc);
        }
        return sum;
    };
    std::vector<Stretch> all;
    for (std::size_t at = 0; at + kLength <= frames; at += kHop) {
        Stretch s;
        for (std::size_t n = at; n < at + kLength; ++n) {
            s.in += double(in.samples[n * 2]) * in.samples[n * 2];
            s.out += double(out.samples[n * 2]) * out.samples[n * 2];
        }
        s.inBand = energy(in.samples, at, {850, 900, 950, 1000, 1050, 1100, 1150});
        s.outBand = energy(out.samples, at, {850, 900, 950, 1000, 1050, 1100, 1150});
        s.inRef = energy(in.samples, at, {200, 250, 300, 350, 400});
        s.outRef = energy(out.samples, at, {200, 250, 300, 350, 400});
        all.push_back(s);
    }
    double loudest = 0, band = 0, ref = 0;
    for (const Stretch& x : all) loudest = std::max(loudest, x.in), band = std::max(band, x.inBand), ref = std::max(ref, x.inRef);
    for (Stretch& x : all)
        x.voiced = x.in > 0.1 * loudest && x.inBand > 0.05 * band && x.inRef > 0.05 * ref && x.out > 0 && x.outBand > 0 &&
                   x.outRef > 0;
    return all;
}

std::size_t stretchAt(double frame) { return frame <= 0 ? 0 : std::size_t(frame / kHop); }
double endOf(std::size_t i) { return double(i * kHop + kLength); }

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double medianOf(const std::vector<Stretch>& s, Measure measure, double fromFrame, double toFrame) {
    std::vector<double> values;
    for (std::size_t i = stretchAt(fromFrame); i < s.size() && endOf(i) <= toFrame; ++i)
        if (s[i].voiced) values.push_back((s[i].*measure)());
    return median(values);
}

// The voice's syllables repeat; within one the effect's dynamics units act differently at the
// onset than later on. So a stretch is compared with the stretch one syllable period earlier,
// the lag (0.1 to 0.6 s) at which the input's level pattern over the two seconds before `end`
// repeats best.
std::size_t syllablePeriod(const std::vector<Stretch>& s, std::size_t end) {
    std::size_t best = 0;
    double bestDistance = INFINITY;
    const std::size_t from = end > 200 ? end - 200 : 0;
    for (std::size_t lag = 10; lag <= 60; ++lag) {
        double distance = 0;
        int n = 0;
        for (std::size_t i = std::max(from, lag); i < end && i < s.size(); ++i, ++n)
            distance += std::abs(10 * std::log10((s[i].in + 1e-12) / (s[i - lag].in + 1e-12)));
        if (n > 50 && distance / n < bestDistance) bestDistance = distance / n, best = lag;
    }
    return best;
}

// Whether stretch `i` is voice that can be compared with its place one period earlier, voice
// as well and showing the stream as it was before frame `before`.
bool comparable(const std::vector<Stretch>& s, std::size_t i, std::size_t period, double before) {
    return i < s.size() && i >= period && s[i].voiced && s[i - period].voiced && endOf(i - period) <= before;
}

// Whether the first two comparable stretches from `i` on lie at least `stepDb` (signed) away
// from their places one period earlier.
bool changedFrom(const std::vector<Stretch>& s, std::size_t i, std::size_t period, Measure measure, double stepDb,
                 double before) {
    int found = 0;
    for (; i < s.size() && found < 2; ++i) {
        if (!comparable(s, i, period, before)) continue;
        if (((s[i].*measure)() - (s[i - period].*measure)()) * (stepDb > 0 ? 1 : -1) < std::abs(stepDb)) return false;
        ++found;
    }
    return found == 2;
}

// A hole in the processed stream between frames `from` and `to`, described, or empty: a run of
// exact zeros of 1 ms or more (the input always carries its noise floor), a period (10 ms, as
// the engine runs the effect) that left the effect as it came in, or a stretch of voice whose
// gain falls 10 dB below that of both its neighbours 20 ms away.
std::string holeIn(const host::WavAudio& in, const host::WavAudio& out, double from, double to) {
    const std::size_t first = std::size_t(std::max(0.0, from)), last = std::min(std::size_t(to), out.frames());
    for (std::size_t c = 0; c < 2; ++c) {
        std::size_t run = 0;
        for (std::size_t f = first; f < last; ++f) {
            run = out.samples[f * 2 + c] == 0.0f ? run + 1 : 0;
            if (run == std::size_t(kRate / 1000))
                return "exact zeros from " + std::to_string(int((f + 1 - run - from) / kRate * 1000)) + " ms";
        }
    }
    for (std::size_t at = first / kHop * kHop; at + kHop <= last && at + kHop <= in.frames(); at += kHop)
        if (std::equal(in.samples.begin() + std::ptrdiff_t(at * 2), in.samples.begin() + std::ptrdiff_t((at + kHop) * 2),
                       out.samples.begin() + std::ptrdiff_t(at * 2)))
            return "a period left unprocessed at " + std::to_string(int((double(at) - from) / kRate * 1000)) + " ms";
    const auto all = stretches(in, out);
    for (std::size_t i = stretchAt(from) + 2; i + 2 < all.size() && endOf(i) <= to; ++i) {
        if (!all[i].voiced || !all[i - 2].voiced || !all[i + 2].voiced) continue;
        const double gain = all[i].levelDb(), around = std::min(all[i - 2].levelDb(), all[i + 2].levelDb());
        if (gain < around - 10)
            return "a dip of " + std::to_string(int(around - gain)) + " dB at " +
                   std::to_string(int((double(i * kHop) - from) / kRate * 1000)) + " ms";
    }
    return {};
}

class WholeRoad : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"KAVO_DISABLE_APO_BRIDGE", "KAVO_DISABLE_APO_MULTI_BRIDGE", "KAVO_ENABLE_APO_MULTI_BRIDGE",
                                 "KAVO_DEBUG_DISABLE_APO_ACTIVATOR"})
            qunsetenv(name);
        // The engine and the agent see the same simulated microphone; the engine's sound-server
        // layer looks for a server in this test's runtime folder only.
        setenv("KAVO_DEVICE_FIXTURE", (program.dir / "devices/taluma-m1-demo.json").c_str(), 1);
        setenv("PULSE_SERVER", (program.roots.runtime() / "pulse" / "native").c_str(), 1);
        profile.scripts()->insert(ackRecorder());
        view.setPage(new QWebEnginePage(&profile, &view));
        view.resize(1100, 900);
        view.show();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "agent log:\n" << program.log("agent").toStdString() << "engine log:\n"
                                    << kavo::test::readText(q(engineLog())).toStdString();
        engine.stop();
        unsetenv("KAVO_DEVICE_FIXTURE");
        unsetenv("PULSE_SERVER");
    }

    fs::path engineLog() const { return program.roots.base() / "engine.log"; }
    fs::path processed(int run) const { return program.roots.base() / ("processed-" + std::to_string(run) + ".wav"); }
    fs::path input(int run) const { return program.roots.base() / ("input-" + std::to_string(run) + ".wav"); }
    fs::path apoParams() const { return program.roots.programData() / "Kavo/TalumaM1/apo_params.json"; }

    bool startEngine(int run) {
        return engine.start({"--log", engineLog().string(), "--monitor", processed(run).string(), "--monitor-input",
                             input(run).string()});
    }
    QProcess& startAgent() {
        QProcessEnvironment env = program.environment();
        env.insert("PULSE_SERVER", q(program.roots.runtime() / "pulse" / "native"));
        return program.start("KavoAgent", {"--console"}, env);  // its log on standard error
    }

    QString text(const QString& script) { return evaluate(view, script).toString(); }
    bool showing(const char* path) { return view.url().path() == path; }

    // From the start page to the device page, with the effect's live values arriving.
    void openDevicePage(const kavo::test::EndpointValues& agent) {
        view.load(agent.startUrl());
        ASSERT_TRUE(waitFor([&] { return showing(StagedProgram::kPickerPath); }, 60000)) << view.url().toString().toStdString();
        ASSERT_TRUE(waitFor([&] { return text("String(document.querySelectorAll('#devices li').length)") == "1"; }, 30000));
        EXPECT_TRUE(text("document.querySelector('#devices li .detail').textContent").contains("Taluma M1"));
        evaluate(view, "document.querySelector('#devices li button.open').click()");
        ASSERT_TRUE(waitFor([&] { return showing(StagedProgram::kDevicePath); }, 30000)) << view.url().toString().toStdString();
        ASSERT_TRUE(waitFor([&] {
            return text("String(!!document.getElementById('page') && !document.getElementById('page').disabled && "
                        "!!document.querySelector('#bands tr[data-band=\"3\"] [data-field=gainDb]') && "
                        "!!document.getElementById('c-compressor-threshold_db') && window.__kavoLive)") == "true";
        }, 60000)) << "the device page did not get the effect's live values";
    }

    struct Sent {
        double sentAt = 0;     // epoch ms, the page's clock
        double ackAt = 0;      // the effect's setAck event: the value is applied
        double answerAt = 0;   // the plug-in's answer to the page's set
    };
    // Sets a control of the page as the user would and waits for the page's setAcks of it.
    Sent change(const QString& selector, const QString& value, const QString& pathSuffix) {
        Sent sent;
        sent.sentAt = evaluate(view, QString("(function () { var e = document.querySelector('%1'); e.value = '%2';"
                                             " var at = Date.now(); e.dispatchEvent(new Event('change')); return at; })()")
                                         .arg(selector, value))
                          .toDouble();
        const auto firstAck = [&](bool effect) {
            return QString("(function () { var t = 0; window.__kavoAcks.forEach(function (a) {"
                           " if (a.ok && a.effect === %1 && a.at >= %2 && a.path.endsWith('%3') && (!t || a.at < t)) t = a.at; });"
                           " return t; })()")
                .arg(effect ? "true" : "false")
                .arg(sent.sentAt, 0, 'f', 0)
                .arg(pathSuffix);
        };
        waitFor([&] { return (sent.ackAt = evaluate(view, firstAck(true)).toDouble()) > 0; }, 30000);
        sent.answerAt = evaluate(view, firstAck(false)).toDouble();
        return sent;
    }

    // The measure over the second before the page sent the change and between 100 and 600 ms
    // after the effect's setAck; where the first changed stretch (by `stepDb` against the same
    // place a syllable earlier, and the next one as well) ends, and whether that is within 100 ms
    // of stream after the ack (if the voice paused all that time, nothing could be measured: then
    // the first voice after it must be changed).
    struct Step {
        double before = NAN, after = NAN, firstChangeMs = NAN;
        bool changedWithin100Ms = false;
        std::string trace;  // "<ms from the ack>:<dB>/<dB a period earlier>" around it
    };
    Step measureStep(int run, const StreamClock& clock, const Sent& sent, Measure measure, double stepDb) {
        Step step;
        EXPECT_TRUE(waitFor([&] { return clock.lastSampleAt() > sent.ackAt + 700; }, 30000));
        const std::optional<double> sentFrame = clock.framesAt(sent.sentAt);
        const std::optional<double> ackFrame = clock.framesAt(sent.ackAt);
        EXPECT_TRUE(sentFrame && ackFrame) << "the stream was not running when the page sent and got its answer";
        if (!sentFrame || !ackFrame) return step;
        EXPECT_TRUE(waitFor([&] { return clock.frames() > *ackFrame + 0.7 * kRate; }, 30000));
        host::WavAudio in, out;
        EXPECT_TRUE(host::readWav(input(run), in) && host::readWav(processed(run), out));
        const auto all = stretches(in, out);
        const std::size_t period = syllablePeriod(all, stretchAt(*sentFrame - kLength));
        EXPECT_GT(period, 0u) << "no syllable period in the input";
        step.before = medianOf(all, measure, *sentFrame - 1.0 * kRate, *sentFrame);
        step.after = medianOf(all, measure, *ackFrame + 0.1 * kRate, *ackFrame + 0.6 * kRate);
        // The periodic reference holds before the change: else a change could be a mismatch.
        EXPECT_FALSE(changedFrom(all, stretchAt(*sentFrame - 0.6 * kRate), period, measure, std::abs(stepDb) / 2,
                                 *sentFrame - 0.1 * kRate) ||
                     changedFrom(all, stretchAt(*sentFrame - 0.6 * kRate), period, measure, -std::abs(stepDb) / 2,
                                 *sentFrame - 0.1 * kRate))
            << "the stream before the change does not repeat with the syllables";
        const double bound = *ackFrame + 0.1 * kRate;
        bool measurable = false;
        for (std::size_t i = stretchAt(*sentFrame); i < all.size() && endOf(i) <= bound + kLength; ++i) {
            if (!comparable(all, i, period, *sentFrame)) continue;
            measurable = measurable || endOf(i) <= bound;
            if (std::isnan(step.firstChangeMs) && changedFrom(all, i, period, measure, stepDb, *sentFrame))
                step.firstChangeMs = (endOf(i) - *ackFrame) / kRate * 1000;
        }
        // Changed by the bound, or, where the voice paused until then, at the first voice after it.
        step.changedWithin100Ms = step.firstChangeMs <= 100 ||
                                  (!measurable && changedFrom(all, stretchAt(bound), period, measure, stepDb, *sentFrame));
        for (std::size_t i = stretchAt(*sentFrame - 0.3 * kRate); i < all.size() && endOf(i) < *ackFrame + 0.7 * kRate; ++i)
            if (all[i].voiced && i >= period && all[i - period].voiced)
                step.trace += std::to_string(int((endOf(i) - *ackFrame) / kRate * 1000)) + ":" +
                              std::to_string(int(std::lround((all[i].*measure)()))) + "/" +
                              std::to_string(int(std::lround((all[i - period].*measure)()))) + " ";
        std::cout << "before " << step.before << " dB, after " << step.after << " dB; first changed stretch ends "
                  << step.firstChangeMs << " ms after the effect's setAck (the plug-in's answer came "
                  << sent.ackAt - sent.answerAt << " ms before it; syllable period " << period * kHop / kRate * 1000
                  << " ms)" << std::endl;
        return step;
    }

    // Waits until a syllable begins on the capture (the input monitor's last 20 ms rising out of
    // a pause), so that a change made now meets the voice rather than a pause.
    bool waitForSyllable(int run) {
        host::WavAudio so_far;
        if (!host::readWav(input(run), so_far)) return false;
        double loudest = 0;
        for (const Stretch& x : stretches(so_far, so_far)) loudest = std::max(loudest, x.in);
        const std::streamoff header = std::streamoff(dataOffset(input(run)));
        const auto lastStretch = [&] {
            std::ifstream file(input(run), std::ios::binary | std::ios::ate);
            const std::streamoff size = file.tellg();
            const std::streamoff frameBytes = 2 * sizeof(float), bytes = std::streamoff(kLength) * frameBytes;
            if (header == 0 || size < header + bytes) return 0.0;
            std::vector<float> tail(kLength * 2);
            file.seekg(size - (size - header) % frameBytes - bytes);
            file.read(reinterpret_cast<char*>(tail.data()), bytes);
            double energy = 0;
            for (std::size_t n = 0; n < kLength; ++n) energy += double(tail[n * 2]) * tail[n * 2];
            return energy;
        };
        bool paused = false;
        return waitFor([&] {
            const double energy = lastStretch();
            paused = paused || energy < 0.01 * loudest;
            return paused && energy > 0.02 * loudest;
        }, 10000);
    }

    // A hole in the processed stream in the second after the page made the change (empty: none).
    std::string holeAfter(int run, const StreamClock& clock, const Sent& sent) {
        const std::optional<double> from = clock.framesAt(sent.sentAt);
        if (!from) return "the stream was not running when the page made the change";
        if (!waitFor([&] { return clock.frames() > *from + 1.1 * kRate; }, 30000)) return "the stream stopped";
        host::WavAudio in, out;
        if (!host::readWav(input(run), in) || !host::readWav(processed(run), out)) return "the monitors cannot be read";
        return holeIn(in, out, *from, *from + kRate);
    }

    // When the parameter file the effect reads first held `holds`, in epoch ms.
    double savedAt(const std::function<bool(const QJsonObject&)>& holds) {
        EXPECT_TRUE(waitFor([&] { return holds(readJsonObject(q(apoParams()))); }, 10000)) << "not on disk";
        return double(QFileInfo(q(apoParams())).lastModified().toMSecsSinceEpoch());
    }

    void screenshot(const char* name) {
        waitFor([] { return false; }, 300);  // let the page finish drawing
        const QString shot = QDir(qEnvironmentVariable("KAVO_SCREENSHOT_DIR", QDir::tempPath())).filePath(name);
        view.grab().toImage().save(shot);
        std::cout << "screenshot: " << shot.toStdString() << std::endl;
    }

    StagedProgram program;
    kavo::test::AudioEngineProcess engine;
    QWebEngineProfile profile;
    QWebEngineView view;
};

bool bandGain(const QJsonObject& params, double gain) {
    return params.value("EqChain").toObject().value("bands").toArray().at(kBand).toObject().value("gainDb").toDouble(NAN) == gain;
}
bool threshold(const QJsonObject& params, double db) {
    return params.value("compressor").toObject().value("threshold_db").toDouble(NAN) == db;
}

TEST_F(WholeRoad, APageChangeReachesTheStreamIsSavedAndSurvivesARestartOfEveryProgram) {
    // The agent first: its activator keeps trying until the engine serves its capture socket.
    QProcess& firstAgent = startAgent();
    const kavo::test::EndpointValues agent = program.waitForEndpoint();
    ASSERT_GT(agent.wsPort, 0);
    ASSERT_TRUE(startEngine(1));
    auto clock = std::make_unique<StreamClock>(processed(1));
    // Nothing but the agent opens a stream here: the monitor grows once the activator holds one.
    ASSERT_TRUE(waitFor([&] { return clock->frames() > 0.2 * kRate; }, 60000)) << "no stream on the engine";

    openDevicePage(agent);
    screenshot("e2e-device-page.png");
    ASSERT_TRUE(waitFor([&] { return clock->frames() > 3.0 * kRate; }, 30000));  // a stretch to compare with

    const QString band = QString("#bands tr[data-band=\"%1\"] [data-field=gainDb]").arg(kBand);
    ASSERT_TRUE(waitForSyllable(1));
    const Sent eq = change(band, "24", QString("bands/%1/gainDb").arg(kBand));
    ASSERT_GT(eq.ackAt, 0) << "no setAck for the EQ band";
    std::cout << "EQ band: ";
    const Step eqStep = measureStep(1, *clock, eq, &Stretch::bandDb, 10);
    EXPECT_TRUE(eqStep.changedWithin100Ms) << "the EQ band's gain had not changed 100 ms after the setAck: " << eqStep.trace;
    EXPECT_GT(eqStep.after - eqStep.before, 15);
    // The save window is 300 ms from the change; the slack is the timer's, the write's and this
    // test's polling delay on a machine busy with other tests (676 ms was seen once), wide enough
    // to tell a save in its window from one that waits for anything else.
    const double eqSavedAt = savedAt([](const QJsonObject& p) { return bandGain(p, 24); });
    std::cout << "EQ band on disk " << eqSavedAt - eq.sentAt << " ms after the change" << std::endl;
    EXPECT_LE(eqSavedAt - eq.sentAt, 300 + 1500);
    // The save is not heard: the effect has the value already and is not told of the file.
    EXPECT_EQ(holeAfter(1, *clock, eq), "") << "in the second after the EQ change";
    // The next change is compared with a stream that has settled, a syllable period and more.
    ASSERT_TRUE(waitFor([&] { return clock->lastSampleAt() > eqSavedAt + 1500; }, 30000));

    ASSERT_TRUE(waitForSyllable(1));
    const Sent comp = change("#c-compressor-threshold_db", "-60", "compressor/threshold_db");
    ASSERT_GT(comp.ackAt, 0) << "no setAck for the compressor threshold";
    std::cout << "compressor threshold, level: ";
    const Step compStep = measureStep(1, *clock, comp, &Stretch::levelDb, -4);
    EXPECT_TRUE(compStep.changedWithin100Ms) << "the level had not changed 100 ms after the setAck: " << compStep.trace;
    const double compSaved = savedAt([](const QJsonObject& p) { return threshold(p, -60); }) - comp.sentAt;
    std::cout << "threshold on disk " << compSaved << " ms after the change" << std::endl;
    EXPECT_LE(compSaved, 300 + 1500);
    EXPECT_EQ(holeAfter(1, *clock, comp), "") << "in the second after the compressor change";
    screenshot("e2e-device-page-changed.png");

    // Every program ends and starts again, the engine first this time; the page reloads.
    clock.reset();
    firstAgent.terminate();
    ASSERT_TRUE(StagedProgram::ended(firstAgent));
    EXPECT_EQ(firstAgent.exitCode(), 0);
    engine.stop(SIGTERM);
    ASSERT_TRUE(startEngine(2));
    clock = std::make_unique<StreamClock>(processed(2));
    startAgent();
    const kavo::test::EndpointValues again = program.waitForEndpoint(agent.pid);
    ASSERT_GT(again.wsPort, 0);
    ASSERT_TRUE(waitFor([&] { return clock->frames() > 0.2 * kRate; }, 60000)) << "no stream after the restart";
    openDevicePage(again);
    EXPECT_EQ(text("document.querySelector('" + band + "').value"), "24");
    EXPECT_EQ(text("document.getElementById('c-compressor-threshold_db').value"), "-60");

    // Still applied: the restarted effect treats the stream as the changed one did.
    ASSERT_TRUE(waitFor([&] { return clock->frames() > 3.0 * kRate; }, 30000));
    host::WavAudio in, out;
    ASSERT_TRUE(host::readWav(input(2), in) && host::readWav(processed(2), out));
    const auto all = stretches(in, out);
    const double bandNow = medianOf(all, &Stretch::bandDb, 0.5 * kRate, 3.0 * kRate);
    const double levelNow = medianOf(all, &Stretch::levelDb, 0.5 * kRate, 3.0 * kRate);
    std::cout << "after the restart: EQ band " << bandNow << " dB, level " << levelNow << " dB" << std::endl;
    EXPECT_LT(std::abs(bandNow - eqStep.after), std::abs(bandNow - eqStep.before));
    EXPECT_LT(std::abs(levelNow - compStep.after), std::abs(levelNow - compStep.before));

    // A one-second mic test through the page: recorded by the effect, rendered by the agent,
    // both takes played from the agent's "/mictest/".
    evaluate(view, "var d = document.getElementById('mictest-duration'); d.add(new Option('1 s', '1000')); d.value = '1000';"
                   "document.getElementById('mictest-record').click()");
    const QString ready = "String(document.getElementById('mictest-a').readyState >= 1 && "
                          "document.getElementById('mictest-b').readyState >= 1)";
    ASSERT_TRUE(waitFor([&] { return text(ready) == "true"; }, 60000))
        << text("document.getElementById('mictest-status').textContent").toStdString();
    EXPECT_NEAR(evaluate(view, "document.getElementById('mictest-a').duration").toDouble(), 1.0, 0.05);
    EXPECT_NEAR(evaluate(view, "document.getElementById('mictest-b').duration").toDouble(), 1.0, 0.05);
    EXPECT_TRUE(text("document.getElementById('mictest-b').src").endsWith("/b1.wav"));
    screenshot("e2e-mictest.png");
}

}  // namespace
