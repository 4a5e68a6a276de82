/*
 * Declares the binary contract between an audio host and an effect, with nothing but constants,
 * packed records, abstract interfaces and a few factory and allocator prototypes. Formats travel
 * as IAudioMediaType objects: the host negotiates them through IsInputFormatSupported and
 * IsOutputFormatSupported, then places the agreed ones in the connection descriptors handed to
 * LockForProcess. After a successful lock, APOProcess works on the lighter connection properties,
 * which carry no format. Initialize has to come before the lock, and UnlockForProcess ends it.
 * Field order and sizes are part of the contract, so several are pinned by static_assert.
 */
#pragma once
// The audio engine's effect contract: formats, media types, connections, registration
// properties, the initialisation records and the effect interfaces.

#include "apo/platform/ComTypes.h"
#include "apo/platform/MMDevice.h"
#include "apo/platform/PropertyStore.h"

#include <cstddef>

using HNSTIME = std::int64_t;  // 100-ns units

// ---- formats
constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// For uncompressed data nBlockAlign is channels times container bytes, and nAvgBytesPerSec is that
// times the rate. cbSize counts only the bytes that follow this header, so the whole format
// occupies 18 + cbSize bytes.
struct WAVEFORMATEX {
    std::uint16_t wFormatTag;
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize;
};
// Used when the tag is WAVE_FORMAT_EXTENSIBLE, with Format.cbSize at least 22 (40 - 18). Here
// Format.wBitsPerSample is the container size, while wValidBitsPerSample says how much of it
// carries signal, for example 24 in 32.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    std::uint16_t wValidBitsPerSample;
    std::uint32_t dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
// Without the packing the header would be padded to 20 bytes, and code that looks for the
// extension at offset 18 would read the wrong place.
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// The first GUID field repeats the plain wave tag, 1 for PCM and 3 for float; the remainder is the
// same in both.
extern const GUID KSDATAFORMAT_SUBTYPE_PCM;         // {00000001-0000-0010-8000-00AA00389B71}
extern const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;  // {00000003-0000-0010-8000-00AA00389B71}

// A frame holds one sample per channel, so dwSamplesPerFrame is the channel count. Stereo float
// has 2 samples of 4 bytes, which makes 8 bytes per frame.
struct UNCOMPRESSEDAUDIOFORMAT {
    GUID guidFormatType;
    DWORD dwSamplesPerFrame;
    DWORD dwBytesPerSampleContainer;
    DWORD dwValidBitsPerSample;
    float fFramesPerSecond;
    DWORD dwChannelMask;
};

// Separate bits that IsEqual combines in its flags result; test them by masking, since more than
// one can be set.
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

struct IAudioMediaType : IUnknown {
    virtual HRESULT IsCompressedFormat(BOOL* compressed) = 0;
    virtual HRESULT IsEqual(IAudioMediaType* other, DWORD* flags) = 0;
    virtual const WAVEFORMATEX* GetAudioFormat() = 0;
    virtual HRESULT GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) = 0;

protected:
    // Protected and non-virtual: nobody can delete through the interface, so lifetime runs through
    // Release, and the vtable gains no destructor entries that would change its layout.
    ~IAudioMediaType() = default;
};
extern const IID IID_IAudioMediaType;

// A media type holding a copy of the wave format (`size` bytes, at least the 18-byte header).
HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 size, IAudioMediaType** mediaType);
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** mediaType);

// ---- connections
enum APO_CONNECTION_BUFFER_TYPE { APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0, APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
                                  APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2 };
// These are distinct values rather than bits to combine: BUFFER_SILENT & BUFFER_VALID is 0, so
// compare for equality.
enum APO_BUFFER_FLAGS { BUFFER_INVALID = 0, BUFFER_VALID = 1, BUFFER_SILENT = 2 };

constexpr UINT32 APO_CONNECTION_DESCRIPTOR_SIGNATURE = 0x41504F43;  // "APOC"
constexpr UINT32 APO_CONNECTION_PROPERTY_SIGNATURE = 0x41504F50;    // "APOP"

// Describes a connection at lock time. pBuffer is an address held as an integer and may be 0, in
// which case the base class skips its overlap test. u32MaxFrameCount is a capacity in frames, not
// bytes.
struct APO_CONNECTION_DESCRIPTOR {
    APO_CONNECTION_BUFFER_TYPE Type;
    std::uintptr_t pBuffer;
    UINT32 u32MaxFrameCount;
    IAudioMediaType* pFormat;
    UINT32 u32Signature;
};

// The per-call counterpart of the descriptor. It has no format, so an effect must remember from
// LockForProcess how many bytes a frame takes.
struct APO_CONNECTION_PROPERTY {
    std::uintptr_t pBuffer;
    UINT32 u32ValidFrameCount;
    APO_BUFFER_FLAGS u32BufferFlags;
    UINT32 u32Signature;
};

// ---- registration properties
constexpr UINT32 APO_FLAG_INPLACE = 0x1;
constexpr UINT32 APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x2;
constexpr UINT32 APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x4;
constexpr UINT32 APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x8;
// APO_FLAG_INPLACE is left out, so an effect registered with just these flags is refused a lock
// when its first input and output share a buffer.
constexpr UINT32 APO_FLAG_DEFAULT = APO_FLAG_SAMPLESPERFRAME_MUST_MATCH | APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                                    APO_FLAG_BITSPERSAMPLE_MUST_MATCH;  // 14

struct APO_REG_PROPERTIES {
    CLSID clsid;
    UINT32 Flags;
    WCHAR szFriendlyName[256];
    WCHAR szCopyrightInfo[256];
    UINT32 u32MajorVersion;
    UINT32 u32MinorVersion;
    UINT32 u32MinInputConnections;
    UINT32 u32MaxInputConnections;
    UINT32 u32MinOutputConnections;
    UINT32 u32MaxOutputConnections;
    UINT32 u32MaxInstances;
    UINT32 u32NumAPOInterfaces;
    // Declared with one element but used as a variable-length tail: u32NumAPOInterfaces gives the
    // real count, and a block with more entries must be allocated larger than the struct.
    IID iidAPOInterfaceList[1];
};

// ---- initialisation records
struct APOInitBaseStruct {
    UINT32 cbSize;
    CLSID clsid;
};

struct APOInitSystemEffects {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
};

// Repeats the shorter record field for field up to byte 56, so code that knows only that form can
// read this one. Keep new fields behind the shared part.
struct APOInitSystemEffects2 {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
    UINT nSoftwareIoDeviceInCollection;
    UINT nSoftwareIoConnectorIndex;
    GUID AudioProcessingMode;
    BOOL InitializeForDiscoveryOnly;
};

// The engine tells the two forms apart by their size alone.
static_assert(sizeof(APOInitSystemEffects) == 56);
// The shared part takes 56 bytes, the two indices 8, the mode GUID 16 and the BOOL 4. That makes
// 84, which pointer alignment rounds up to 88.
static_assert(sizeof(APOInitSystemEffects2) == 88);
static_assert(offsetof(APOInitSystemEffects2, AudioProcessingMode) == 64);

// ---- processing modes
extern const GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT;       // {C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}
extern const GUID AUDIO_SIGNALPROCESSINGMODE_RAW;           // {9E90EA20-B493-4FD1-A1A8-7E1361A956CF}
extern const GUID AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS;
extern const GUID AUDIO_SIGNALPROCESSINGMODE_SPEECH;
extern const GUID AUDIO_SIGNALPROCESSINGMODE_MEDIA;
extern const GUID AUDIO_SIGNALPROCESSINGMODE_MOVIE;
extern const GUID AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION;

// ---- error codes of the effect contract
constexpr HRESULT APOERR_ALREADY_INITIALIZED = hresultOf(0x887D0001u);
constexpr HRESULT APOERR_NOT_INITIALIZED = hresultOf(0x887D0002u);
constexpr HRESULT APOERR_FORMAT_NOT_SUPPORTED = hresultOf(0x887D0003u);
constexpr HRESULT APOERR_INVALID_APO_CLSID = hresultOf(0x887D0004u);
constexpr HRESULT APOERR_BUFFERS_OVERLAP = hresultOf(0x887D0005u);
constexpr HRESULT APOERR_ALREADY_UNLOCKED = hresultOf(0x887D0006u);
constexpr HRESULT APOERR_NUM_CONNECTIONS_INVALID = hresultOf(0x887D0007u);
constexpr HRESULT APOERR_INVALID_OUTPUT_MAXFRAMECOUNT = hresultOf(0x887D0008u);
constexpr HRESULT APOERR_INVALID_CONNECTION_FORMAT = hresultOf(0x887D0009u);
constexpr HRESULT APOERR_APO_LOCKED = hresultOf(0x887D000Au);

// ---- effect interfaces
struct IAudioProcessingObject : IUnknown {
    virtual HRESULT Reset() = 0;
    virtual HRESULT GetLatency(HNSTIME* latency) = 0;
    virtual HRESULT GetRegistrationProperties(APO_REG_PROPERTIES** props) = 0;
    virtual HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) = 0;
    virtual HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                           IAudioMediaType** supported) = 0;
    virtual HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                            IAudioMediaType** supported) = 0;
    virtual HRESULT GetInputChannelCount(UINT32* count) = 0;

protected:
    ~IAudioProcessingObject() = default;
};

// APOProcess returns nothing, so it cannot report a bad connection; whatever can fail has to be
// rejected earlier, in LockForProcess.
struct IAudioProcessingObjectRT : IUnknown {
    virtual void APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                            APO_CONNECTION_PROPERTY** outputs) = 0;
    virtual UINT32 CalcInputFrames(UINT32 outputFrames) = 0;
    virtual UINT32 CalcOutputFrames(UINT32 inputFrames) = 0;

protected:
    ~IAudioProcessingObjectRT() = default;
};

struct IAudioProcessingObjectConfiguration : IUnknown {
    virtual HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                                   APO_CONNECTION_DESCRIPTOR** outputs) = 0;
    virtual HRESULT UnlockForProcess() = 0;

protected:
    ~IAudioProcessingObjectConfiguration() = default;
};

// Adds no method of its own. The information lies in whether QueryInterface answers for it.
struct IAudioSystemEffects : IUnknown {
protected:
    ~IAudioSystemEffects() = default;
};

struct IAudioSystemEffects2 : IAudioSystemEffects {
    virtual HRESULT GetEffectsList(LPGUID* effectIds, UINT* count, HANDLE event) = 0;

protected:
    ~IAudioSystemEffects2() = default;
};

// The three processing interfaces derive from IUnknown separately, so an object implementing them
// has several IUnknown bases. QueryInterface must cast to the base matching the requested IID.
extern const IID IID_IAudioProcessingObject;
extern const IID IID_IAudioProcessingObjectRT;
extern const IID IID_IAudioProcessingObjectConfiguration;
extern const IID IID_IAudioSystemEffects;
extern const IID IID_IAudioSystemEffects2;

// The engine's real-time allocator: memory the real-time thread may touch without faults.
HRESULT AERT_Allocate(std::size_t bytes, void** memory);
HRESULT AERT_Free(void* memory);
