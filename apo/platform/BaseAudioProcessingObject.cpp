/*
 * Enforces the life cycle and the format rules that derived effects share. Initialize sets a flag
 * that LockForProcess requires; LockForProcess validates the connections, caches the format, calls
 * the derived class's hook and only then marks the object locked, until UnlockForProcess clears
 * the mark. Format negotiation goes through checkFormat, which proposes a format, while the lock
 * uses ValidateDefaultAPOFormat, which merely accepts or refuses. The flags and cached format are
 * guarded by m_critSec; negotiation reads only the registration properties and takes no lock.
 */
#include "apo/platform/BaseAudioProcessingObject.h"

#include "apo/platform/ComRuntime.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr UINT32 kMaxChannels = 4096;
constexpr float kMinRate = 10.0f;
constexpr float kMaxRate = 384000.0f;

// The channel mask is left out on purpose of the comparison: a request differing only in its mask
// is still accepted as it stands.
bool sameFormat(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) {
    return a.guidFormatType == b.guidFormatType && a.dwSamplesPerFrame == b.dwSamplesPerFrame &&
           a.dwBytesPerSampleContainer == b.dwBytesPerSampleContainer && a.dwValidBitsPerSample == b.dwValidBitsPerSample &&
           a.fFramesPerSecond == b.fFramesPerSecond;
}

// Treats buffers as half-open ranges, so adjacent ones do not collide: 480 frames of 8 bytes at
// 0x1000 end at 0x1F00, where another may begin. The frame count is widened before multiplying so
// that the product does not wrap at 32 bits.
bool overlaps(const APO_CONNECTION_DESCRIPTOR& a, const APO_CONNECTION_DESCRIPTOR& b, UINT32 frameBytes) {
    if (!a.pBuffer || !b.pBuffer) return false;
    const std::uintptr_t aEnd = a.pBuffer + std::uintptr_t(a.u32MaxFrameCount) * frameBytes;
    const std::uintptr_t bEnd = b.pBuffer + std::uintptr_t(b.u32MaxFrameCount) * frameBytes;
    return a.pBuffer < bEnd && b.pBuffer < aEnd;
}

}  // namespace

// m_regProperties is a reference, so the properties passed in must outlive the object.
CBaseAudioProcessingObject::CBaseAudioProcessingObject(const APO_REG_PROPERTIES& properties)
    : m_regProperties(properties) {}

HRESULT CBaseAudioProcessingObject::GetLatency(HNSTIME* latency) {
    if (!latency) return E_POINTER;
    *latency = 0;
    return S_OK;
}

HRESULT CBaseAudioProcessingObject::GetRegistrationProperties(APO_REG_PROPERTIES** props) {
    if (!props) return E_POINTER;
    // The struct already contains one IID, so at least one is copied. For a larger count the copy
    // reads on past the struct, which requires the registered block to really hold that many
    // entries.
    const UINT32 n = std::max<UINT32>(1, m_regProperties.u32NumAPOInterfaces);
    const std::size_t bytes = offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) + n * sizeof(IID);
    // The block belongs to the caller, who releases it with CoTaskMemFree.
    auto* copy = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(bytes));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, &m_regProperties, bytes);
    *props = copy;
    return S_OK;
}

// Ignores the initialisation data; an effect that needs it must read it in its own override and
// call this one to set the flag. Calling again while unlocked succeeds.
HRESULT CBaseAudioProcessingObject::Initialize(UINT32, BYTE*) {
    std::lock_guard lock(m_critSec);
    if (m_bIsLocked) return APOERR_APO_LOCKED;
    m_bIsInitialized = true;
    return S_OK;
}

HRESULT CBaseAudioProcessingObject::IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                           IAudioMediaType** supported) {
    return checkFormat(opposite, requested, supported);
}

HRESULT CBaseAudioProcessingObject::IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                            IAudioMediaType** supported) {
    return checkFormat(opposite, requested, supported);
}

HRESULT CBaseAudioProcessingObject::checkFormat(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                IAudioMediaType** supported) const {
    if (!requested || !supported) return E_POINTER;
    *supported = nullptr;
    UNCOMPRESSEDAUDIOFORMAT asked{};
    if (FAILED(requested->GetUncompressedAudioFormat(&asked))) return APOERR_FORMAT_NOT_SUPPORTED;

    // Starting from the request keeps its channel mask and whatever else needs no correction. The
    // sample type is forced to 32-bit float, while channels and rate move to the nearest limit: 0
    // channels become 1, and 500000 frames/s become 384000.
    UNCOMPRESSEDAUDIOFORMAT wanted = asked;
    wanted.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    wanted.dwBytesPerSampleContainer = 4;
    wanted.dwValidBitsPerSample = 32;
    wanted.dwSamplesPerFrame = std::clamp<UINT32>(asked.dwSamplesPerFrame, 1, kMaxChannels);
    wanted.fFramesPerSecond = std::clamp(asked.fFramesPerSecond, kMinRate, kMaxRate);
    UNCOMPRESSEDAUDIOFORMAT other{};
    // An opposite format that is absent or not acceptable itself is ignored. Its values can
    // therefore be copied below without leaving the permitted ranges.
    if (opposite && SUCCEEDED(opposite->GetUncompressedAudioFormat(&other)) &&
        SUCCEEDED(ValidateDefaultAPOFormat(other, false))) {
        if (m_regProperties.Flags & APO_FLAG_SAMPLESPERFRAME_MUST_MATCH) {
            // The mask follows the opposite side only when the channel count changes, since the
            // requested mask would describe a different number of channels. This must run before
            // the count is overwritten.
            if (wanted.dwSamplesPerFrame != other.dwSamplesPerFrame) wanted.dwChannelMask = other.dwChannelMask;
            wanted.dwSamplesPerFrame = other.dwSamplesPerFrame;
        }
        if (m_regProperties.Flags & APO_FLAG_FRAMESPERSECOND_MUST_MATCH) wanted.fFramesPerSecond = other.fFramesPerSecond;
    }
    // Asking for 16-bit stereo at 44100 against float stereo at 48000, with the default flags,
    // ends in S_FALSE and float stereo at 48000. S_FALSE also passes SUCCEEDED, so callers must
    // compare the code to notice the substitution.
    if (sameFormat(wanted, asked)) {
        // The caller releases the result in either case, so returning the request itself needs an
        // extra reference.
        requested->AddRef();
        *supported = requested;
        return S_OK;
    }
    const HRESULT hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&wanted, supported);
    return FAILED(hr) ? hr : S_FALSE;
}

HRESULT CBaseAudioProcessingObject::ValidateDefaultAPOFormat(const UNCOMPRESSEDAUDIOFORMAT& f, bool) const {
    const bool ok = f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f.dwBytesPerSampleContainer == 4 &&
                    f.dwValidBitsPerSample == 32 && f.dwSamplesPerFrame >= 1 && f.dwSamplesPerFrame <= kMaxChannels &&
                    f.fFramesPerSecond >= kMinRate && f.fFramesPerSecond <= kMaxRate;
    return ok ? S_OK : APOERR_FORMAT_NOT_SUPPORTED;
}

// Reports the count cached by the latest lock that reached the caching step: 0 before that, and
// unchanged by unlocking.
HRESULT CBaseAudioProcessingObject::GetInputChannelCount(UINT32* count) {
    if (!count) return E_POINTER;
    std::lock_guard lock(m_critSec);
    if (!m_bIsInitialized) return APOERR_NOT_INITIALIZED;
    *count = m_u32SamplesPerFrame;
    return S_OK;
}

HRESULT CBaseAudioProcessingObject::LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                                   UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputs) {
    std::lock_guard lock(m_critSec);
    if (m_bIsLocked) return APOERR_APO_LOCKED;
    if (!m_bIsInitialized) return APOERR_NOT_INITIALIZED;
    const auto& p = m_regProperties;
    // The counts are checked before either array is touched, so the loops below cannot run past
    // the registered limits.
    if (inputCount < p.u32MinInputConnections || inputCount > p.u32MaxInputConnections ||
        outputCount < p.u32MinOutputConnections || outputCount > p.u32MaxOutputConnections)
        return APOERR_NUM_CONNECTIONS_INVALID;
    if ((inputCount && !inputs) || (outputCount && !outputs)) return E_POINTER;

    UNCOMPRESSEDAUDIOFORMAT inFormat{}, outFormat{};
    auto check = [&](APO_CONNECTION_DESCRIPTOR* d, UNCOMPRESSEDAUDIOFORMAT& f, bool isInput) -> HRESULT {
        if (!d) return E_POINTER;
        if (d->u32Signature != APO_CONNECTION_DESCRIPTOR_SIGNATURE) return E_INVALIDARG;
        if (!d->pFormat) return E_POINTER;
        if (FAILED(d->pFormat->GetUncompressedAudioFormat(&f))) return APOERR_FORMAT_NOT_SUPPORTED;
        return ValidateDefaultAPOFormat(f, isInput);
    };
    // Each connection is validated on its own; the first on either side supplies the format for
    // the comparison and the cache.
    for (UINT32 i = 0; i < inputCount; ++i) {
        UNCOMPRESSEDAUDIOFORMAT f{};
        if (HRESULT hr = check(inputs[i], f, true); FAILED(hr)) return hr;
        if (i == 0) inFormat = f;
    }
    for (UINT32 i = 0; i < outputCount; ++i) {
        UNCOMPRESSEDAUDIOFORMAT f{};
        if (HRESULT hr = check(outputs[i], f, false); FAILED(hr)) return hr;
        if (i == 0) outFormat = f;
    }

    if (inputCount && outputCount) {
        if (((p.Flags & APO_FLAG_SAMPLESPERFRAME_MUST_MATCH) && inFormat.dwSamplesPerFrame != outFormat.dwSamplesPerFrame) ||
            ((p.Flags & APO_FLAG_FRAMESPERSECOND_MUST_MATCH) && inFormat.fFramesPerSecond != outFormat.fFramesPerSecond) ||
            ((p.Flags & APO_FLAG_BITSPERSAMPLE_MUST_MATCH) && inFormat.dwValidBitsPerSample != outFormat.dwValidBitsPerSample))
            return APOERR_FORMAT_NOT_SUPPORTED;
        const APO_CONNECTION_DESCRIPTOR& in = *inputs[0];
        const APO_CONNECTION_DESCRIPTOR& out = *outputs[0];
        // Frames map one to one by default, so the output must hold at least as many as the input
        // can deliver: 480 in and 448 out is refused.
        if (out.u32MaxFrameCount == 0 || out.u32MaxFrameCount < in.u32MaxFrameCount)
            return APOERR_INVALID_OUTPUT_MAXFRAMECOUNT;
        const UINT32 frameBytes = inFormat.dwSamplesPerFrame * inFormat.dwBytesPerSampleContainer;
        const bool inPlace = in.pBuffer && in.pBuffer == out.pBuffer;
        // APO_FLAG_INPLACE excuses only buffers with the same start address. An output beginning
        // 64 bytes into the input is refused even with the flag, because writing would destroy
        // input not yet read.
        if (overlaps(in, out, frameBytes) && !(inPlace && (p.Flags & APO_FLAG_INPLACE))) return APOERR_BUFFERS_OVERLAP;
    }

    // An effect without inputs takes its format from the output.
    const UNCOMPRESSEDAUDIOFORMAT& locked = inputCount ? inFormat : outFormat;
    m_u32SamplesPerFrame = locked.dwSamplesPerFrame;
    m_u32BytesPerSampleContainer = locked.dwBytesPerSampleContainer;
    m_u32ValidBitsPerSample = locked.dwValidBitsPerSample;
    m_fFramesPerSecond = locked.fFramesPerSecond;
    // The cached format is already set, so an override can use it. m_critSec is held and not
    // recursive, so the override must not call GetInputChannelCount, Initialize or
    // UnlockForProcess. If it fails, the object stays unlocked.
    if (HRESULT hr = ValidateAndCacheConnectionInfo(inputCount, inputs, outputCount, outputs); FAILED(hr)) return hr;
    m_bIsLocked = true;
    return S_OK;
}

// Clears only the mark; the cached format stays until the next lock overwrites it. A second call
// in a row gets APOERR_ALREADY_UNLOCKED.
HRESULT CBaseAudioProcessingObject::UnlockForProcess() {
    std::lock_guard lock(m_critSec);
    if (!m_bIsLocked) return APOERR_ALREADY_UNLOCKED;
    m_bIsLocked = false;
    return S_OK;
}

// Accepts everything, so effects with no extra demands on their connections need not override it.
HRESULT CBaseAudioProcessingObject::ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                                                   APO_CONNECTION_DESCRIPTOR**) {
    return S_OK;
}
