#pragma once
// The audio engine stand-in: for each capture endpoint that at least one client keeps
// open, one stream effect created, initialised and locked, fed one period at a time from
// the endpoint's source on its own thread; released when the last client goes.

#include "apo/host/EffectStream.h"
#include "apo/host/SoundServer.h"
#include "apo/platform/Endpoint.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kavo::host {

struct StreamFormat {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t periodMs = 10;
    std::uint32_t periodFrames() const { return rate * periodMs / 1000; }
};

// The process's device enumerator, registered for as long as the scope lives: the engine's,
// or that of a run without an engine (file mode).
class EnumeratorScope {
public:
    EnumeratorScope();
    ~EnumeratorScope();
    EnumeratorScope(const EnumeratorScope&) = delete;
    EnumeratorScope& operator=(const EnumeratorScope&) = delete;
    com::DeviceEnumerator* get() const { return enumerator_; }

private:
    com::DeviceEnumerator* enumerator_;
    std::optional<com::EnumeratorRegistration> registration_;
};

// Files a running stream writes as it goes (each empty: none): the processed capture and the
// capture as it came in. Each period reaches the file before the next one is read, so a
// reader sees the stream's position in the file's length.
struct MonitorFiles {
    std::filesystem::path processed;
    std::filesystem::path input;
    std::uint32_t maxSeconds = 0;  // 0: unbounded; else each keeps its latest stretch (MonitorFile)
};

class AudioEngine {
public:
    // With a sound server, each running endpoint's processed capture is offered as a microphone
    // and a real microphone is read through the server where it has the card's source.
    AudioEngine(std::vector<EndpointInfo> endpoints, StreamFormat format, MonitorFiles monitors = {},
                SoundServer* soundServer = nullptr);
    ~AudioEngine();

    // A capture client opened a stream on the endpoint (the full id or its GUID, any case).
    bool openClient(const std::string& endpointId, std::string* error);
    void closeClient(const std::string& endpointId);
    const std::vector<EndpointInfo>& endpoints() const { return endpoints_; }

    // Runs the effect over a whole file as fast as it can, period by period, exactly as in
    // real time; the output has the input's rate and channels.
    static bool renderFile(const EndpointInfo& endpoint, const std::filesystem::path& in, const std::filesystem::path& out,
                           std::uint32_t periodMs, std::string* error);

private:
    struct Running;
    const EndpointInfo* find(const std::string& endpointId) const;
    bool start(Running& running, std::string* error);
    void stop(Running& running);

    std::vector<EndpointInfo> endpoints_;
    StreamFormat format_;
    MonitorFiles monitors_;
    SoundServer* soundServer_;
    EnumeratorScope enumerator_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Running>> running_;  // by endpoint id
};

// Makes sure the effect library beside the program is the registered one (the installer's
// part): applies the program folder's registration script when it is not.
bool ensureRegistered(const std::filesystem::path& programDir, bool registering, std::string* error);

}  // namespace kavo::host
