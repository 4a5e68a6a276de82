#pragma once
// How the agent reaches the audio engine's capture side: which capture endpoints are active,
// and a shared capture stream held open on one of them. The engine builds an endpoint's effect
// chain only while some client keeps such a stream, so holding one keeps the effect loaded.

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace kavo::services {

struct CaptureEndpoint {
    QString id;  // the full endpoint id, as the engine gives it
    QString name;
};

// One open capture stream; destroying it stops the stream.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Reads and throws away whatever the stream has delivered, without blocking. False once
    // the stream has ended (the engine went away or closed it); it then stays ended.
    virtual bool drain() = 0;
};

// Implementations keep no state between calls, so one may be used from any thread.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // The active capture endpoints in the engine's order; nothing, with `error`, when the
    // engine cannot be asked.
    virtual std::optional<QList<CaptureEndpoint>> activeCaptureEndpoints(QString* error) const = 0;
    // Opens and starts a shared capture stream on the endpoint with this full id; null, with
    // `error` naming the step that failed, when it cannot.
    virtual std::unique_ptr<CaptureStream> openStream(const QString& endpointId, QString* error) const = 0;
};

// The platform's engine.
std::shared_ptr<CaptureBackend> createCaptureBackend();

}  // namespace kavo::services
