#pragma once
// Stands in for the engine's effect base class: registration properties, the initialised
// and locked flags, the locked format, the format checks and the lock's validation.
// Effects derive from it and add their own IUnknown.

#include "apo/platform/AudioApo.h"

#include <mutex>

class CBaseAudioProcessingObject : public IAudioProcessingObject,
                                   public IAudioProcessingObjectRT,
                                   public IAudioProcessingObjectConfiguration {
public:
    explicit CBaseAudioProcessingObject(const APO_REG_PROPERTIES& properties);
    virtual ~CBaseAudioProcessingObject() = default;

    // IAudioProcessingObject
    HRESULT Reset() override { return S_OK; }
    HRESULT GetLatency(HNSTIME* latency) override;
    HRESULT GetRegistrationProperties(APO_REG_PROPERTIES** props) override;
    HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    // Both formats must be 32-bit float, 1..4096 channels, 4-byte containers, 32 valid bits,
    // 10..384000 frames/s; the flags' must-match rules tie a format to the opposite one.
    // S_OK with the request itself, S_FALSE with the closest acceptable format.
    HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                   IAudioMediaType** supported) override;
    HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                    IAudioMediaType** supported) override;
    HRESULT GetInputChannelCount(UINT32* count) override;

    // IAudioProcessingObjectRT (APOProcess is the effect's)
    UINT32 CalcInputFrames(UINT32 outputFrames) override { return outputFrames; }
    UINT32 CalcOutputFrames(UINT32 inputFrames) override { return inputFrames; }

    // IAudioProcessingObjectConfiguration
    HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                           APO_CONNECTION_DESCRIPTOR** outputs) override;
    HRESULT UnlockForProcess() override;

protected:
    // Called by the lock, under the base's lock, after the connections passed validation.
    virtual HRESULT ValidateAndCacheConnectionInfo(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                                   UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputs);
    HRESULT ValidateDefaultAPOFormat(const UNCOMPRESSEDAUDIOFORMAT& format, bool isInput) const;
    HRESULT checkFormat(IAudioMediaType* opposite, IAudioMediaType* requested, IAudioMediaType** supported) const;

    const APO_REG_PROPERTIES& m_regProperties;
    std::mutex m_critSec;
    bool m_bIsLocked = false;
    bool m_bIsInitialized = false;
    UINT32 m_u32SamplesPerFrame = 0;
    UINT32 m_u32BytesPerSampleContainer = 0;
    UINT32 m_u32ValidBitsPerSample = 0;
    float m_fFramesPerSecond = 0.0f;
};
