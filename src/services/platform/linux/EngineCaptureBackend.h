#pragma once
// The capture side of the audio engine stand-in (KavoAudioEngine): its Unix socket
// "KavoAudioEngine.capture" in the runtime folder. One line per request:
//   list                 -> "endpoint <id> <name>" per active endpoint, then "end"
//   open <endpoint id>   -> "ok <id>" or "error <text>"; the stream lives while the
//                           connection stays open.
// Both ends check that the other runs as the same user.

#include "services/platform/CaptureBackend.h"

namespace kavo::services {

class EngineCaptureBackend : public CaptureBackend {
public:
    std::optional<QList<CaptureEndpoint>> activeCaptureEndpoints(QString* error) const override;
    std::unique_ptr<CaptureStream> openStream(const QString& endpointId, QString* error) const override;

    // The engine's socket in this user's runtime folder, looked up per call.
    static QString socketPath();

    // Bounds every wait for the engine's answer: it answers at once, but an open first loads
    // and locks the effect.
    static constexpr int kReplyTimeoutMs = 3000;
    // Longest answer line taken from the engine.
    static constexpr int kMaxLine = 4096;
};

}  // namespace kavo::services
