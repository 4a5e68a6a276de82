#pragma once
// The device page's microphone test: asks the effect on the device's capture endpoint to
// record the unprocessed input, waits for the recording on disk, writes a.wav, renders
// b1.wav, b2.wav ... offline through the voice chain with the parameters in force, and tells
// the page where the loopback HTTP server serves them ("/mictest/<captureId>/...").
// GUI thread only; each render runs on its own detached worker.

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>

class QTimer;

namespace kavo::mictest {

struct MicTestCapture {
    QString deviceKey;
    QString endpointId;
    int durationMs = 0;
    QString captureDir;
    QString outputDir;
    int pollElapsedMs = 0;
    int renderCount = 0;
    QTimer* pollTimer = nullptr;
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    int64_t frames = 0;
    int64_t dropped = 0;
    bool rendering = false;
    bool renderPending = false;
};

class MicTestService : public QObject {
    Q_OBJECT
public:
    using ApoSender = std::function<void(const QString& deviceKey, const QString& endpointId, const QString& path,
                                         const QJsonValue& payload)>;
    using RenderHook = std::function<void(const QString& deviceKey)>;
    // Starts one detached render worker; false when the system refuses a thread.
    using WorkerStarter = std::function<bool(std::function<void()> work)>;

    static constexpr int kPollMs = 150;
    static constexpr int kMaxDurationMs = 15000;

    explicit MicTestService(QObject* parent = nullptr);

    void configure(const QString& appDir, const QUrl& baseUrl, const QString& outputRoot);
    void setApoSender(ApoSender sender) { apoSender_ = std::move(sender); }
    void setRenderHook(RenderHook hook) { renderHook_ = std::move(hook); }
    void setWorkerStarter(WorkerStarter starter) { startWorker_ = std::move(starter); }
    static bool startDetachedThread(std::function<void()> work);

    QJsonObject start(const QString& deviceKey, const QString& endpointId, int durationMs);
    QJsonObject stop(const QString& deviceKey, const QString& endpointId);
    QJsonObject requestRender(const QString& deviceKey, const QString& endpointId, const QString& captureId);

    // One poll tick of a recording (the capture's timer calls it every 150 ms).
    void pollCapture(const QString& captureId);

    const QHash<QString, MicTestCapture>& captures() const { return captures_; }

    // <ProgramData>/Kavo
    static QString programDataRoot();
    // The parameter file the effect on this device's endpoint reads (its own copy through the
    // route file first), else <ProgramData>/Kavo/apo_params.json.
    static QString apoParamsPathFor(const QString& deviceKey, const QString& endpointId);
    QString captureFileUrl(const QString& captureId, const QString& fileName) const;
    static QString newCaptureId();

signals:
    void emitToWeb(const QJsonObject& message);

private:
    void finalizeCapture(const QString& captureId);
    void render(const QString& captureId, int renderNumber, bool withA);
    void onRenderFinished(const QString& captureId, const QString& fileName, const QString& error, bool withA);
    void emitError(const QString& captureId, const QString& error);
    void discard(MicTestCapture& capture);

    QUrl baseUrl_;
    QString outputRoot_;
    ApoSender apoSender_;
    RenderHook renderHook_;
    WorkerStarter startWorker_ = &MicTestService::startDetachedThread;
    QHash<QString, MicTestCapture> captures_;
};

}  // namespace kavo::mictest
