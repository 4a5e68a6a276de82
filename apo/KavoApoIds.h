#pragma once
// The stream effect's class id, interface id, endpoint property and effect id.

#include "apo/platform/ComTypes.h"
#include "apo/platform/PropertyStore.h"

extern const CLSID CLSID_KavoAPOSFX;  // {77802B45-A5A0-455A-8204-3DBA30EEE7B4}, stream effect
extern const IID IID_IKavoAPOSFX;     // {6269B338-5162-4F14-A94D-8422EE93EC13}

// The endpoint property that enables the stream effect: {A44531EF-5377-4944-AE15-53789A9629C7}, 4.
extern const PROPERTYKEY PKEY_KavoApoEnable_Sfx;
// What GetEffectsList reports while the effect is active.
extern const GUID KavoApoEffectId;    // {29FBFBB5-9002-4ABC-DCBC-DD45462478C8}

// The stream effect's own interface: IUnknown and nothing more; the one interface its class
// lists in its registration properties.
struct IKavoAPOSFX : IUnknown {
protected:
    ~IKavoAPOSFX() = default;
};
