#pragma once
// The effects' class ids, interface ids, endpoint properties and effect id.

#include "apo/platform/ComTypes.h"
#include "apo/platform/PropertyStore.h"

extern const CLSID CLSID_KavoAPOMFX;  // {B6C7032B-1F17-4CC6-BCDB-FD96DEABC8A9}, mode effect
extern const CLSID CLSID_KavoAPOSFX;  // {77802B45-A5A0-455A-8204-3DBA30EEE7B4}, stream effect
extern const IID IID_IKavoAPOMFX;     // {4C0531B4-F2CA-4EAE-80CD-020266923BC1}
extern const IID IID_IKavoAPOSFX;     // {6269B338-5162-4F14-A94D-8422EE93EC13}

// The endpoint property that enables the effects, {A44531EF-5377-4944-AE15-53789A9629C7}:
// pid 4 the stream effect, pid 5 the mode effect.
extern const PROPERTYKEY PKEY_KavoApoEnable_Sfx;
extern const PROPERTYKEY PKEY_KavoApoEnable_Mfx;
// What GetEffectsList reports while the effect is active.
extern const GUID KavoApoEffectId;    // {29FBFBB5-9002-4ABC-DCBC-DD45462478C8}

// The effects' own interfaces: IUnknown and nothing more; the one interface each class
// lists in its registration properties.
struct IKavoAPOSFX : IUnknown {
protected:
    ~IKavoAPOSFX() = default;
};
struct IKavoAPOMFX : IUnknown {
protected:
    ~IKavoAPOMFX() = default;
};
