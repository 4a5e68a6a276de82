/*
 * Drives audio effects through their COM life cycle and chains two of them per capture stream. An
 * EffectStream must go through create, initialize and lock in that order before process may run,
 * since each step uses what the previous one set up. Samples are copied into a buffer owned by the
 * stream, processed from there into a second one and copied out. EndpointEffects passes each block
 * through the mode effect, then the stream effect, with between_ carrying the samples from one to
 * the other.
 */
#include "apo/host/EffectStream.h"

#include "apo/contract/KavoApoIds.h"
#include "apo/contract/PathTokens.h"
#include "apo/host/HostLog.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kavo::host {

using com::ComPtr;

namespace {

std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Returns true on failure, so callers can chain steps with || and stop at the first one that
// fails. The error text is written only when the caller gave a place for it.
bool failed(HRESULT hr, const char* what, std::string* error) {
    if (SUCCEEDED(hr)) return false;
    if (error) *error = std::string(what) + " failed hr=" + hex(hr);
    return true;
}

}  // namespace

std::string endpointGuidOf(const std::string& endpointId) {
    return apo::normalizeBracedGuid(apo::endpointGuidFromDeviceId(endpointId));
}

// Fills the property stores before the device joins the enumerator. The body reads endpoint_,
// because the parameter has been moved from.
EffectStream::EffectStream(EndpointInfo endpoint, com::DeviceEnumerator* enumerator, EffectKind kind, bool enabled)
    : endpoint_(std::move(endpoint)), enumerator_(enumerator),
      clsid_(kind == EffectKind::Mode ? CLSID_KavoAPOMFX : CLSID_KavoAPOSFX) {
    fxProperties_ = ComPtr<com::MemoryPropertyStore>::adopt(com::MemoryPropertyStore::create());
    deviceProperties_ = ComPtr<com::MemoryPropertyStore>::adopt(com::MemoryPropertyStore::create());
    fxProperties_->setUInt32(PKEY_AudioEndpoint_Disable_SysFx, 0);
    // Only the switch that belongs to this kind of effect is written; a disabled effect is still
    // created and run, with its switch at 0.
    fxProperties_->setUInt32(kind == EffectKind::Mode ? PKEY_KavoApoEnable_Mfx : PKEY_KavoApoEnable_Sfx, enabled ? 1 : 0);
    if (const std::string g = endpointGuidOf(endpoint_.id); !g.empty())
        fxProperties_->setString(PKEY_AudioEndpoint_GUID, apo::utf8ToWide(g));
    if (!endpoint_.containerId.empty())
        deviceProperties_->setString(PKEY_Device_ContainerId, apo::utf8ToWide(endpoint_.containerId));
    device_ = ComPtr<com::EndpointDevice>::adopt(
        new com::EndpointDevice(apo::utf8ToWide(endpoint_.id), deviceProperties_.get()));
    enumerator_->addDevice(device_.get());
}

EffectStream::~EffectStream() {
    // The effect goes first, so the device stays registered for as long as the effect exists.
    release();
    enumerator_->removeDevice(device_.get());
}

bool EffectStream::create(std::string* error) {
    const HRESULT hr =
        CoCreateInstance(clsid_, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject, apo_.putVoid());
    if (failed(hr, "CoCreateInstance", error)) return false;
    // Both are further interfaces of the same object: rt_ serves process, config_ serves lock and
    // unlock. If a query fails, apo_ stays set and release clears whatever was obtained.
    if (failed(apo_->QueryInterface(IID_IAudioProcessingObjectRT, rt_.putVoid()), "QueryInterface(RT)", error) ||
        failed(apo_->QueryInterface(IID_IAudioProcessingObjectConfiguration, config_.putVoid()),
               "QueryInterface(Configuration)", error))
        return false;
    KAVO_HOST_LOG("effect created clsid=%s endpoint=%s", com::guidToString(clsid_).c_str(),
                  endpoint_.id.c_str());
    return true;
}

bool EffectStream::initialize(std::string* error) {
    auto* collection = new com::DeviceCollection({device_.get()});
    APOInitSystemEffects2 init{};
    init.APOInit = {sizeof init, clsid_};
    // Both property pointers name the same store, so the effect finds the GUID and the enable
    // switch through either one.
    init.pAPOEndpointProperties = fxProperties_.get();
    init.pAPOSystemEffectsProperties = fxProperties_.get();
    init.pDeviceCollection = collection;
    init.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    const HRESULT hr = apo_->Initialize(sizeof init, reinterpret_cast<BYTE*>(&init));
    // This drops the reference held since new, whether or not Initialize succeeded.
    collection->Release();
    if (failed(hr, "Initialize", error)) return false;
    KAVO_HOST_LOG("effect initialised endpoint=%s container=%s mode=DEFAULT", endpoint_.id.c_str(),
                  endpoint_.containerId.c_str());
    return true;
}

bool EffectStream::lock(std::uint32_t rate, std::uint32_t channels, std::uint32_t maxFrames, std::string* error) {
    // 32-bit float samples in 4-byte containers; the last field, the channel mask, is left at 0.
    UNCOMPRESSEDAUDIOFORMAT wanted{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, static_cast<float>(rate), 0};
    ComPtr<IAudioMediaType> asked, input, output;
    CreateAudioMediaTypeFromUncompressedAudioFormat(&wanted, asked.put());
    HRESULT hr = apo_->IsInputFormatSupported(nullptr, asked.get(), input.put());
    if (failed(hr, "IsInputFormatSupported", error)) return false;
    // The output is negotiated against the input format just granted, not the one first asked for.
    hr = apo_->IsOutputFormatSupported(input.get(), input.get(), output.put());
    if (failed(hr, "IsOutputFormatSupported", error)) return false;
    UNCOMPRESSEDAUDIOFORMAT granted{};
    input->GetUncompressedAudioFormat(&granted);
    // A success code alone is not enough: S_FALSE also passes SUCCEEDED and comes with a suggested
    // format instead of the one asked for. Callers lay out their blocks by rate and channels, so a
    // different grant is refused.
    if (granted.dwSamplesPerFrame != channels || granted.fFramesPerSecond != static_cast<float>(rate)) {
        if (error) *error = "the effect does not take " + std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
        return false;
    }

    channels_ = channels;
    // Sized for the largest block: 480 frames of 2 channels take 960 floats. The descriptors below
    // carry the addresses of these buffers, so they must not be resized while the effect is
    // locked.
    inBuffer_.assign(std::size_t(maxFrames) * channels, 0.0f);
    outBuffer_.assign(std::size_t(maxFrames) * channels, 0.0f);
    APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, reinterpret_cast<std::uintptr_t>(inBuffer_.data()),
                                 maxFrames, input.get(), APO_CONNECTION_DESCRIPTOR_SIGNATURE};
    APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_ALLOCATED,
                                  reinterpret_cast<std::uintptr_t>(outBuffer_.data()), maxFrames, output.get(),
                                  APO_CONNECTION_DESCRIPTOR_SIGNATURE};
    APO_CONNECTION_DESCRIPTOR* ins[1] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[1] = {&out};
    hr = config_->LockForProcess(1, ins, 1, outs);
    if (failed(hr, "LockForProcess", error)) return false;
    format_ = input;
    // Set only after LockForProcess succeeded, so unlock never undoes a lock that was not taken.
    locked_ = true;
    KAVO_HOST_LOG("effect locked fs=%u ch=%u maxFrames=%u (%.1f ms)", rate, channels, maxFrames,
                  1000.0 * maxFrames / rate);
    return true;
}

// The caller keeps frames within the maxFrames given to lock, because the copy relies on that
// buffer size.
void EffectStream::process(const float* in, float* out, std::uint32_t frames) {
    std::memcpy(inBuffer_.data(), in, std::size_t(frames) * channels_ * sizeof(float));
    APO_CONNECTION_PROPERTY inProp{reinterpret_cast<std::uintptr_t>(inBuffer_.data()), frames, BUFFER_VALID,
                                   APO_CONNECTION_PROPERTY_SIGNATURE};
    // The output starts as invalid with 0 frames; the effect fills in the count and flags, and
    // these decide what is copied out.
    APO_CONNECTION_PROPERTY outProp{reinterpret_cast<std::uintptr_t>(outBuffer_.data()), 0, BUFFER_INVALID,
                                    APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* ins[1] = {&inProp};
    APO_CONNECTION_PROPERTY* outs[1] = {&outProp};
    rt_->APOProcess(1, ins, 1, outs);
    const std::size_t samples = std::size_t(outProp.u32ValidFrameCount) * channels_;
    // For a silent block the flag stands in for the data, so zeros are written instead of copying
    // the buffer.
    if (outProp.u32BufferFlags == BUFFER_SILENT) std::fill(out, out + samples, 0.0f);
    else std::memcpy(out, outBuffer_.data(), samples * sizeof(float));
}

void EffectStream::unlock() {
    if (!locked_) return;
    config_->UnlockForProcess();
    locked_ = false;
    KAVO_HOST_LOG("effect unlocked endpoint=%s", endpoint_.id.c_str());
}

// Unlocking comes first because it still needs config_. A repeated call, such as the destructor's
// after an explicit release, finds apo_ empty and does nothing.
void EffectStream::release() {
    unlock();
    if (!apo_) return;
    rt_.reset();
    config_.reset();
    format_.reset();
    apo_.reset();
    KAVO_HOST_LOG("effect released endpoint=%s", endpoint_.id.c_str());
}

EndpointEffects::EndpointEffects(const EndpointInfo& endpoint, com::DeviceEnumerator* enumerator)
    : mode_(endpoint, enumerator, EffectKind::Mode, endpoint.modeEffectEnabled),
      stream_(endpoint, enumerator, EffectKind::Stream) {}

bool EndpointEffects::open(std::uint32_t rate, std::uint32_t channels, std::uint32_t maxFrames, std::string* error) {
    for (EffectStream* effect : {&mode_, &stream_}) {
        if (!effect->create(error) || !effect->initialize(error) || !effect->lock(rate, channels, maxFrames, error)) {
            // Releases both effects whichever one failed; release copes with an effect that was
            // never created or locked.
            release();
            return false;
        }
    }
    // lock accepts only the exact rate and channels, so one buffer layout suits both effects.
    between_.assign(std::size_t(maxFrames) * channels, 0.0f);
    return true;
}

void EndpointEffects::process(const float* in, float* out, std::uint32_t frames) {
    mode_.process(in, between_.data(), frames);
    stream_.process(between_.data(), out, frames);
}

// Takes the chain down in the reverse of the order in which open built it.
void EndpointEffects::release() {
    stream_.release();
    mode_.release();
}

}  // namespace kavo::host
