/*
 * Builds the formats and connections a test needs to drive an audio processing object. Each format
 * maker fills a plain description and wraps the media type created from it, and the reader turns a
 * media type back into a struct. The connections borrow the format pointers, so the formats must
 * outlive them.
 */
#pragma once
// Helpers for the effect's tests: media types, connection descriptors and init records.

#include "apo/platform/AudioApo.h"
#include "apo/platform/ComPtr.h"

#include <vector>

namespace kavo::test {

inline com::ComPtr<IAudioMediaType> floatFormat(UINT32 channels, float rate) {
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, rate, 0};
    IAudioMediaType* t = nullptr;
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &t);
    return com::ComPtr<IAudioMediaType>::adopt(t);
}

inline com::ComPtr<IAudioMediaType> pcmFormat(UINT32 channels, UINT32 rate, UINT32 bits) {
    // For 2 channels at 48000 Hz and 16 bits, the derived fields are 192000 bytes a second and 4
    // bytes a frame.
    WAVEFORMATEX w{WAVE_FORMAT_PCM, static_cast<std::uint16_t>(channels), rate, rate * channels * bits / 8,
                   static_cast<std::uint16_t>(channels * bits / 8), static_cast<std::uint16_t>(bits), 0};
    IAudioMediaType* t = nullptr;
    CreateAudioMediaType(&w, sizeof w, &t);
    return com::ComPtr<IAudioMediaType>::adopt(t);
}

inline UNCOMPRESSEDAUDIOFORMAT formatOf(IAudioMediaType* t) {
    UNCOMPRESSEDAUDIOFORMAT f{};
    t->GetUncompressedAudioFormat(&f);
    return f;
}

// One input and one output connection over separate buffers of `maxFrames` frames.
struct Connections {
    Connections(IAudioMediaType* inFormat, IAudioMediaType* outFormat, UINT32 maxFrames, UINT32 channels)
        : inBuffer(std::size_t(maxFrames) * channels), outBuffer(std::size_t(maxFrames) * channels) {
        in = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, reinterpret_cast<std::uintptr_t>(inBuffer.data()), maxFrames,
              inFormat, APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        out = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, reinterpret_cast<std::uintptr_t>(outBuffer.data()), maxFrames,
               outFormat, APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        // These arrays hold addresses of this object's own members, so a copied or moved
        // Connections would still point into the old one.
        inputs[0] = &in;
        outputs[0] = &out;
    }
    std::vector<float> inBuffer, outBuffer;
    APO_CONNECTION_DESCRIPTOR in{}, out{};
    APO_CONNECTION_DESCRIPTOR* inputs[1]{};
    APO_CONNECTION_DESCRIPTOR* outputs[1]{};
};

}  // namespace kavo::test
