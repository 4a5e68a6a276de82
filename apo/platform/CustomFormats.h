#pragma once
// The engine's interface through which an effect offers stream formats of its own.

#include "apo/platform/AudioApo.h"

struct IAudioSystemEffectsCustomFormats : IUnknown {
    virtual HRESULT GetFormatCount(UINT* count) = 0;
    virtual HRESULT GetFormat(UINT index, IAudioMediaType** format) = 0;
    // A copy of the format's label in task memory, freed by the caller.
    virtual HRESULT GetFormatRepresentation(UINT index, LPWSTR* representation) = 0;

protected:
    ~IAudioSystemEffectsCustomFormats() = default;
};

inline constexpr IID IID_IAudioSystemEffectsCustomFormats = kavo::com::guid("B1176E34-BB7F-4F05-BEBD-1B18A534E097");
