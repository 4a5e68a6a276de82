/*
 * Implements an immutable, reference-counted audio format, the two factories that create it, and
 * the allocator pair. A format is stored as the raw bytes of its wave header plus extension, and
 * the other views are computed from those bytes on request. The factory for uncompressed formats
 * only builds an extensible header and passes it to CreateAudioMediaType, so the length check and
 * the copy live in one place. That check guarantees at least 18 stored bytes, which the class
 * relies on when it casts them to a header.
 */
#include "apo/platform/AudioApo.h"

#include "apo/platform/ComRuntime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class AudioMediaType final : public IAudioMediaType {
public:
    explicit AudioMediaType(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IAudioMediaType) {
            *object = static_cast<IAudioMediaType*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is kept in a local because refs_ no longer exists once the object has deleted
        // itself.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT IsCompressedFormat(BOOL* compressed) override {
        if (!compressed) return E_POINTER;
        *compressed = subFormat(nullptr) ? FALSE : TRUE;
        return S_OK;
    }

    // Equality is reported through flags, and S_OK is returned for unequal formats too. A plain
    // PCM header compared with an extensible PCM one yields only 0x2: the sub-formats agree but
    // the bytes do not.
    HRESULT IsEqual(IAudioMediaType* other, DWORD* flags) override {
        if (!other || !flags) return E_POINTER;
        *flags = 0;
        UNCOMPRESSEDAUDIOFORMAT a{}, b{};
        const bool ua = SUCCEEDED(GetUncompressedAudioFormat(&a));
        const bool ub = SUCCEEDED(other->GetUncompressedAudioFormat(&b));
        if (ua == ub && (!ua || a.guidFormatType == b.guidFormatType)) *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
        const WAVEFORMATEX* fa = GetAudioFormat();
        const WAVEFORMATEX* fb = other->GetAudioFormat();
        // The cbSize comparison must come first. It proves that both blocks have the same length,
        // so memcmp stays inside each of them.
        if (fa->cbSize == fb->cbSize && std::memcmp(fa, fb, sizeof(WAVEFORMATEX) + fa->cbSize) == 0)
            *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
        return S_OK;
    }

    // Points into this object's own bytes, so it is valid only while the caller holds a reference.
    const WAVEFORMATEX* GetAudioFormat() override { return reinterpret_cast<const WAVEFORMATEX*>(bytes_.data()); }

    HRESULT GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* out) override {
        if (!out) return E_POINTER;
        // Stays 0 for plain PCM and float headers, which have no channel mask; subFormat writes it
        // only for the extensible form.
        DWORD mask = 0;
        const GUID* type = subFormat(&mask);
        if (!type) return APOERR_FORMAT_NOT_SUPPORTED;
        const WAVEFORMATEX* f = GetAudioFormat();
        out->guidFormatType = *type;
        out->dwSamplesPerFrame = f->nChannels;
        // Recovers the container size from the block: 8 bytes over 2 channels gives 4. A header
        // with zero channels gives 0 instead of a division by zero.
        out->dwBytesPerSampleContainer = f->nChannels ? f->nBlockAlign / f->nChannels : 0;
        out->dwValidBitsPerSample = f->wBitsPerSample;
        // The cast is in bounds because subFormat returns non-null for an extensible tag only when
        // all 40 bytes are present.
        if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
            out->dwValidBitsPerSample = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->wValidBitsPerSample;
        out->fFramesPerSecond = static_cast<float>(f->nSamplesPerSec);
        out->dwChannelMask = mask;
        return S_OK;
    }

private:
    // The sub-format of an uncompressed (PCM or float) format, else null.
    const GUID* subFormat(DWORD* mask) const {
        const WAVEFORMATEX* f = reinterpret_cast<const WAVEFORMATEX*>(bytes_.data());
        if (f->wFormatTag == WAVE_FORMAT_PCM) return &KSDATAFORMAT_SUBTYPE_PCM;
        if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        // An extensible tag alone is not enough: with a shorter block the search falls through to
        // null, and the format then counts as compressed.
        if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && bytes_.size() >= sizeof(WAVEFORMATEXTENSIBLE)) {
            const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
            if (mask) *mask = x->dwChannelMask;
            if (x->SubFormat == KSDATAFORMAT_SUBTYPE_PCM) return &KSDATAFORMAT_SUBTYPE_PCM;
            if (x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        }
        return nullptr;
    }

    // Starts at 1: the creator's reference, which the factory hands to the caller without an
    // AddRef.
    std::atomic<ULONG> refs_{1};
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 size, IAudioMediaType** mediaType) {
    if (!format || !mediaType) return E_POINTER;
    *mediaType = nullptr;
    // The first test makes cbSize readable for the second. With cbSize 22, a size of 18 is refused
    // and 40 accepted; bytes beyond 18 + cbSize are not copied.
    if (size < sizeof(WAVEFORMATEX) || size < sizeof(WAVEFORMATEX) + format->cbSize) return E_INVALIDARG;
    const auto* p = reinterpret_cast<const std::uint8_t*>(format);
    *mediaType = new AudioMediaType(std::vector<std::uint8_t>(p, p + sizeof(WAVEFORMATEX) + format->cbSize));
    return S_OK;
}

HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** mediaType) {
    if (!format || !mediaType) return E_POINTER;
    WAVEFORMATEXTENSIBLE x{};
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.nChannels = static_cast<std::uint16_t>(format->dwSamplesPerFrame);
    x.Format.nSamplesPerSec = static_cast<std::uint32_t>(format->fFramesPerSecond);
    // For stereo float at 48000 the block is 4 * 2 = 8 bytes, the average rate 384000 bytes/s, the
    // container 32 bits and cbSize 22.
    x.Format.nBlockAlign = static_cast<std::uint16_t>(format->dwBytesPerSampleContainer * format->dwSamplesPerFrame);
    x.Format.nAvgBytesPerSec = x.Format.nBlockAlign * x.Format.nSamplesPerSec;
    x.Format.wBitsPerSample = static_cast<std::uint16_t>(format->dwBytesPerSampleContainer * 8);
    x.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    x.wValidBitsPerSample = static_cast<std::uint16_t>(format->dwValidBitsPerSample);
    x.dwChannelMask = format->dwChannelMask;
    x.SubFormat = format->guidFormatType;
    return CreateAudioMediaType(&x.Format, sizeof x, mediaType);
}

// Zeroed, cache-line aligned memory (the engine also pins its pages; a user process here does not).
HRESULT AERT_Allocate(std::size_t bytes, void** memory) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128. A
    // request for 0 still gets 64, which keeps a null result meaning failure.
    if (!memory) return E_POINTER;
    *memory = std::aligned_alloc(64, bytes ? (bytes + 63) / 64 * 64 : 64);
    if (!*memory) return E_OUTOFMEMORY;
    std::memset(*memory, 0, bytes);
    return S_OK;
}

// Null is accepted, as free ignores it.
HRESULT AERT_Free(void* memory) {
    std::free(memory);
    return S_OK;
}
