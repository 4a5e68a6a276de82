/*
 * Passes audio from the first input to the first output, either unchanged or one second late
 * through a ring buffer. Initialize stores the property store, the mode and the enable flag;
 * delayActive combines the last two, and latency, locking, processing and the effects list follow
 * its answer. The ring is allocated in LockForProcess, because the processing path only copies
 * memory and never allocates. Property notifications may change the flag later under
 * m_effectsLock, while the processing path reads it as an atomic without that lock. The custom
 * format methods work from a fixed table and share no state with the delay.
 */
#include "apo/com/CKavoAPOMFX.h"

#include "apo/com/EffectEnable.h"
#include "apo/com/RegistrationProperties.h"
#include "apo/platform/ComRuntime.h"
#include "apo/platform/Handles.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kavo::apo {

using com::ComPtr;

namespace {

constexpr HNSTIME kOneSecond = 10000000;  // 100-ns units

struct CustomFormat {
    WAVEFORMATEXTENSIBLE format;
    const char16_t* label;
};

// The derived fields must agree with each other: 2 channels of 16 bits make a block of 4 bytes, so
// 44100 Hz gives 44100 * 4 = 176400 bytes per second. The 22 counts the bytes that follow the
// WAVEFORMATEX part of the structure.
constexpr WAVEFORMATEXTENSIBLE pcm16Stereo(std::uint32_t rate) {
    return {{WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * 4, 4, 16, 22}, 16, 0x3, com::guid("00000001-0000-0010-8000-00AA00389B71")};
}

// The position in this table is the index that GetFormat and GetFormatRepresentation take, so
// reordering the entries changes what a caller gets for an index. The count below follows the
// table by itself.
const CustomFormat kCustomFormats[] = {
    {pcm16Stereo(44100), u"Custom #1 (really 44.1 KHz, 16-bit, stereo)"},
    {pcm16Stereo(48000), u"Custom #2 (really 48 KHz, 16-bit, stereo)"},
};
constexpr UINT kCustomFormatCount = sizeof kCustomFormats / sizeof kCustomFormats[0];

bool matchesCustomFormat(const WAVEFORMATEX* f) {
    if (!f) return false;
    // One differing header field is enough to refuse an entry: 48000 Hz stereo at 32 bits matches
    // neither, although its rate and channel count fit the second.
    return std::any_of(std::begin(kCustomFormats), std::end(kCustomFormats), [&](const CustomFormat& c) {
        const WAVEFORMATEX& e = c.format.Format;
        return f->wFormatTag == e.wFormatTag && f->nChannels == e.nChannels && f->nSamplesPerSec == e.nSamplesPerSec &&
               f->nAvgBytesPerSec == e.nAvgBytesPerSec && f->nBlockAlign == e.nBlockAlign &&
               f->wBitsPerSample == e.wBitsPerSample && f->cbSize == e.cbSize;
    });
}

}  // namespace

// The mode has no initializer in the class, so it gets a defined value here for a delayActive call
// that comes before Initialize.
CKavoAPOMFX::CKavoAPOMFX()
    : CBaseAudioProcessingObject(KavoApoMfxRegProperties), m_processingMode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT) {}

// The count starts at 1 for this function's own reference. A successful QueryInterface raises it
// to 2 and Release brings it back to 1, the caller's; if the interface is refused, Release takes
// it from 1 to 0 and the object is deleted.
HRESULT CKavoAPOMFX::CreateInstance(REFIID riid, void** object) {
    auto* effect = new (std::nothrow) CKavoAPOMFX;
    if (!effect) return E_OUTOFMEMORY;
    const HRESULT hr = effect->QueryInterface(riid, object);
    effect->Release();
    return hr;
}

// Notifications are unregistered first, because OnPropertyValueChanged uses the event handle
// closed next. CoTaskMemFree accepts the null pointer of an effect that was never locked with the
// delay active.
CKavoAPOMFX::~CKavoAPOMFX() {
    if (m_notificationsRegistered && m_deviceEnumerator)
        m_deviceEnumerator->UnregisterEndpointNotificationCallback(this);
    if (m_hEffectsChangedEvent) CloseHandle(m_hEffectsChangedEvent);
    CoTaskMemFree(m_delayLine);
}

// Each cast selects the base subobject whose method table fits the requested interface, so the
// pointers may differ between interfaces. IUnknown is reached through one fixed base, since COM
// compares that pointer to tell whether two interfaces belong to the same object.
HRESULT CKavoAPOMFX::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKavoAPOMFX) *object = static_cast<IKavoAPOMFX*>(this);
    else if (riid == IID_IAudioSystemEffects || riid == IID_IAudioSystemEffects2)
        *object = static_cast<IAudioSystemEffects2*>(this);
    else if (riid == IID_IAudioSystemEffectsCustomFormats) *object = static_cast<IAudioSystemEffectsCustomFormats*>(this);
    else if (riid == IID_IMMNotificationClient) *object = static_cast<IMMNotificationClient*>(this);
    else if (riid == IID_IAudioProcessingObjectRT) *object = static_cast<IAudioProcessingObjectRT*>(this);
    else if (riid == IID_IAudioProcessingObject) *object = static_cast<IAudioProcessingObject*>(this);
    else if (riid == IID_IAudioProcessingObjectConfiguration)
        *object = static_cast<IAudioProcessingObjectConfiguration*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CKavoAPOMFX::AddRef() { return ++m_refs; }

ULONG CKavoAPOMFX::Release() {
    // The new count is kept in a local because the members are gone once the object has deleted
    // itself.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// Accepts either of two structure sizes and tells them apart by cbDataSize alone. Only the larger
// one carries a processing mode; with the smaller one the mode is the default. An exception
// becomes E_FAIL, since it must not cross the COM boundary.
HRESULT CKavoAPOMFX::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
    try {
        if (!pbyData) return E_INVALIDARG;
        if (cbDataSize != sizeof(APOInitSystemEffects) && cbDataSize != sizeof(APOInitSystemEffects2))
            return E_INVALIDARG;
        // The larger structure starts with the same members as the smaller one, so this view can
        // read the property store from both.
        const auto* init = reinterpret_cast<const APOInitSystemEffects*>(pbyData);
        GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        if (cbDataSize == sizeof(APOInitSystemEffects2)) {
            const auto* init2 = reinterpret_cast<const APOInitSystemEffects2*>(pbyData);
            if (!init2->pDeviceCollection || !isKnownProcessingMode(init2->AudioProcessingMode)) return E_INVALIDARG;
            mode = init2->AudioProcessingMode;
        }
        {
            // Store, mode and flag change together under the lock, so a notification never
            // evaluates the new store with the old mode.
            std::lock_guard lock(m_effectsLock);
            if (init->pAPOSystemEffectsProperties != m_fxProperties.get())
                m_fxProperties = init->pAPOSystemEffectsProperties;
            m_processingMode = mode;
            // Without a property store the flag keeps its previous value, which is 0, disabled, on
            // a new object.
            if (m_fxProperties)
                m_effectEnabled.exchange(isEffectEnabled(m_fxProperties.get(), PKEY_KavoApoEnable_Mfx, mode));
        }
        // Registration follows the block above because a notification can arrive as soon as it is
        // made, and its handler needs the store and the mode and takes m_effectsLock itself.
        if (const HRESULT hr = registerEndpointNotifications(m_deviceEnumerator, m_notificationsRegistered, this);
            FAILED(hr))
            return hr;
        std::lock_guard lock(m_critSec);
        m_bIsInitialized = true;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// RAW mode overrides the endpoint property: an enabled flag of 1 still gives false there.
bool CKavoAPOMFX::delayActive() const {
    return !(m_processingMode == AUDIO_SIGNALPROCESSINGMODE_RAW) && m_effectEnabled.load();
}

HRESULT CKavoAPOMFX::GetLatency(HNSTIME* latency) {
    if (!latency) return E_POINTER;
    *latency = delayActive() ? kOneSecond : 0;
    return S_OK;
}

// The base class decides first. Only its S_FALSE, the answer that proposes another format, is
// overruled, and only when the request matches the custom format table; success and errors pass
// through unchanged.
HRESULT CKavoAPOMFX::IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                             IAudioMediaType** supported) {
    try {
        if (!requested || !supported) return E_POINTER;
        const HRESULT hr = CBaseAudioProcessingObject::IsOutputFormatSupported(opposite, requested, supported);
        if (hr != S_FALSE || !matchesCustomFormat(requested->GetAudioFormat())) return hr;
        // The base's proposal is dropped before the pointer is replaced, or its reference would
        // leak. The request then gets a reference of its own for the caller to release.
        if (*supported) (*supported)->Release();
        requested->AddRef();
        *supported = requested;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CKavoAPOMFX::LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                                    APO_CONNECTION_DESCRIPTOR** outputs) {
    try {
        const HRESULT hr = CBaseAudioProcessingObject::LockForProcess(inputCount, inputs, outputCount, outputs);
        if (FAILED(hr)) return hr;
        // Resetting the ring before the early return makes delay() copy its input when the effect
        // is inactive, even if a buffer from an earlier lock is still allocated.
        m_delayIndex = 0;
        m_delayFrames = 0;  // an effect enabled after this lock copies until it is locked again
        if (!delayActive()) return hr;
        // Adding 0.5 rounds to the nearest whole rate. At 48000 Hz with 2 channels the ring has
        // 48000 frames and takes 48000 * 2 * 4 = 384000 bytes.
        const UINT32 frames = static_cast<UINT32>(m_fFramesPerSecond + 0.5f);
        const std::uint64_t bytes = std::uint64_t(frames) * m_u32SamplesPerFrame * sizeof(float);
        CoTaskMemFree(m_delayLine);
        // A size of zero or one above the limit takes the same path as a failed allocation. The
        // product was formed in 64 bits, so it is compared before it could wrap.
        m_delayLine = bytes == 0 || bytes > 0x7FFFFFFEu ? nullptr : static_cast<float*>(CoTaskMemAlloc(bytes));
        if (!m_delayLine) {
            UnlockForProcess();  // a failed lock leaves the effect unlocked, so it can be locked again
            return E_OUTOFMEMORY;
        }
        // The ring is read before it has been filled once, so it starts as silence instead of
        // leftover memory.
        std::memset(m_delayLine, 0, bytes);
        m_delayFrames = frames;
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

void CKavoAPOMFX::delay(const float* in, float* out, UINT32 frames) {
    const UINT32 channels = m_u32SamplesPerFrame;
    if (m_delayFrames == 0 || !m_delayLine) {
        if (out != in) std::memcpy(out, in, std::size_t(frames) * channels * sizeof(float));
        return;
    }
    while (frames > 0) {
        // A block is split where the ring ends. With 48000 ring frames, the index at 47900 and a
        // block of 480, the first pass handles 100 frames and wraps the index to 0, and the second
        // handles the other 380.
        const UINT32 n = std::min(frames, m_delayFrames - m_delayIndex);
        float* slot = m_delayLine + std::size_t(m_delayIndex) * channels;
        const std::size_t bytes = std::size_t(n) * channels * sizeof(float);
        std::memcpy(out, slot, bytes);
        std::memcpy(slot, in, bytes);
        in += std::size_t(n) * channels;
        out += std::size_t(n) * channels;
        frames -= n;
        m_delayIndex += n;
        if (m_delayIndex == m_delayFrames) m_delayIndex = 0;
    }
}

void CKavoAPOMFX::APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                             APO_CONNECTION_PROPERTY** outputs) {
    if (inputCount < 1 || !inputs || !inputs[0]) return;
    APO_CONNECTION_PROPERTY* in = inputs[0];
    // A buffer with any other flag holds nothing usable, so the call returns with the output
    // untouched.
    if (in->u32BufferFlags != BUFFER_VALID && in->u32BufferFlags != BUFFER_SILENT) return;
    APO_CONNECTION_PROPERTY* out = outputCount >= 1 && outputs ? outputs[0] : nullptr;
    const UINT32 frames = in->u32ValidFrameCount;
    auto* src = reinterpret_cast<float*>(in->pBuffer);
    // The samples behind a silent flag need not be zero, so they are cleared before they are
    // copied or enter the ring.
    if (in->u32BufferFlags == BUFFER_SILENT) std::memset(src, 0, std::size_t(frames) * m_u32SamplesPerFrame * sizeof(float));
    if (!out) return;
    if (delayActive()) {
        delay(src, reinterpret_cast<float*>(out->pBuffer), frames);
        // Marked valid even for silent input, because the ring may still be giving out sound from
        // a second ago.
        out->u32BufferFlags = BUFFER_VALID;
    } else {
        // The engine may use one buffer for both sides, and then there is nothing to copy. The
        // silent flag can be handed on here because the samples leave unchanged.
        if (out->pBuffer != in->pBuffer)
            std::memcpy(reinterpret_cast<float*>(out->pBuffer), src, std::size_t(frames) * m_u32SamplesPerFrame * sizeof(float));
        out->u32BufferFlags = in->u32BufferFlags;
    }
    out->u32ValidFrameCount = frames;
}

HRESULT CKavoAPOMFX::GetFormatCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = kCustomFormatCount;
    return S_OK;
}

HRESULT CKavoAPOMFX::GetFormat(UINT index, IAudioMediaType** format) {
    if (index >= kCustomFormatCount) return E_INVALIDARG;
    if (!format) return E_POINTER;
    const auto& f = kCustomFormats[index].format;
    // The size covers the whole extensible structure, so the part after the header is handed over
    // as well.
    return CreateAudioMediaType(&f.Format, sizeof f, format);
}

HRESULT CKavoAPOMFX::GetFormatRepresentation(UINT index, LPWSTR* representation) {
    if (index >= kCustomFormatCount) return E_INVALIDARG;
    if (!representation) return E_POINTER;
    const std::u16string label = kCustomFormats[index].label;
    // The extra character is the terminator. The text goes into task memory because the caller
    // frees it with CoTaskMemFree.
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((label.size() + 1) * sizeof(char16_t)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, label.c_str(), (label.size() + 1) * sizeof(char16_t));
    *representation = copy;
    return S_OK;
}

HRESULT CKavoAPOMFX::GetEffectsList(LPGUID* effectIds, UINT* count, HANDLE event) {
    if (!effectIds || !count) return E_POINTER;
    // The lock keeps the mode and the event handle steady against OnPropertyValueChanged, which
    // works with the same members.
    std::lock_guard lock(m_effectsLock);
    return reportEffectsList(m_hEffectsChangedEvent, delayActive(), effectIds, count, event);
}

// The device id is ignored; the key, the stored property store and the mode are what the shared
// helper gets to update the flag. It also receives the event handle that GetEffectsList works
// with.
HRESULT CKavoAPOMFX::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) {
    std::lock_guard lock(m_effectsLock);
    refreshEffectEnabled(key, m_fxProperties.get(), PKEY_KavoApoEnable_Mfx, m_processingMode, m_effectEnabled,
                         m_hEffectsChangedEvent);
    return S_OK;
}

}  // namespace kavo::apo
