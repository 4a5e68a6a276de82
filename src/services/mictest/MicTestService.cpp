/*
 * Takes one microphone recording at a time from request to playback links. start() sends the
 * record command and polls the capture folder, finalizeCapture() turns the raw samples into a.wav,
 * and render() hands the offline voice chain to a worker whose result comes back through
 * onRenderFinished(). The shared state is the captures_ table; steps look their entry up by
 * capture id again, because it may have gone by the time a timer, hook or worker returns. The
 * direct return values tell only whether a request was accepted; results and later failures reach
 * the page through emitToWeb.
 */
#include "services/mictest/MicTestService.h"

#include "services/mictest/MicTestRender.h"
#include "services/mictest/MicTestWav.h"

#include "apo/contract/ParamsFileRoute.h"
#include "apo/contract/PathTokens.h"
#include "common/FolderRoots.h"
#include "common/JsonFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <system_error>
#include <thread>

namespace kavo::mictest {

namespace {

QJsonObject message(const char* event, const QString& captureId) {
    return {{"op", "micTest"}, {"event", event}, {"captureId", captureId}};
}

// The name must stay a single path component: "mic-1" passes, while "", "..", "a/b" and "c:x" are
// refused.
bool singleFolderName(const QString& name) {
    return !name.isEmpty() && !name.contains('/') && !name.contains('\\') && !name.contains(':') && name != "." &&
           name != "..";
}

}  // namespace

MicTestService::MicTestService(QObject* parent) : QObject(parent) {}

// Needed before start(): output folders are made by appending "/" and the id to outputRoot_, so an
// empty root would put them at the top of the file system. The first argument is ignored.
void MicTestService::configure(const QString&, const QUrl& baseUrl, const QString& outputRoot) {
    baseUrl_ = baseUrl;
    outputRoot_ = outputRoot;
    QDir().mkpath(outputRoot_);
}

QString MicTestService::programDataRoot() {
    return QString::fromStdString(roots::programDataProductDir().generic_string());
}

// The effect's own road to its file: with two microphones of one model each has its own copy,
// named through apo_routes.json, and the shared copy is gone.
QString MicTestService::apoParamsPathFor(const QString& deviceKey, const QString& endpointId) {
    const QString root = programDataRoot();
    // A key that is not a plain folder name skips the route lookup and gets the shared path, as
    // does a lookup that finds nothing.
    if (singleFolderName(deviceKey)) {
        const std::string guid = apo::normalizeBracedGuid(apo::endpointGuidFromDeviceId(endpointId.trimmed().toStdString()));
        const std::filesystem::path found = apo::resolveApoParamsPath(deviceKey.toStdString(), guid, std::string());
        if (!found.empty()) return QString::fromStdString(found.string());
    }
    return root + "/apo_params.json";
}

// Resolving a relative address replaces whatever follows the last slash of baseUrl_, so a base
// path must end in a slash to be kept whole.
QString MicTestService::captureFileUrl(const QString& captureId, const QString& fileName) const {
    return baseUrl_.resolved(QUrl(QString("mictest/%1/%2").arg(captureId, fileName))).toString();
}

// The whole random part of a UUID: another local user cannot guess a recording's address on
// the loopback server.
QString MicTestService::newCaptureId() {
    // The form is t<milliseconds>-<32 hex digits>, without braces or slashes, so the id serves
    // unchanged as folder name, URL segment and table key.
    return QString("t%1-%2")
        .arg(QDateTime::currentMSecsSinceEpoch())
        .arg(QUuid::createUuid().toString(QUuid::Id128));
}

// Drops every earlier recording together with its files, so a captureId handed out before is
// unknown from here on.
QJsonObject MicTestService::start(const QString& deviceKey, const QString& endpointId, int durationMs) {
    if (!apoSender_) return {{"ok", false}, {"error", "apo sender not configured"}};
    const QString id = newCaptureId();
    // Zero, negative and overlong requests all become the maximum: 0 and 20000 both give 15000,
    // while 5000 stays 5000.
    const int duration = durationMs <= 0 || durationMs > kMaxDurationMs ? kMaxDurationMs : durationMs;
    // Clearing the table alone would leave the timers running, since the service owns them and not
    // the entries, and the folders on disk.
    for (auto& capture : captures_) discard(capture);
    captures_.clear();

    MicTestCapture capture;
    capture.deviceKey = deviceKey;
    capture.endpointId = endpointId;
    capture.durationMs = duration;
    capture.captureDir = programDataRoot() + "/mictest/" + id;
    capture.outputDir = outputRoot_ + "/" + id;
    auto& entry = captures_.insert(id, capture).value();

    apoSender_(deviceKey, endpointId, "micTest/start", QJsonObject{{"captureId", id}, {"durationMs", duration}});

    auto* timer = new QTimer(this);
    timer->setInterval(kPollMs);
    // The timer carries the id and not the entry, so a tick for an entry that has gone finds
    // nothing and returns.
    connect(timer, &QTimer::timeout, this, [this, id] { pollCapture(id); });
    entry.pollTimer = timer;
    entry.pollElapsedMs = 0;
    timer->start();
    return {{"ok", true}, {"captureId", id}, {"durationMs", duration}};
}

// Releases what the entry holds but leaves the entry itself in the table; the caller removes it.
void MicTestService::discard(MicTestCapture& capture) {
    if (capture.pollTimer) {
        capture.pollTimer->stop();
        capture.pollTimer->deleteLater();
        capture.pollTimer = nullptr;
    }
    // The checks matter: QDir takes an empty path as the working directory, which
    // removeRecursively() would then delete.
    if (!capture.outputDir.isEmpty()) QDir(capture.outputDir).removeRecursively();
    if (!capture.captureDir.isEmpty()) QDir(capture.captureDir).removeRecursively();
}

void MicTestService::pollCapture(const QString& captureId) {
    auto it = captures_.find(captureId);
    if (it == captures_.end()) return;
    it->pollElapsedMs += kPollMs;
    const bool ready = QFileInfo::exists(it->captureDir + "/meta.json");
    // Time is counted in ticks of 150 ms, not by a clock, with 4 seconds allowed beyond the
    // recording. For 5000 ms the tick that reaches 9000 still waits and the one at 9150 gives up,
    // unless meta.json is there by then.
    if (!ready && it->pollElapsedMs <= it->durationMs + 4000) return;
    if (it->pollTimer) {
        it->pollTimer->stop();
        // This normally runs inside the timer's own timeout signal, so the timer must outlive the
        // call and is deleted later from the event loop.
        it->pollTimer->deleteLater();
        it->pollTimer = nullptr;
    }
    if (ready) {
        finalizeCapture(captureId);
        return;
    }
    captures_.erase(it);  // its folders stay on disk
    // With the entry already erased, a later requestRender() for this id answers "unknown
    // captureId".
    emitError(captureId, "capture timed out (no meta.json)");
}

// The timer has stopped before this runs, so there is one attempt: a failed check ends in an error
// event and is not retried.
void MicTestService::finalizeCapture(const QString& captureId) {
    auto it = captures_.find(captureId);
    if (it == captures_.end()) return;
    const QString metaPath = it->captureDir + "/meta.json";
    if (!QFileInfo(metaPath).isReadable()) return emitError(captureId, "cannot open meta.json");
    // A damaged meta.json reads as empty and is reported as an empty capture.
    const QJsonObject m = readJsonObject(metaPath);
    // Missing or non-numeric fields read as 0 and fall into the empty-capture error below. The
    // frame counts go through double because toInt() gives its default for values beyond the int
    // range.
    const auto rate = static_cast<uint32_t>(m.value("fs").toInt(0));
    const auto channels = static_cast<uint16_t>(m.value("ch").toInt(0));
    const auto frames = static_cast<int64_t>(m.value("frames").toDouble(0));
    if (rate == 0 || channels == 0 || frames == 0)
        return emitError(captureId, QString::fromUtf8("empty capture (no audio — is an app using the mic?)"));
    const QString raw = it->captureDir + "/pre_f32.raw";
    if (!QFileInfo::exists(raw)) return emitError(captureId, "pre_f32.raw missing");
    QDir().mkpath(it->outputDir);
    if (!writeWavFromRawF32(raw.toStdString(), (it->outputDir + "/a.wav").toStdString(), int(rate), channels))
        return emitError(captureId, "failed to write a.wav");
    // The format is kept only once a.wav exists: a capture without it is not finalised and
    // cannot be rendered (requestRender refuses it).
    it->sampleRate = rate;
    it->channels = channels;
    it->frames = frames;
    it->dropped = static_cast<int64_t>(m.value("dropped").toDouble(0));
    // The count is raised before each render, so every render writes its own file: b1.wav here,
    // b2.wav for the next. The true flag marks the render that is announced as "ready" with both
    // addresses.
    it->renderCount += 1;
    render(captureId, it->renderCount, true);
}

// Does not check for a render already running; callers make sure there is none and pass the
// freshly raised renderCount as the file number.
void MicTestService::render(const QString& captureId, int renderNumber, bool withA) {
    auto it = captures_.find(captureId);
    if (it == captures_.end()) return;
    if (renderHook_) renderHook_(it->deviceKey);
    it = captures_.find(captureId);  // the hook may have reached back into the service
    if (it == captures_.end()) return;
    const std::string rawPath = (it->captureDir + "/pre_f32.raw").toStdString();
    const QString fileName = QString("b%1.wav").arg(renderNumber);
    const std::string outPath = (it->outputDir + "/" + fileName).toStdString();
    // Resolved after the hook and anew for each render, so a route changed since the last one is
    // followed.
    const std::string paramsPath = apoParamsPathFor(it->deviceKey, it->endpointId).toStdString();
    if (it->sampleRate == 0 || it->channels == 0) return emitError(captureId, "render: bad fs/ch");

    it->rendering = true;
    const QPointer<MicTestService> self(this);
    const uint32_t rate = it->sampleRate;
    const uint16_t channels = it->channels;
    // The worker gets copies, because the entry may be erased while it runs. It only passes self
    // along; the pointer is tested back on the application's thread.
    const bool started = startWorker_([self, captureId, rawPath, paramsPath, rate, channels, outPath, fileName, withA] {
        const QString error = QString::fromStdString(renderOffline(rawPath, paramsPath, rate, channels, outPath));
        // Posted to the application object and not to the service, which may be destroyed before
        // the worker ends.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, captureId, fileName, error, withA] {
                if (self) self->onRenderFinished(captureId, fileName, error, withA);
            },
            Qt::QueuedConnection);
    });
    if (!started) {
        // No worker: the capture is not left marked as rendering.
        it = captures_.find(captureId);
        // No finish call will come, so a queued request is dropped too; otherwise requestRender()
        // would go on queueing behind a render that does not exist.
        if (it != captures_.end()) it->rendering = it->renderPending = false;
        emitError(captureId, "render: cannot start worker");
    }
}

// The std::thread constructor throws system_error when no thread can be started, and render()
// needs that as a plain false. The thread is never joined, so the work must own everything it
// uses.
bool MicTestService::startDetachedThread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void MicTestService::onRenderFinished(const QString& captureId, const QString& fileName, const QString& error,
                                      bool withA) {
    auto it = captures_.find(captureId);
    const bool present = it != captures_.end();
    if (present) {
        // Cleared before the queued render starts, because render() sets it again for the new
        // worker.
        it->rendering = false;
        // Requests made during a render collapse into one: three of them while b1.wav is being
        // made lead to b2.wav alone.
        if (it->renderPending) {
            it->renderPending = false;
            it->renderCount += 1;
            render(captureId, it->renderCount, false);
            // The hook inside render() may have changed the table, so the old iterator cannot be
            // used any more.
            it = captures_.find(captureId);
        }
    }
    if (!error.isEmpty()) return emitError(captureId, error);
    if (withA && present && it != captures_.end()) {
        const auto& c = *it;
        QJsonObject msg = message("ready", captureId);
        msg["aUrl"] = captureFileUrl(captureId, "a.wav");
        msg["bUrl"] = captureFileUrl(captureId, fileName);
        msg["fs"] = qint64(c.sampleRate);
        msg["ch"] = int(c.channels);
        msg["frames"] = qint64(c.frames);
        msg["dropped"] = qint64(c.dropped);
        // The length comes from the frames recorded, not the duration asked for: 96000 frames at
        // 48000 Hz give 2000 ms.
        msg["durationMs"] = qint64(c.frames * 1000 / (c.sampleRate ? c.sampleRate : 1));
        emit emitToWeb(msg);
        return;
    }
    QJsonObject msg = message("rendered", captureId);
    msg["bUrl"] = captureFileUrl(captureId, fileName);
    emit emitToWeb(msg);
}

// The device arguments are ignored, as the entry keeps the device it was recorded on. While a
// render runs the request only sets a flag, which onRenderFinished() picks up.
QJsonObject MicTestService::requestRender(const QString&, const QString&, const QString& captureId) {
    auto it = captures_.find(captureId);
    if (it == captures_.end()) return {{"ok", false}, {"error", "unknown captureId (record first)"}};
    // A recording that was never finalised has nothing to render: say so now, not "ok" and
    // an error event after it.
    if (it->sampleRate == 0 || it->channels == 0) return {{"ok", false}, {"error", "render: bad fs/ch"}};
    if (it->rendering) {
        it->renderPending = true;
        return {{"ok", true}, {"queued", true}};
    }
    it->renderCount += 1;
    render(captureId, it->renderCount, false);
    return {{"ok", true}};
}

QJsonObject MicTestService::stop(const QString& deviceKey, const QString& endpointId) {
    if (!apoSender_) return {{"ok", false}, {"error", "apo sender not configured"}};
    QString id, key = deviceKey, endpoint = endpointId;
    // start() leaves at most one entry, so this finds the current recording or none. Its stored
    // device wins over the arguments; without a recording the arguments are used and the id is
    // empty.
    for (auto it = captures_.cbegin(); it != captures_.cend(); ++it) {
        id = it.key();
        if (!it->endpointId.isEmpty()) {
            key = it->deviceKey;
            endpoint = it->endpointId;
        }
    }
    apoSender_(key, endpoint, "micTest/stop", QJsonObject{{"stop", true}, {"captureId", id}});
    return {{"ok", true}, {"captureId", id}, {"finalizing", true}};
}

void MicTestService::emitError(const QString& captureId, const QString& error) {
    QJsonObject msg = message("error", captureId);
    msg["error"] = error;
    emit emitToWeb(msg);
}

}  // namespace kavo::mictest
