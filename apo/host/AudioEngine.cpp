/*
 * Runs one processing thread for each capture endpoint in use, shared by all of its clients. The
 * first client opens the source and the effects and starts the thread; the last one to leave stops
 * it and drops the entry. The thread carries each block from the source through the effects to the
 * monitor files and, if there is one, the virtual microphone. The map of running endpoints and the
 * client counts are guarded by the mutex, which the thread itself does not take. Rendering a file
 * and registering the effect library work apart from that map.
 */
#include "apo/host/AudioEngine.h"

#include "apo/contract/KavoApoIds.h"
#include "apo/host/CaptureSource.h"
#include "apo/host/HostLog.h"
#include "apo/host/MonitorFile.h"
#include "apo/host/WavFile.h"
#include "apo/platform/Registry.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace kavo::host {

// Held by pointer in the map because the thread keeps a reference to it: it must neither move nor
// be destroyed before the thread has been joined.
struct AudioEngine::Running {
    EndpointInfo endpoint;
    int clients = 0;
    std::unique_ptr<EndpointEffects> effects;
    std::unique_ptr<CaptureSource> source;
    std::unique_ptr<ProcessedSink> microphone;  // the sound server's virtual microphone, when one runs
    StreamFormat format;
    std::thread thread;
    std::atomic<bool> stopping{false};
};

namespace {

bool sameEndpoint(const EndpointInfo& e, const std::string& id) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    if (lower(e.id) == lower(id)) return true;
    const std::string guid = endpointGuidOf(e.id);
    // Ids that differ in form still match by GUID. The empty test keeps two ids without a GUID
    // from matching each other.
    return !guid.empty() && guid == endpointGuidOf(id);
}

}  // namespace

AudioEngine::AudioEngine(std::vector<EndpointInfo> endpoints, StreamFormat format, MonitorFiles monitors,
                         SoundServer* soundServer)
    : endpoints_(std::move(endpoints)), format_(format), monitors_(std::move(monitors)), soundServer_(soundServer) {}

AudioEngine::~AudioEngine() {
    std::lock_guard lock(mutex_);
    // The threads must be joined before the map is cleared, since destroying a joinable
    // std::thread ends the process.
    for (auto& [id, running] : running_) stop(*running);
    running_.clear();
}

// Searches without the mutex, as both callers do this before locking. The pointer is into
// endpoints_, so that list must not change while streams can be opened or closed.
const EndpointInfo* AudioEngine::find(const std::string& endpointId) const {
    for (const auto& e : endpoints_)
        if (sameEndpoint(e, endpointId)) return &e;
    return nullptr;
}

bool AudioEngine::openClient(const std::string& endpointId, std::string* error) {
    const EndpointInfo* endpoint = find(endpointId);
    if (!endpoint) {
        if (error) *error = "unknown capture endpoint " + endpointId;
        return false;
    }
    std::lock_guard lock(mutex_);
    // Keyed by the endpoint's own id, not the caller's spelling, so two forms of one id share a
    // stream.
    auto& running = running_[endpoint->id];
    if (!running) {
        running = std::make_unique<Running>();
        running->endpoint = *endpoint;
        running->format = format_;
    }
    // Only the first client starts the stream. A failed start removes the entry, so the next
    // attempt begins with the engine's format again and not with one the source has altered.
    if (running->clients == 0 && !start(*running, error)) {
        running_.erase(endpoint->id);
        return false;
    }
    ++running->clients;
    KAVO_HOST_LOG("capture client opened endpoint=%s clients=%d", endpoint->id.c_str(), running->clients);
    return true;
}

void AudioEngine::closeClient(const std::string& endpointId) {
    const EndpointInfo* endpoint = find(endpointId);
    if (!endpoint) return;
    std::lock_guard lock(mutex_);
    auto it = running_.find(endpoint->id);
    if (it == running_.end()) return;
    KAVO_HOST_LOG("capture client closed endpoint=%s clients=%d", endpoint->id.c_str(), it->second->clients - 1);
    // Stopping happens with the mutex held, so other opens and closes wait until the thread has
    // finished its current block.
    if (--it->second->clients > 0) return;
    // The library stays loaded for the next stream, as the engine keeps its effects' libraries;
    // unloading would also drop the library's process-wide logger with every stream.
    stop(*it->second);
    running_.erase(it);
}

bool AudioEngine::start(Running& r, std::string* error) {
    // While a sound server runs it holds the sound card, so a real microphone is read through it.
    if (!r.endpoint.alsaDevice.empty() && soundServer_) r.source = soundServer_->captureFor(r.endpoint.alsaDevice);
    if (!r.source)
        r.source = r.endpoint.alsaDevice.empty() ? makeSimulatedVoiceSource() : makeAlsaCaptureSource(r.endpoint.alsaDevice);
    // The source may change the rate and the channels in r.format. The effects, the microphone and
    // the monitor files are therefore set up after it, from the format really obtained.
    if (!r.source->open(r.format.rate, r.format.channels, r.format.periodFrames(), error)) return false;
    KAVO_HOST_LOG("capture source open endpoint=%s source=%s fs=%u ch=%u", r.endpoint.id.c_str(),
                  r.endpoint.alsaDevice.empty() ? "simulated voice" : r.endpoint.alsaDevice.c_str(), r.format.rate,
                  r.format.channels);
    r.effects = std::make_unique<EndpointEffects>(r.endpoint, enumerator_.get());
    if (!r.effects->open(r.format.rate, r.format.channels, r.format.periodFrames(), error)) {
        r.effects.reset();
        return false;
    }
    if (soundServer_)
        r.microphone = soundServer_->offerMicrophone(r.endpoint, r.format.rate, r.format.channels, r.format.periodFrames());
    r.stopping = false;
    // The reference stays valid because stop joins the thread before the entry is erased. As the
    // thread never locks the engine's mutex, that join cannot deadlock.
    r.thread = std::thread([this, &r] {
        const std::uint32_t frames = r.format.periodFrames();
        std::vector<float> in(std::size_t(frames) * r.format.channels), out(in.size());
        MonitorFile monitor, inputMonitor;
        const std::uint64_t maxFrames = std::uint64_t(monitors_.maxSeconds) * r.format.rate;
        // A monitor file that cannot be opened is only logged; the stream runs on without it.
        for (auto [writer, path] : {std::pair{&monitor, &monitors_.processed}, std::pair{&inputMonitor, &monitors_.input}})
            if (!path->empty() && !writer->open(*path, r.format.rate, r.format.channels, maxFrames))
                KAVO_HOST_LOG("cannot write the monitor file %s", path->c_str());
        std::uint64_t blocks = 0;
        // The flag is looked at once per block, so a stop waits for the read in progress. A failed
        // read also ends the loop, while the entry stays until its last client closes.
        while (!r.stopping && r.source->read(in.data(), frames)) {
            inputMonitor.write(in.data(), frames);
            r.effects->process(in.data(), out.data(), frames);
            monitor.write(out.data(), frames);
            inputMonitor.flush();
            monitor.flush();
            if (r.microphone) r.microphone->write(out.data(), frames);
            if (++blocks == 1) KAVO_HOST_LOG("processing started endpoint=%s period=%u frames", r.endpoint.id.c_str(), frames);
        }
        KAVO_HOST_LOG("processing stopped endpoint=%s blocks=%llu", r.endpoint.id.c_str(),
                      static_cast<unsigned long long>(blocks));
    });
    return true;
}

// The order matters: the thread uses the microphone, the effects and the source, so it must be
// gone before any of them is released.
void AudioEngine::stop(Running& r) {
    r.stopping = true;
    if (r.thread.joinable()) r.thread.join();
    r.microphone.reset();
    if (r.effects) r.effects->release();
    r.effects.reset();
    r.source.reset();
}

// Runs on the caller's thread with effects of its own and touches no running stream.
bool AudioEngine::renderFile(const EndpointInfo& endpoint, const std::filesystem::path& inPath,
                             const std::filesystem::path& outPath, std::uint32_t periodMs, std::string* error) {
    WavAudio audio;
    if (!readWav(inPath, audio, error)) return false;
    // 48000 Hz at 10 ms gives 480 frames. The minimum of 1 matters for very short periods: with 0
    // the loop below would never advance.
    const std::uint32_t period = std::max<std::uint32_t>(1, audio.rate * periodMs / 1000);
    // Declared before the effects, which use its enumerator, so it is destroyed after them.
    EnumeratorScope enumerator;
    EndpointEffects effects(endpoint, enumerator.get());
    if (!effects.open(audio.rate, audio.channels, period, error)) return false;
    WavWriter writer;
    if (!writer.open(outPath, audio.rate, audio.channels)) {
        if (error) *error = "cannot write " + outPath.string();
        return false;
    }
    // Every block is a whole period, as an engine delivers them: the last one is padded with
    // silence and cut back on writing (a shorter block would be the only one of its length,
    // and the noise suppressor would have to change its mode for it).
    std::vector<float> in(std::size_t(period) * audio.channels), out(in.size());
    std::size_t blocks = 0;
    for (std::size_t frame = 0; frame < audio.frames(); frame += period, ++blocks) {
        // For 1000 frames in periods of 480 the blocks hold 480, 480 and 40: the last is processed
        // with 440 silent frames, but only 40 are written.
        const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(period, audio.frames() - frame));
        const std::size_t samples = std::size_t(frames) * audio.channels;
        std::copy_n(audio.samples.data() + frame * audio.channels, samples, in.data());
        std::fill(in.begin() + static_cast<std::ptrdiff_t>(samples), in.end(), 0.0f);
        effects.process(in.data(), out.data(), period);
        writer.write(out.data(), frames);
    }
    effects.release();
    KAVO_HOST_LOG("rendered %zu frames in %zu blocks of %u frames to %s", audio.frames(), blocks, period,
                  outPath.c_str());
    return writer.close();
}

// The new enumerator's reference belongs to this scope and is given up in the destructor.
EnumeratorScope::EnumeratorScope() : enumerator_(new com::DeviceEnumerator) { registration_.emplace(enumerator_); }

EnumeratorScope::~EnumeratorScope() {
    // The registration ends first, so that it does not outlast the scope's reference to the
    // enumerator.
    registration_.reset();
    enumerator_->Release();
}

// Registers the library, or removes it when registering is false.
bool ensureRegistered(const std::filesystem::path& programDir, bool registering, std::string* error) {
    const std::string library = (programDir / "KavoAPO.so").string();
    com::RegistryFile registry(com::RegistryFile::classesRootPath());
    if (!registry.load()) {
        if (error) *error = "the registry file cannot be read: " + com::RegistryFile::classesRootPath().string();
        return false;
    }
    const auto registeredHere = [&](const CLSID& clsid) {
        // Comparing the full path means a program moved to another directory counts as
        // unregistered and is registered again from there.
        return registry.value("CLSID\\" + com::guidToString(clsid) + "\\InprocServer32") == library;
    };
    // Both classes must point here for the early return. Removal does not take it and always goes
    // through the script.
    if (registering && registeredHere(CLSID_KavoAPOSFX) && registeredHere(CLSID_KavoAPOMFX)) return true;
    std::ifstream in(programDir / "registration" / "KavoAPO.rgs");
    std::stringstream script;
    script << in.rdbuf();
    if (!in || script.str().empty()) {
        if (error) *error = "no registration script in " + (programDir / "registration").string();
        return false;
    }
    // A script that fails returns before save, so a partly applied one is not written to the
    // registry file.
    if (!com::applyRegistrationScript(registry, script.str(), {{"MODULE", library}}, registering, error)) return false;
    if (!registry.save()) {
        if (error) *error = "cannot write " + com::RegistryFile::classesRootPath().string();
        return false;
    }
    KAVO_HOST_LOG("%s %s in %s", registering ? "registered" : "unregistered", library.c_str(),
                  com::RegistryFile::classesRootPath().c_str());
    return true;
}

}  // namespace kavo::host
